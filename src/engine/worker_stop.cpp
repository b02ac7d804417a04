// SPDX-License-Identifier: MIT
#include "engine/worker_stop.h"

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/child_process.h"
#include "util/log.h"
#include "util/text.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

constexpr util::Logger kLog{"worker"};
// The two stop commands are quick; a hung one must not hold the slot's lock.
constexpr std::chrono::milliseconds kStopCommandDeadline = 10s;
constexpr std::chrono::milliseconds kExitPoll = 20ms;

util::Result<util::CapturedOutput> run_stop_command(const std::vector<std::string>& argv) {
  return util::run_captured(argv, {}, kStopCommandDeadline, 4096);
}

// SIGKILL to the worker's process group (it leads one of its own): the
// worker and everything it started that is still in the group, its
// grandchildren included, which kill_worker_tree does not look for.
void kill_worker_group(std::uint32_t pid) { ::kill(-static_cast<pid_t>(pid), SIGKILL); }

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

bool stop_worker_for_exit(const lib::AppState& state) {
  return state.worker_pid->with([&](std::optional<std::uint32_t>& pid) {
    if (!pid) return false;
    state.job_cancel_requested->store(true);
    (void)kill_worker_tree(*pid);
    return true;
  });
}

void finish_worker_stop_for_exit(const lib::AppState& state, std::chrono::steady_clock::time_point asked) {
  // A bounded wait, unlike a plain quit that leaves the worker to itself:
  // the reader removes the cancelled job's folder, which the process's end
  // would otherwise cut short (also when a cancel just before the quit has
  // that removal under way).
  bool killed = false;
  while (state.job_readers->load() > 0) {
    const auto waited = std::chrono::steady_clock::now() - asked;
    if (waited >= kExitStopGrace + kExitEndWait) {
      kLog("the worker's reader did not end its job in time");
      return;
    }
    if (!killed && waited >= kExitStopGrace) {
      killed = true;
      state.worker_pid->with([](std::optional<std::uint32_t>& pid) {
        if (pid) kill_worker_group(*pid);
      });
    }
    std::this_thread::sleep_for(kExitPoll);
  }
}

}  // namespace engine
