// SPDX-License-Identifier: MIT
// The assistant bridge as its users see it: the answer of one tool call, the
// handler the application runs for each authorised request, and the start of
// the listener with its rendezvous file mcp-bridge.json. The wire format is
// in protocol.h, the server in server.h, the client in client.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/pending_hooks.h"
#include "lib/state.h"
#include "util/error.h"

namespace mcp::bridge {

using ToolError = lib::ToolError;

// A tool's answer: its JSON value, or its refusal with a code and a message.
using ToolResult = std::variant<nlohmann::ordered_json, ToolError>;

// Runs one tool call of an authorised request, on the connection's thread
// (several may run at once). `arguments` is an object (an absent or null one
// arrives empty); `client` is the requester text the assistant process sent.
using ToolHandler = std::function<ToolResult(const std::string& tool, const nlohmann::ordered_json& arguments,
                                             const std::optional<std::string>& client)>;

class ListenerControl;

// A running bridge: what start_server made and wrote into the file, and the
// listener's control, through which the exit stops it.
struct BridgeRun {
  std::uint16_t port = 0;
  std::string token;
  std::shared_ptr<ListenerControl> control;
};

// Binds the listener on 127.0.0.1 (a port the system picks), makes the run's
// token, writes mcp-bridge.json into `data_dir` (folder 0700, file 0600) and
// starts the listener thread, which serves `handler` for the rest of the
// process. The error is the failed step's text ("bridge bind: ...",
// "bridge file: ...", "no random source").
util::Result<BridgeRun> start_server(const std::filesystem::path& data_dir, ToolHandler handler);

// Writes this run's mcp-bridge.json into `data_dir` again (the folder made
// again, private) when no file of that name is there: the data folder was
// removed while the application runs. A file that is there, this run's or
// another's, is left alone, and a stopping listener is not named again.
// Answers whether it wrote; the error is write_bridge_file's.
util::Result<bool> restore_bridge_file(const std::filesystem::path& data_dir, const BridgeRun& run);

// At exit: removes mcp-bridge.json from `data_dir` only when it still holds
// `token`; another run's file, an unreadable one or a failed removal is left.
void remove_bridge_file(const std::filesystem::path& data_dir, const std::string& token);

// At exit, before the file goes: the listener accepts no more connections
// and greets no one, and the calls it has greeted are answered (waited for
// a few seconds at most). An MCP process then finds no application until
// this one has ended, and waits for that rather than hand a start over to
// it (see mcp::host::call_with_start).
void stop_server(const BridgeRun& run);

}  // namespace mcp::bridge

namespace lib {

// The assistant tools bound to `state`, as the bridge runs them.
mcp::bridge::ToolHandler assistant_tools(const ManagedState& state);

// The application's bridge: start_server with `handler` (the assistant
// tools when empty); the run's folder and token are registered in `state`
// for the exit.
util::Result<void> start_bridge(ManagedState& state, const std::filesystem::path& data_dir,
                                mcp::bridge::ToolHandler handler = {});

// At exit: stops the bridge (stop_server) and removes the bridge file of
// this run (nothing when no bridge ran).
void remove_bridge_file(const ManagedState& state);

// This run's bridge file again where it has gone (mcp::bridge::
// restore_bridge_file); false when no bridge runs.
util::Result<bool> restore_bridge_file(const ManagedState& state);

}  // namespace lib
