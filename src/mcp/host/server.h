// SPDX-License-Identifier: MIT
// The MCP server of `trako-kovi --mcp`: JSON-RPC 2.0 over standard input
// and output, one message per line, offering the three assistant tools.
// Tool calls go to the running application over the bridge (launch.h);
// standard output carries replies only, logs go to standard error.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/bridge/bridge.h"
#include "mcp/host/launch.h"
#include "util/error.h"

namespace mcp::host {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kServerName = "trako-kovi";
inline constexpr std::string_view kServerTitle = "TRAKO KOVI DJ";
inline constexpr std::string_view kServerVersion = "0.2.2";
// Newest first; the first is also the answer to a version not listed.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
// An input line longer than this (line feed not counted) is refused
// without being kept: four times the bridge's own limit, which every tool
// call crosses afterwards anyway.
inline constexpr std::size_t kMaxInputLine = 4 * 65536;

// What tools/call runs: call_with_start in the program, a stand-in in tests.
using ToolCaller = std::function<bridge::ToolResult(const HostConfig&, const std::string& tool, const Json& args)>;

// The process's entry for --mcp: answers the exit status (0 at the end of
// input, 1 on an input or output error or without a user data folder).
int run();

// Serves `in_fd` into `out_fd` until the input ends (ok) or a read, an
// invalid UTF-8 line or a write fails (the error).
util::Result<void> serve(int in_fd, int out_fd, HostConfig& config, const ToolCaller& call);

// The reply to one line that is valid UTF-8 and not blank; none for a
// notification or an object with neither id nor method.
std::optional<Json> handle_line(std::string_view line, HostConfig& config, const ToolCaller& call);

Json result_response(const Json& id, Json result);
Json error_response(const Json& id, int code, std::string_view message);

// The tools/list array, its mode enum built from the mode table.
Json tool_descriptors();

// The text sent as `instructions` at initialize.
extern const std::string_view kAssistantGuidance;

}  // namespace mcp::host
