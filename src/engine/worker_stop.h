// SPDX-License-Identifier: MIT
// Stopping a running worker and its child processes (FFmpeg and the like),
// on cancel and at exit. Callers hold AppState's worker_pid lock while they
// signal the id found there: the worker's reader clears the slot before it
// reaps the process, so the id (and the id of the process group the worker
// leads) cannot have been handed to another process.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>

#include "lib/state.h"
#include "util/error.h"

namespace engine {

// `pkill -<signal> -P <pid>` (the worker's direct children; its outcome is
// ignored), then `kill -<signal> <pid>`. Fails with a description of what
// the last command gave when it could not run or did not exit with 0.
util::Result<void> kill_worker_tree(std::uint32_t pid, int signal = SIGTERM);

// Only the direct children of `pid`.
void signal_worker_children(std::uint32_t pid, int signal);

// At exit, in two steps so that the rest of the clean-up runs meanwhile.
// First: when a worker runs, mark its job cancelled and ask its tree to
// stop (kill_worker_tree); whether a worker ran.
bool stop_worker_for_exit(const lib::AppState& state);
// Then: wait for the workers' readers to end their jobs (the reader of the
// job stopped kills what is left of the worker's group and removes the job
// folder, unless the worker had written its result: that job has
// finished). A worker still there kExitStopGrace after `asked` has its
// group killed; kExitStopGrace + kExitEndWait after it the exit goes on
// regardless.
inline constexpr std::chrono::milliseconds kExitStopGrace{2000};
inline constexpr std::chrono::milliseconds kExitEndWait{1500};
void finish_worker_stop_for_exit(const lib::AppState& state, std::chrono::steady_clock::time_point asked);

}  // namespace engine
