// SPDX-License-Identifier: MIT
#include "engine/job_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/atomic_file.h"
#include "util/folder_fd.h"
#include "util/log.h"
#include "util/random.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"jobs"};

constexpr std::string_view kWorkerScratchPrefix = "trako-kovi-";
constexpr std::size_t kWorkerScratchTail = 8;

// ".trako-job-<inode>.lock": the folder's inode in 16 hexadecimal digits, so
// that a copy of the folder (a new inode) is never taken for the original.
std::string marker_name(ino_t inode) {
  return fmt::format(".trako-job-{:016x}.lock", static_cast<std::uint64_t>(inode));
}

util::Error failure(int errnum) { return util::Error{util::ErrorCode::io, util::system_error_text(errnum)}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The marker as this module makes it: an empty regular file with one name,
// on the folder's own file system.
bool is_marker(const struct stat& marker, const struct stat& folder) {
  return S_ISREG(marker.st_mode) && marker.st_size == 0 && marker.st_nlink == 1 && marker.st_dev == folder.st_dev;
}

// Any entry under the name counts, an unreadable one included: a folder
// that may hold a manifest is the user's.
bool may_hold_manifest(int folder) {
  struct stat info {};
  return ::fstatat(folder, "manifest.json", &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// The worker's scratch folder: "trako-kovi-" and the eight characters of
// Python's mkdtemp (lower-case letters, digits and "_").
bool is_worker_scratch(std::string_view name) {
  if (!name.starts_with(kWorkerScratchPrefix)) return false;
  name.remove_prefix(kWorkerScratchPrefix.size());
  return name.size() == kWorkerScratchTail && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// A finished job whose run was killed between its manifest and its
// tidying, its marker locked by the sweep: the scratch folder goes, then
// the marker (while it is still this one). When a scratch folder cannot go
// whole the marker stays, so that a later sweep tries again.
void finish_tidying(int folder, const struct stat& marker_info, const std::string& marker_file,
                    const std::string& name) {
  if (!remove_worker_scratch(folder, name)) return;
  struct stat named {};
  if (::fstatat(folder, marker_file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, marker_info))
    ::unlinkat(folder, marker_file.c_str(), 0);
  kLog("tidied the finished job {}", name);
}

}  // namespace

bool remove_worker_scratch(int folder, const fs::path& shown) {
  int error = 0;
  const auto names = util::entry_names(folder, error);
  if (!names) return false;
  bool all_gone = true;
  for (const std::string& name : *names) {
    struct stat info {};
    if (!is_worker_scratch(name) || ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode))
      continue;
    if (auto removed = util::remove_entry_at(folder, name, shown / name); !removed.ok()) {
      kLog("could not remove the worker's scratch folder: {}", removed.describe());
      all_gone = false;
    }
  }
  return all_gone;
}

bool remove_worker_scratch(const fs::path& folder) {
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && remove_worker_scratch(dir.get(), folder);
}

bool remove_stale_job_folder(int root, const std::string& name) {
  // Most folders carry no marker: two lookups by name say so before anything
  // is opened (the History reads every job folder this way). What follows
  // checks again on descriptors.
  struct stat named_folder {};
  if (::fstatat(root, name.c_str(), &named_folder, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named_folder.st_mode))
    return false;
  struct stat named_marker {};
  if (::fstatat(root, fmt::format("{}/{}", name, marker_name(named_folder.st_ino)).c_str(), &named_marker,
                AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  util::UniqueFd folder = util::open_folder_at(root, name.c_str());
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0) return false;
  const std::string marker_file = marker_name(info.st_ino);
  util::UniqueFd marker(::openat(folder.get(), marker_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat marker_info {};
  if (!marker || ::fstat(marker.get(), &marker_info) != 0 || !is_marker(marker_info, info)) return false;
  // Held by a run of ours (this process's or another's, or an orphaned worker).
  if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Under the lock, look again: a job that ended as finished unlinks its
  // marker before it lets the lock go, and a worker that was still writing
  // may have left its manifest.
  if (::fstat(marker.get(), &marker_info) != 0 || !is_marker(marker_info, info)) return false;
  if (may_hold_manifest(folder.get())) {
    finish_tidying(folder.get(), marker_info, marker_file, name);
    return false;
  }
  // A file system mounted at the folder is never emptied, whatever marker it holds.
  if (!util::same_mount(root, folder.get())) {
    kLog("kept {}: another file system is mounted there", name);
    return false;
  }
  if (auto removed = util::remove_folder_contents(folder.get(), name); !removed.ok()) {
    kLog("kept the folder of an interrupted job: {}", removed.describe());
    return false;
  }
  folder.reset();
  struct stat named {};
  if (::fstatat(root, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, info)) return false;
  return ::unlinkat(root, name.c_str(), AT_REMOVEDIR) == 0;
}

util::Result<JobLock> JobLock::take(const fs::path& folder) {
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!dir || ::fstat(dir.get(), &info) != 0) return failure(errno);
  const auto salt = util::random_hex(4);
  if (!salt) return salt.error();
  const std::string name = marker_name(info.st_ino);
  // Made and locked under a name the sweep ignores, then linked under its
  // own: the sweep never sees it unlocked while this run lives.
  const std::string temp = fmt::format("{}.{}", name, *salt);
  util::UniqueFd marker(::openat(dir.get(), temp.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker) return failure(errno);
  int error = 0;
  if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) error = errno;
  // A marker already there (linkat never replaces one) is not this run's.
  else if (::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) != 0) error = errno;
  ::unlinkat(dir.get(), temp.c_str(), 0);
  if (error != 0) return failure(error);

  JobLock lock;
  lock.folder_ = std::move(dir);
  lock.marker_ = std::move(marker);
  lock.name_ = name;
  return lock;
}

void JobLock::release() {
  if (!marker_) return;
  struct stat mine {}, named {};
  if (::fstat(marker_.get(), &mine) == 0 &&
      ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(mine, named))
    ::unlinkat(folder_.get(), name_.c_str(), 0);
  marker_.reset();
  folder_.reset();
}

void remove_stale_job_folders(const fs::path& root) {
  util::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  int error = 0;
  const auto names = util::entry_names(dir.get(), error);
  if (!names) return;
  std::size_t removed = 0;
  for (const std::string& name : *names)
    if (remove_stale_job_folder(dir.get(), name)) ++removed;
  if (removed > 0) kLog("removed {} folder(s) of interrupted jobs in {}", removed, root.string());
}

}  // namespace engine
