// SPDX-License-Identifier: MIT
#include "util/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "util/folder_fd.h"
#include "util/random.h"

namespace util {
namespace {

Error os_error(int errnum) {
  return Error{errnum == ENOENT ? ErrorCode::not_found : ErrorCode::io, system_error_text(errnum), errnum};
}

}  // namespace

bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = 0;
      return false;
    }
    p += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool flush_to_disk(int fd) {
#ifdef __APPLE__
  // fsync on macOS stops at the drive's cache; only F_FULLFSYNC reaches the disk.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(fd) == 0;
}

std::string system_error_text(int errnum) { return std::generic_category().message(errnum); }

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options) {
  const std::filesystem::path temp = options.temp_path ? *options.temp_path : std::filesystem::path(target) += ".tmp";
  // A stale temporary file from a crashed run must not stop the write; it is
  // removed rather than opened, so a link planted under its name is never followed.
  ::unlink(temp.c_str());
  auto at_step = [&](AtomicWriteStep step) {
    if (options.failed_step) *options.failed_step = step;
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) {
    at_step(AtomicWriteStep::write);
    return os_error(errno);
  }
  auto fail = [&](int errnum, AtomicWriteStep step = AtomicWriteStep::write) -> Result<void> {
    ::unlink(temp.c_str());
    at_step(step);
    return os_error(errnum);
  };
  if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (!write_all(fd, bytes) || !flush_to_disk(fd)) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, AtomicWriteStep::replace);
  // Make the rename itself durable. Some file systems refuse fsync on a
  // folder; the file is in place either way, so that is not a failure.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> write_new_file_at(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
  constexpr int kAttempts = 16;  // fresh temporary names tried before giving up on EEXIST
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    auto tail = random_hex(4);
    if (!tail) return tail.error();
    temp = fmt::format(".{}.{}.tmp", name, *tail);
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return os_error(errno);
  }
  if (fd < 0) return os_error(EEXIST);
  int error = 0;
  if (!write_all(fd, bytes) || !flush_to_disk(fd)) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) error = rename_new_at(dir, temp.c_str(), dir, name.c_str());
  if (error != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return os_error(error);
  }
  ::fsync(dir);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK lets the open of a FIFO return at once; O_NOCTTY keeps a
  // terminal from becoming the process's own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder fails as its read would; a FIFO, a device or a socket is refused.
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    return Error{ErrorCode::invalid_input, "not a regular file"};
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return os_error(e);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return Error{ErrorCode::invalid_input, fmt::format("file larger than {} bytes", max_bytes)};
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace util
