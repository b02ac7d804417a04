// SPDX-License-Identifier: MIT
// Entry points that the shell and the command table call, whose bodies
// belong to modules built separately: the assistant bridge (listener, bridge
// file, assistant job start). Until a module
// provides its body, pending_hooks.cpp holds a stand-in that does nothing
// and says so in the log; each declaration moves to its module's header
// when the module takes it over.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "lib/job_types.h"
#include "lib/state.h"
#include "util/error.h"

namespace lib {

// The error of an assistant tool call and of an assistant's job start.
struct ToolError {
  std::string code;
  std::string message;
  static ToolError make(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
};

// Binds the bridge listener on 127.0.0.1, writes mcp-bridge.json into
// `data_dir` (through write_bridge_file) and registers the run's token for
// the exit. The error is the step's text ("bridge bind: ...").
util::Result<void> start_bridge(ManagedState& state, const std::filesystem::path& data_dir);

// At exit: removes mcp-bridge.json when it still holds this run's token.
void remove_bridge_file(const ManagedState& state);

// Starts an assistant's separation and answers at once (busy refusal as
// the ToolError with code "busy").
std::optional<ToolError> begin_separation(const ManagedState& state, SeparateRequest request, std::string job_id,
                                          std::string requester, std::optional<std::string> retry_of);

}  // namespace lib
