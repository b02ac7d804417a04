// SPDX-License-Identifier: MIT
#include "hwpicker/cpu_threads.h"

#include <algorithm>

namespace hwpicker {

long long logical_cpus(std::optional<long long> reported) {
  // A negative count is treated like 0 or none and gives 1.
  if (!reported || *reported <= 0) return 1;
  return *reported;
}

std::string cpu_name(long long logical) { return std::to_string(logical) + " hilos l\u00f3gicos"; }

ThreadCounts cpu_thread_counts(long long logical) {
  const long long n = logical_cpus(logical);
  // 8 logical processors give 7 threads and inter-op min(4, 7/2 = 3) = 3. 2 give 2 and 1. 12 give
  // 11 and min(4, 5) = 4.
  const long long threads = n <= 2 ? n : std::max(1LL, n - 1);
  constexpr long long kMaxInterOp = 4;
  return ThreadCounts{threads, std::max(1LL, std::min(kMaxInterOp, threads / 2))};
}

}  // namespace hwpicker
