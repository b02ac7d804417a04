// SPDX-License-Identifier: MIT
// The MCP process's side of one bridge connection: read mcp-bridge.json,
// check the process, connect, prove both ways, send the call, read the
// answer. One attempt, one connection, closed before it returns.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "mcp/bridge/bridge.h"
#include "mcp/host/launch.h"

namespace mcp::bridge {

inline constexpr std::chrono::milliseconds kConnectTimeout{2'000};
inline constexpr std::chrono::milliseconds kReceiveTimeout{900'000};
inline constexpr std::chrono::milliseconds kSendTimeout{2'000};

// No usable application behind the bridge file: start one and try again.
struct NotRunning {};

// The application the bridge file names is alive and holds the file's port,
// but the connection ended (or never came) without a word: it serves as many
// connections as it can. Starting another copy would only hand over to it;
// try again.
struct Unanswered {};

using CallOutcome = std::variant<nlohmann::ordered_json, ToolError, NotRunning, Unanswered>;

CallOutcome call_tool(const host::HostConfig& config, const std::string& tool,
                      const nlohmann::ordered_json& arguments, const std::optional<std::string>& client);

}  // namespace mcp::bridge
