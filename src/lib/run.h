// SPDX-License-Identifier: MIT
// The executable's start-up.
#pragma once

#include "lib/state.h"

namespace lib {

// Reads the command line, diverts to the assistant server or the uninstall
// cleanup, finds the engine, sets the environment every worker inherits,
// and registers the managed state: HttpApi, EngineManager, WaveformDecoder,
// AppState, in this order. Never returns.
[[noreturn]] void run(int argc, char** argv);

// The process's managed state.
ManagedState& managed_state();

}  // namespace lib
