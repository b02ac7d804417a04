// SPDX-License-Identifier: MIT
// The drain for a child process's error output. It blocks until the writer
// closes its end, so callers run it on a thread of their own and collect
// the text when they join that thread, after the child has ended.
#pragma once

#include <cstddef>
#include <string>

#include "util/child_process.h"

namespace lib {

// The most a drain keeps: the end of a message is what explains a failure.
inline constexpr std::size_t kDrainKeepBytes = util::kPipeTailBytes;

// Takes over an open readable descriptor, reads it to its end (or its first
// read error) in blocks of at most 4,096 bytes keeping only the last
// kDrainKeepBytes, closes it and returns those bytes as text, invalid UTF-8
// replaced by U+FFFD. A child writing much never blocks on a full pipe.
inline std::string read_fd_to_string(util::UniqueFd fd) {
  return util::read_fd_to_string(std::move(fd), kDrainKeepBytes);
}

}  // namespace lib
