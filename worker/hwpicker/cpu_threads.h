// SPDX-License-Identifier: MIT
// CPU sizing: the logical processor count as the worker uses it, and the
// PyTorch thread counts derived from it.
#pragma once

#include <optional>
#include <string>

namespace hwpicker {

// The logical processor count, 1 when the interpreter cannot tell it (none) or says 0.
long long logical_cpus(std::optional<long long> reported);

// The CPU record's device name: "<count> hilos lógicos".
std::string cpu_name(long long logical);

struct ThreadCounts {
  long long intra_op;  // torch.set_num_threads
  long long inter_op;  // torch.set_num_interop_threads
  bool operator==(const ThreadCounts&) const = default;
};

// All logical processors up to 2, else all but one (left to the rest of the
// system); inter-op threads are half of those, between 1 and 4.
ThreadCounts cpu_thread_counts(long long logical);

}  // namespace hwpicker
