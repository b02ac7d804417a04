// SPDX-License-Identifier: MIT
// The executable's start-up.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "account/http_api.h"
#include "lib/state.h"
#include "platform/engine.h"

namespace lib {

// The desktop shell's event loop: runs on the main thread until the
// application quits and answers the exit status.
using ShellMain = int (*)(ManagedState& state, const std::vector<std::string>& args);

// Reads the command line, diverts to the assistant server or the uninstall
// cleanup, finds the engine, sets the environment every worker inherits,
// registers the managed state (HttpApi, EngineManager, WaveformDecoder,
// AppState, in this order), then hands the main thread to the shell. Never
// returns.
[[noreturn]] void run(int argc, char** argv, ShellMain shell_main);

// The process's managed state.
ManagedState& managed_state();

// The start-up steps after the command line, shared by the program and the
// test-only command runner: resolves the engine (degraded paths when it is
// missing), puts the workers' variables into this process's environment,
// registers the web view's asset scope and then the managed state. Must run before any other thread exists.
// Answers the engine paths in use.
util::Result<platform::EnginePaths> start_core(ManagedState& state);

// Registers the four objects of start-up, in this order: the service
// client, the engine manager, the waveform decoder and the application
// state built from the engine paths and the engine data home.
void register_managed_state(ManagedState& state, account::HttpApi api, const platform::EnginePaths& engine,
                            const std::filesystem::path& engine_home);

}  // namespace lib
