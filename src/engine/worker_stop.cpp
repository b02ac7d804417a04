// SPDX-License-Identifier: MIT
#include "engine/worker_stop.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/child_process.h"
#include "util/text.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// The two stop commands are quick; a hung one must not hold the slot's lock.
constexpr std::chrono::milliseconds kStopCommandDeadline = 10s;

util::Result<util::CapturedOutput> run_stop_command(const std::vector<std::string>& argv) {
  return util::run_captured(argv, {}, kStopCommandDeadline, 4096);
}

}  // namespace

void signal_worker_children(std::uint32_t pid, int signal) {
  (void)run_stop_command({"pkill", fmt::format("-{}", signal), "-P", std::to_string(pid)});
}

util::Result<void> kill_worker_tree(std::uint32_t pid, int signal) {
  signal_worker_children(pid, signal);
  auto killed = run_stop_command({"kill", fmt::format("-{}", signal), std::to_string(pid)});
  if (!killed) return util::Error{util::ErrorCode::process, killed.error().message};
  if (killed->status.success()) return {};
  std::string output(util::trim_unicode_space(util::utf8_lossy(killed->err + killed->out)));
  const std::string status = util::describe_exit(killed->status);
  return util::Error{util::ErrorCode::process, output.empty() ? fmt::format("kill: {}", status)
                                                              : fmt::format("{} ({})", output, status)};
}

void stop_worker_for_exit(const lib::AppState& state) {
  state.worker_pid->with([&](std::optional<std::uint32_t>& pid) {
    if (!pid) return;
    state.job_cancel_requested->store(true);
    (void)kill_worker_tree(*pid);
  });
}

}  // namespace engine
