// SPDX-License-Identifier: MIT
#include "util/folder_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace util {

UniqueFd open_folder_at(int dirfd, const char* name) {
  return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

int remove_folder_contents(int dirfd) {
  int error = 0;
  auto names = entry_names(dirfd, error);
  if (!names) return error;
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(info.st_mode)) {
      UniqueFd sub = open_folder_at(dirfd, name.c_str());
      if (!sub) {
        if (errno == ENOENT) continue;
        // Replaced by something that is not a folder since the look: remove
        // that entry itself.
        if (errno != ENOTDIR && errno != ELOOP) return errno;
      } else {
        if (int e = remove_folder_contents(sub.get()); e != 0) return e;
        sub.reset();
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        return errno;
      }
    }
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

}  // namespace util
