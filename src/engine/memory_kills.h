// SPDX-License-Identifier: MIT
// Whether the system ended a worker for want of memory, as far as this
// process can tell. The kernel's out-of-memory killer counts every process
// it ends ("oom_kill") in the cgroup of that process: memory.events under
// cgroup v2, memory.oom_control under the v1 memory controller; and for the
// whole system in /proc/vmstat. The kernel log, which names the victim, is
// not readable by users. So a worker ended by SIGKILL while the counter of
// its cgroup rose was ended for want of memory; where no cgroup counter can
// be read, the system's counter stands in, which cannot tell the worker
// from another process killed at the same time. A user-space killer
// (earlyoom, systemd-oomd) counts nowhere: its kill reads as any SIGKILL.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The counter a worker's kills are read from, and its value at the launch.
struct MemoryKills {
  std::filesystem::path file;
  std::uint64_t at_launch = 0;
};

// The counter of the cgroup of `pid` (read while it runs: an ended process
// reads as the root's), else the system's; none when neither can be read.
std::optional<MemoryKills> memory_kills_of(pid_t pid);

// The counter's value now, when it rose since the launch.
std::optional<std::uint64_t> memory_kills_since(const MemoryKills& kills);

// The value of `key` in a text of "key value" lines.
std::optional<std::uint64_t> counter_in(std::string_view text, std::string_view key);

// The files that count a process's kills, best first, from its
// /proc/<pid>/cgroup and this process's /proc/self/mountinfo: memory.events
// of its cgroup v2, memory.oom_control of its v1 memory cgroup.
std::vector<std::filesystem::path> kill_counter_files(std::string_view proc_cgroup, std::string_view mountinfo);

}  // namespace engine
