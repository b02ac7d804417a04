// SPDX-License-Identifier: MIT
#include "engine/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

#include "util/atomic_file.h"
#include "util/folder_fd.h"
#include "util/log.h"
#include "util/random.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"staging"};

constexpr std::string_view kPrefix = ".unpack-";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::size_t kHexDigits = 32;
// A fresh name is taken again when a sweep got to its lock first.
constexpr int kMakeTries = 4;

util::Error failure(int errnum) { return util::Error{util::ErrorCode::io, util::system_error_text(errnum), errnum}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ".unpack-" and 32 lower-case hexadecimal digits, as make() names them.
bool is_staging_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + kHexDigits) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lock_name(std::string_view folder) { return std::string(folder) + std::string(kLockSuffix); }

// The lock as make() creates it: an empty regular file with one name, on the
// engine home's file system.
bool is_lock(const struct stat& lock, const struct stat& home) {
  return S_ISREG(lock.st_mode) && lock.st_size == 0 && lock.st_nlink == 1 && lock.st_dev == home.st_dev;
}

// Whether `name` in `home` still is the open file `fd`.
bool still_named(int home, const std::string& name, int fd) {
  struct stat mine {}, named {};
  return ::fstat(fd, &mine) == 0 && ::fstatat(home, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(mine, named);
}

// Removes the folder `name` of `home` when it still is the folder `inode`
// on the engine home's device, with everything in it. True when no folder
// of that inode is left under the name.
bool remove_folder(int home, const std::string& name, dev_t device, ino_t inode) {
  struct stat info {};
  if (::fstatat(home, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode) || info.st_dev != device || info.st_ino != inode) return true;
  util::UniqueFd folder = util::open_folder_at(home, name.c_str());
  struct stat opened {};
  if (!folder || ::fstat(folder.get(), &opened) != 0 || !same_file(opened, info)) return false;
  // Never a file system mounted at the folder, nor one inside it.
  if (!util::same_mount(home, folder.get())) {
    kLog("kept {}: another file system is mounted there", name);
    return false;
  }
  if (auto removed = util::remove_folder_contents(folder.get(), name); !removed.ok()) {
    kLog("kept {}", removed.describe());
    return false;
  }
  folder.reset();
  return ::unlinkat(home, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// One staging name's leftovers: the folder and its lock, when the lock is
// there and nobody holds it; whether anything went.
bool remove_stale(int home, const struct stat& home_info, const std::string& name) {
  const std::string lock = lock_name(name);
  util::UniqueFd fd(::openat(home, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !is_lock(info, home_info)) return false;
  // Held by a running install, of this process or another.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Under the lock, look again: the install that held it unlinks it once
  // its folder is gone, before it lets the lock go.
  if (!still_named(home, lock, fd.get())) return false;
  struct stat folder {};
  if (::fstatat(home, name.c_str(), &folder, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a plain folder is ours to empty, never a link.
    if (!S_ISDIR(folder.st_mode)) return false;
    if (!remove_folder(home, name, folder.st_dev, folder.st_ino)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  if (still_named(home, lock, fd.get())) ::unlinkat(home, lock.c_str(), 0);
  return true;
}

}  // namespace

util::Result<StagingFolder> StagingFolder::make(const fs::path& engine_home) {
  util::UniqueFd home(::open(engine_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home) return failure(errno);
  for (int attempt = 0; attempt < kMakeTries; ++attempt) {
    auto hex = util::random_hex(kHexDigits / 2);
    if (!hex) return hex.error();
    const std::string name = std::string(kPrefix) + *hex;
    const std::string lock = lock_name(name);
    util::UniqueFd fd(::openat(home.get(), lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return failure(errno);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // A sweep took it between the creation and the lock, and unlinks it.
      if (errno == EWOULDBLOCK) continue;
      // A file system without locks: the folder is made without one, so
      // that no sweep ever takes it for a leftover.
      kLog("{}: made without a lock ({}); a crash would leave it", name, util::system_error_text(errno));
      ::unlinkat(home.get(), lock.c_str(), 0);
      fd.reset();
    } else if (!still_named(home.get(), lock, fd.get())) {
      // A sweep took the lock first, found no folder and unlinked it.
      continue;
    }
    if (::mkdirat(home.get(), name.c_str(), 0755) != 0) {
      const int error = errno;
      if (fd) ::unlinkat(home.get(), lock.c_str(), 0);
      return failure(error);
    }
    struct stat info {};
    if (::fstatat(home.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
    StagingFolder staging;
    staging.home_ = std::move(home);
    staging.lock_ = std::move(fd);
    staging.name_ = name;
    staging.path_ = engine_home / name;
    staging.folder_inode_ = info.st_ino;
    return staging;
  }
  return failure(EEXIST);
}

void StagingFolder::remove() {
  if (!home_) return;
  struct stat home {};
  if (::fstat(home_.get(), &home) == 0 && remove_folder(home_.get(), name_, home.st_dev, folder_inode_) && lock_) {
    const std::string lock = lock_name(name_);
    if (still_named(home_.get(), lock, lock_.get())) ::unlinkat(home_.get(), lock.c_str(), 0);
  }
  lock_.reset();
  home_.reset();
}

void remove_stale_staging_folders(const fs::path& engine_home) {
  util::UniqueFd home(::open(engine_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!home || ::fstat(home.get(), &info) != 0) return;
  int error = 0;
  const auto names = util::entry_names(home.get(), error);
  if (!names) return;
  // A folder and a lock left without its folder, each staging name once.
  std::set<std::string> staging;
  for (const std::string& name : *names) {
    const std::string_view n = name;
    if (is_staging_name(n)) staging.insert(name);
    else if (n.ends_with(kLockSuffix) && is_staging_name(n.substr(0, n.size() - kLockSuffix.size())))
      staging.insert(name.substr(0, name.size() - kLockSuffix.size()));
  }
  std::size_t removed = 0;
  for (const std::string& name : staging)
    if (remove_stale(home.get(), info, name)) ++removed;
  if (removed > 0) kLog("removed {} staging folder(s) of interrupted installs in {}", removed, engine_home.string());
}

}  // namespace engine
