// SPDX-License-Identifier: MIT
#include "lib/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "util/atomic_file.h"

namespace lib {
namespace {

// The pause between tries while another run holds the lock. With a patience of 100 ms, the loop
// below makes about six tries before giving up.
constexpr std::chrono::milliseconds kRetryPause{20};

}  // namespace

// LOCK_NB keeps flock from waiting. A try cut short by a signal (EINTR) is simply made again, so
// it is never reported as a failure.
int try_flock(int fd, int kind) {
  while (::flock(fd, kind | LOCK_NB) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

InstanceLock InstanceLock::try_take(const std::filesystem::path& data_dir, std::chrono::milliseconds patience) {
  const auto path = data_dir / kInstanceLockName;
  InstanceLock lock;
  // Read-only is enough for flock, and lets a run on a folder it cannot
  // write still take a lock file that is there. O_NONBLOCK: opening a FIFO
  // planted under the name must not hang the start.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  struct stat info {};
  int error = 0;
  // A failed open or fstat keeps its errno. That errno falls through to the unavailable branch
  // below, together with the system's text.
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    lock.state_ = State::unavailable;
    lock.problem_ = path.string() + ": not a regular file";
    return lock;
  } else {
    const auto until = std::chrono::steady_clock::now() + patience;
    // The loop ends on success, on any error other than EWOULDBLOCK, or once the patience is
    // spent. With zero patience it makes exactly one try.
    while ((error = try_flock(fd.get(), LOCK_EX)) == EWOULDBLOCK && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(kRetryPause);
  }
  // Only a held lock keeps the descriptor. In every other case `fd` closes on return, and nothing
  // stays locked.
  if (error == 0) {
    lock.fd_ = std::move(fd);
    lock.state_ = State::held;
  } else if (error == EWOULDBLOCK) {
    lock.state_ = State::held_elsewhere;
  } else {
    lock.state_ = State::unavailable;
    lock.problem_ = path.string() + ": " + util::system_error_text(error);
  }
  return lock;
}

InstanceLock::Probe InstanceLock::probe(const std::filesystem::path& data_dir) {
  util::UniqueFd fd(::open((data_dir / kInstanceLockName).c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  // A missing file means no run has created the lock, so the folder is free. Any other open
  // failure leaves the answer unknown.
  if (!fd) return errno == ENOENT ? Probe::free : Probe::unknown;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Probe::unknown;
  // Shared, and given back as the descriptor closes.
  switch (try_flock(fd.get(), LOCK_SH)) {
    case 0:
      return Probe::free;
    case EWOULDBLOCK:
      return Probe::held;
    default:
      return Probe::unknown;
  }
}

bool InstanceLock::holds_file_in(const std::filesystem::path& data_dir) const {
  if (!held()) return false;
  struct stat mine {}, named {};
  // The lock guards the named file only if both refer to the same device and inode. lstat makes a
  // symlink planted at the name count as a different file.
  return ::fstat(fd_.get(), &mine) == 0 && ::lstat((data_dir / kInstanceLockName).c_str(), &named) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

void InstanceLock::release() {
  // Closing the descriptor is what gives the flock back to the kernel.
  fd_.reset();
  state_ = State::none;
  problem_.clear();
}

}  // namespace lib
