// SPDX-License-Identifier: MIT
#include "engine_cmds/separation.h"

#include "engine/worker_stop.h"

namespace engine_cmds {

util::Result<void> cancel_separation(const lib::AppState& state) {
  // The pid check, the cancel flag and the stop all run under the worker slot's lock.
  return state.worker_pid->with([&](std::optional<std::uint32_t>& pid) -> util::Result<void> {
    if (!pid) return util::Error{util::ErrorCode::not_found, std::string(kNothingRunning)};
    state.job_cancel_requested->store(true);
    if (auto stopped = engine::kill_worker_tree(*pid); !stopped) {
      // The flag is set back so that a stop that failed leaves no job marked cancelled.
      state.job_cancel_requested->store(false);
      return util::Error{util::ErrorCode::process, "No se pudo detener el motor: " + stopped.error().message};
    }
    return {};
  });
}

}  // namespace engine_cmds
