// SPDX-License-Identifier: MIT
// Waiting for a state rather than for a time.
#pragma once

#include <chrono>
#include <thread>

namespace testutil {

// Whether `probe` comes true within `timeout`, looked at every 10 ms.
template <class F>
bool soon(F probe, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testutil
