// SPDX-License-Identifier: MIT
// The worker environment's interpreter lives in the cache of whoever
// installed it, which another user may not reach (root's home is root's
// alone): the tests that run it say so and skip there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace testutil {

inline std::optional<std::string> worker_out_of_reach() {
  if (::access(TRAKO_WORKER_PYTHON, X_OK) == 0) return std::nullopt;
  return std::string("this user cannot run the worker's interpreter ") + TRAKO_WORKER_PYTHON + " (" +
         std::strerror(errno) + ")";
}

}  // namespace testutil

#define SKIP_WITHOUT_THE_WORKER()                                          \
  do {                                                                    \
    if (const auto why = ::testutil::worker_out_of_reach()) GTEST_SKIP() << *why; \
  } while (0)
