// SPDX-License-Identifier: MIT
// Stopping a running worker and its child processes (FFmpeg and the like),
// on cancel and at exit. Callers hold AppState's worker_pid lock while they
// signal the id found there: the worker's reader clears the slot before it
// reaps the process, so the id cannot have been handed to another process.
#pragma once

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

// At exit: when a worker runs, mark its job cancelled and stop it, without
// waiting for it to end.
void stop_worker_for_exit(const lib::AppState& state);

}  // namespace engine
