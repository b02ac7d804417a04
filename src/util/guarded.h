// SPDX-License-Identifier: MIT
// A value that can only be reached with its lock held.
#pragma once

#include <mutex>
#include <utility>

namespace util {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn(T&) with the lock held and returns what it returns. Keep fn
  // short: never wait for a process or the network inside it.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace util
