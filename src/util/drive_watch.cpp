// SPDX-License-Identifier: MIT
#include "util/drive_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace util {
namespace {

constexpr unsigned kLookMask = STATX_TYPE | STATX_INO | STATX_MNT_ID;

bool look(int dirfd, const char* name, int flags, struct statx& s) {
  return ::statx(dirfd, name, flags, kLookMask, &s) == 0;
}

HeldFolder held_of(const struct statx& s) {
  HeldFolder h;
  h.mount_id = (s.stx_mask & STATX_MNT_ID) != 0;
  h.mount = h.mount_id ? s.stx_mnt_id : 0;
  h.dev = (static_cast<std::uint64_t>(s.stx_dev_major) << 32) | s.stx_dev_minor;
  h.ino = s.stx_ino;
  return h;
}

// By the mount's own id where the system gives it, else by device: a mount
// taken away lazily keeps its device for whatever still holds it open.
bool same_mount(const HeldFolder& a, const HeldFolder& b) {
  if (a.mount_id && b.mount_id) return a.mount == b.mount;
  return a.dev == b.dev;
}

DriveLook failed(int errnum) { return DriveLook{DriveLook::State::fails, errnum != 0 ? errnum : EIO}; }

}  // namespace

std::optional<HeldFolder> held_folder(int folder) {
  struct statx s {};
  if (!look(folder, "", AT_EMPTY_PATH, s)) return std::nullopt;
  return held_of(s);
}

DriveLook look_at_drive(int folder, const HeldFolder& held, const std::filesystem::path& named) {
  // Forced: an answer the kernel kept says nothing of the drive now.
  constexpr int kAsked = AT_STATX_FORCE_SYNC;
  struct statx there {};
  if (look(AT_FDCWD, named.c_str(), AT_SYMLINK_NOFOLLOW | kAsked, there)) {
    const HeldFolder found = held_of(there);
    if (same_mount(held, found) && found.ino == held.ino) return {};
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return failed(errno);
  }
  // Renamed, removed, or another folder in its place: the nearest folder
  // on its way that is there tells whether that is still the folder's
  // mount. Only a name that is not there leads further up: a look that
  // failed on the way is the drive failing, not a mount gone.
  std::filesystem::path up = named.parent_path();
  for (;;) {
    const char* path = up.empty() ? "." : up.c_str();
    if (look(AT_FDCWD, path, kAsked, there)) {
      if (!same_mount(held, held_of(there))) return DriveLook{DriveLook::State::moved, 0};
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) return failed(errno);
    if (up.empty() || up == up.parent_path()) break;
    up = up.parent_path();
  }
  // Still on its mount, under another name or none: the folder held asked.
  if (!look(folder, "", AT_EMPTY_PATH | kAsked, there)) return failed(errno);
  return {};
}

void DriveVerdict::note(const DriveLook& look, std::chrono::steady_clock::time_point at) {
  if (gone_) return;
  switch (look.state) {
    case DriveLook::State::answers:
      failing_since_.reset();
      failed_looks_ = 0;
      return;
    case DriveLook::State::moved:
      gone_ = ENODEV;
      return;
    case DriveLook::State::fails:
      if (!failing_since_) failing_since_ = at;
      ++failed_looks_;
      if (failed_looks_ >= kFailedLooks && at - *failing_since_ >= kFailingFor)
        gone_ = look.errnum != 0 ? look.errnum : EIO;
      return;
  }
}

}  // namespace util
