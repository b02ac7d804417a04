// SPDX-License-Identifier: MIT
#include "unmixer/work_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace unmixer {
namespace {

std::error_code error_of(int errnum) { return {errnum, std::generic_category()}; }

// An open folder or file, closed once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool look_at(int dirfd, const char* name, int flags, struct statx& out) {
  return ::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                 STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &out) == 0;
}

// Another device, or the same device through another mount (a bind mount,
// which the device number alone does not tell).
bool on_other_mount(const struct statx& folder, const struct statx& entry) {
  if (folder.stx_dev_major != entry.stx_dev_major || folder.stx_dev_minor != entry.stx_dev_minor) return true;
  if ((folder.stx_mask & STATX_MNT_ID) != 0 && (entry.stx_mask & STATX_MNT_ID) != 0)
    return folder.stx_mnt_id != entry.stx_mnt_id;
  return (entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

std::error_code remove_entry_at(int dirfd, const char* name);

std::error_code empty_folder(int dirfd) {
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return error_of(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int errnum = errno;
    ::close(copy);
    return error_of(errnum);
  }
  // The copy shares the descriptor's position, which an earlier listing left at the end.
  ::rewinddir(dir);
  std::vector<std::string> names;
  std::error_code first;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) first = error_of(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names)
    if (auto e = remove_entry_at(dirfd, name.c_str()); e && !first) first = e;
  return first;
}

std::error_code remove_entry_at(int dirfd, const char* name) {
  struct statx folder {}, entry {};
  if (!look_at(dirfd, "", AT_EMPTY_PATH, folder)) return error_of(errno);
  if (!look_at(dirfd, name, 0, entry)) return errno == ENOENT ? std::error_code() : error_of(errno);
  if (on_other_mount(folder, entry)) return error_of(EXDEV);
  if (S_ISDIR(entry.stx_mode)) {
    Fd sub(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT) return {};
      // Replaced by something that is not a folder since the look: that
      // entry itself goes below.
      if (errno != ENOTDIR && errno != ELOOP) return error_of(errno);
    } else {
      // The folder as opened decides: a mount made there since the look is
      // never entered.
      struct statx opened {};
      if (!look_at(sub.get(), "", AT_EMPTY_PATH, opened)) return error_of(errno);
      if (on_other_mount(folder, opened)) return error_of(EXDEV);
      const std::error_code inside = empty_folder(sub.get());
      if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return inside;
      return inside ? inside : error_of(errno);
    }
  }
  if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return error_of(errno);
  return {};
}

}  // namespace

std::error_code remove_held_folder(int parent, const std::string& name, int folder) {
  struct statx held {}, named {};
  if (!look_at(folder, "", AT_EMPTY_PATH, held)) return error_of(errno);
  const std::error_code inside = empty_folder(folder);
  if (!look_at(parent, name.c_str(), 0, named)) return errno == ENOENT ? inside : error_of(errno);
  if (named.stx_ino != held.stx_ino || named.stx_dev_major != held.stx_dev_major ||
      named.stx_dev_minor != held.stx_dev_minor)
    return inside ? inside : error_of(ESTALE);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return inside;
  return inside ? inside : error_of(errno);
}

std::error_code remove_work_folder(const std::string& path) {
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  const auto slash = target.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return error_of(EINVAL);
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? std::error_code() : error_of(errno);
  return remove_entry_at(dir.get(), name.c_str());
}

}  // namespace unmixer
