// SPDX-License-Identifier: MIT
#include "util/folder_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "util/log.h"
#include "util/atomic_file.h"

namespace util {
namespace {

namespace fs = std::filesystem;

constexpr Logger kLog{"remove"};

constexpr unsigned kLookMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_MNT_ID | STATX_BTIME;

bool look_at(int dirfd, const char* name, int flags, struct statx& out) {
  return ::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kLookMask, &out) == 0;
}

FileId id_of(const struct statx& s) {
  FileId id;
  id.dev = (static_cast<std::uint64_t>(s.stx_dev_major) << 32) | s.stx_dev_minor;
  id.ino = s.stx_ino;
  if ((s.stx_mask & STATX_BTIME) != 0)
    id.born_ns = static_cast<std::uint64_t>(s.stx_btime.tv_sec) * 1'000'000'000u + s.stx_btime.tv_nsec;
  return id;
}

// A folder with nothing in it but "." and "..".
bool is_empty_folder(int fd) {
  int error = 0;
  const auto names = entry_names(fd, error);
  return names && names->empty();
}

bool is_mount_root(const struct statx& s) {
  return (s.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (s.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Another device, or the same device through another mount (a bind mount
// of one of its folders, which the device number alone does not tell).
bool on_other_mount(const struct statx& folder, const struct statx& entry) {
  if (folder.stx_dev_major != entry.stx_dev_major || folder.stx_dev_minor != entry.stx_dev_minor) return true;
  if ((folder.stx_mask & STATX_MNT_ID) != 0 && (entry.stx_mask & STATX_MNT_ID) != 0)
    return folder.stx_mnt_id != entry.stx_mnt_id;
  return is_mount_root(entry);
}

RemoveResult kept_mount(const fs::path& shown) {
  kLog("kept {}: another file system is mounted there", shown.string());
  return RemoveResult{EXDEV, shown};
}

}  // namespace

std::optional<FileId> file_id_at(int dirfd, const char* name) {
  struct statx s {};
  if (!look_at(dirfd, name, name[0] == '\0' ? AT_EMPTY_PATH : 0, s)) return std::nullopt;
  return id_of(s);
}

UniqueFd open_folder_at(int dirfd, const char* name) {
  return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<UniqueFd> make_folder_at(int parent, const std::string& name, mode_t mode) {
  const auto failure = [](int errnum) { return Error{ErrorCode::io, system_error_text(errnum), errnum}; };
  if (::mkdirat(parent, name.c_str(), mode) != 0) return failure(errno);
  UniqueFd made = open_folder_at(parent, name.c_str());
  if (!made) return failure(errno == ENOTDIR || errno == ELOOP ? EEXIST : errno);
  // In a folder others may write, the name may lead elsewhere by now, to
  // a folder that already holds things (links among them). The owner is not
  // asked: some file systems (FUSE, network shares) show another one.
  if (!is_empty_folder(made.get())) return failure(EEXIST);
  return made;
}

std::optional<std::vector<std::string>> entry_names(int dirfd, int& error) {
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    error = errno;
    return std::nullopt;
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    error = errno;
    ::close(copy);
    return std::nullopt;
  }
  // The copy shares the descriptor's position: an earlier listing of the
  // same descriptor left it at the end.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (error != 0) return std::nullopt;
  return names;
}

bool is_mount_point_at(int dirfd, const char* name) {
  struct statx folder {}, entry {};
  if (!look_at(dirfd, "", AT_EMPTY_PATH, folder) || !look_at(dirfd, name, 0, entry)) return true;
  return on_other_mount(folder, entry);
}

bool same_mount(int folder_a, int folder_b) {
  struct statx a {}, b {};
  return look_at(folder_a, "", AT_EMPTY_PATH, a) && look_at(folder_b, "", AT_EMPTY_PATH, b) && !on_other_mount(a, b);
}

std::string RemoveResult::describe() const {
  return where.string() + ": " +
         (error == EXDEV ? std::string("another file system is mounted there") : system_error_text(error));
}

RemoveResult remove_folder_contents(int dirfd, const fs::path& shown, RemoveOptions options) {
  int error = 0;
  auto names = entry_names(dirfd, error);
  if (!names) return RemoveResult{error, shown};
  RemoveResult first;
  for (const std::string& name : *names) {
    RemoveResult r = remove_entry_at(dirfd, name, shown / name, options);
    if (!r.ok() && first.ok()) first = std::move(r);
  }
  return first;
}

RemoveResult remove_entry_at(int dirfd, const std::string& name, const fs::path& shown, RemoveOptions options) {
  struct statx folder {}, entry {};
  if (!look_at(dirfd, "", AT_EMPTY_PATH, folder)) return RemoveResult{errno, shown};
  if (!look_at(dirfd, name.c_str(), 0, entry)) {
    if (errno == ENOENT) return {};
    return RemoveResult{errno, shown};
  }
  const FileId looked = id_of(entry);
  if (options.expected && !options.expected->same(looked)) return RemoveResult{ESTALE, shown};
  if (on_other_mount(folder, entry)) return kept_mount(shown);
  if (S_ISDIR(entry.stx_mode)) {
    UniqueFd sub = open_folder_at(dirfd, name.c_str());
    if (!sub) {
      if (errno == ENOENT) return {};
      // Replaced by something that is not a folder since the look: not the
      // entry looked at, so it stays.
      if (errno == ENOTDIR || errno == ELOOP) return RemoveResult{ESTALE, shown};
      return RemoveResult{errno, shown};
    }
    // The folder as opened decides: a mount made there since the look is
    // never entered, and a folder swapped in for it is never emptied.
    struct statx opened {};
    if (!look_at(sub.get(), "", AT_EMPTY_PATH, opened)) return RemoveResult{errno, shown};
    if (on_other_mount(folder, opened)) return kept_mount(shown);
    if (!looked.same(id_of(opened))) return RemoveResult{ESTALE, shown};
    if (options.make_writable && (opened.stx_mode & S_IRWXU) != S_IRWXU)
      ::fchmod(sub.get(), (opened.stx_mode & 07777) | S_IRWXU);
    options.expected.reset();
    RemoveResult inside = remove_folder_contents(sub.get(), shown, options);
    sub.reset();
    // Only the folder emptied: one moved in under its name meanwhile stays.
    const auto now = file_id_at(dirfd, name.c_str());
    if (!now) return errno == ENOENT ? inside : (inside.ok() ? RemoveResult{errno, shown} : inside);
    if (!now->same(looked)) return inside.ok() ? RemoveResult{ESTALE, shown} : inside;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return inside;
    return inside.ok() ? RemoveResult{errno, shown} : inside;
  }
  // The entry looked at, as late as can be: another put under the name since stays.
  if (const auto now = file_id_at(dirfd, name.c_str()); now && !now->same(looked))
    return RemoveResult{ESTALE, shown};
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return RemoveResult{errno, shown};
  return {};
}

RemoveResult remove_path_tree(const fs::path& path, RemoveOptions options) {
  fs::path target = path.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return RemoveResult{EINVAL, path};
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? RemoveResult{} : RemoveResult{errno, path};
  return remove_entry_at(dir.get(), name, path, options);
}

}  // namespace util
