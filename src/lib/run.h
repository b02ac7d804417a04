// SPDX-License-Identifier: MIT
// The executable's start-up.
#pragma once

#include <filesystem>

#include "account/http_api.h"
#include "lib/state.h"
#include "platform/engine.h"

namespace lib {

// Reads the command line, diverts to the assistant server or the uninstall
// cleanup, finds the engine, sets the environment every worker inherits,
// and registers the managed state: HttpApi, EngineManager, WaveformDecoder,
// AppState, in this order. Never returns.
[[noreturn]] void run(int argc, char** argv);

// The process's managed state.
ManagedState& managed_state();

// Registers the four objects of start-up, in this order: the service
// client, the engine manager, the waveform decoder and the application
// state built from the engine paths and the engine data home.
void register_managed_state(ManagedState& state, account::HttpApi api, const platform::EnginePaths& engine,
                            const std::filesystem::path& engine_home);

}  // namespace lib
