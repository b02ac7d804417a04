// SPDX-License-Identifier: MIT
// An owned file descriptor, closed on destruction.
#pragma once

#include <unistd.h>

#include <utility>

namespace util {

// A move-only owner in which -1 means that nothing is held.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // Closes what this held before taking over o's descriptor.
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Any non-negative value counts as held, 0 included.
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing, and the caller must close what is returned.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace util
