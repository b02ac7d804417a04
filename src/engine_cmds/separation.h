// SPDX-License-Identifier: MIT
// Bodies of the separation commands that run on the dispatcher's thread.
#pragma once

#include <string_view>

#include "lib/state.h"
#include "util/error.h"

namespace engine_cmds {

inline constexpr std::string_view kNothingRunning = "No hay una separación en curso.";

// cancel_separation: marks the running job cancelled and sends the stop
// signal to the worker and its children, holding the worker slot's lock
// meanwhile; the worker's reader then ends the job as cancelled (and kills
// a worker that ignores the signal). Errors: "No hay una separación en
// curso." (no flag changed), "No se pudo detener el motor: <what the stop
// command gave>" (the flag set back).
util::Result<void> cancel_separation(const lib::AppState& state);

}  // namespace engine_cmds
