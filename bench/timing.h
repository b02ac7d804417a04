// SPDX-License-Identifier: MIT
// Timing helpers shared by the native benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

// Wall-clock seconds one call of `fn` takes.
inline double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace bench
