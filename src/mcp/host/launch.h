// SPDX-License-Identifier: MIT
// The MCP process's way to the running application: one call over the
// bridge, and when no application answers, starting it minimized and
// retrying until it does or the start-up wait runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/bridge/bridge.h"

namespace mcp::host {

inline constexpr std::chrono::milliseconds kStartWait{30'000};

struct HostConfig {
  // Where mcp-bridge.json is looked for.
  std::filesystem::path data_dir;
  // How long a call waits for a freshly started application.
  std::chrono::milliseconds start_wait = kStartWait;
  std::function<bool(std::int64_t pid)> process_alive;
  // The connected assistant's requester label; sent with every call.
  std::optional<std::string> client;
  // The program start_app runs with --minimized; empty: this executable.
  std::filesystem::path app_executable;
};

// The configuration of a run of the MCP process: process_alive, the
// default wait, no client. TRAKO_KOVI_MCP_START_WAIT_MS (whole
// milliseconds) shortens the wait for tests.
HostConfig make_host_config(std::filesystem::path data_dir);

// Signal 0 reaches the process, or it exists under another user.
bool process_alive(std::int64_t pid);

// Starts the application with --minimized, detached in its own session,
// standard streams on the null device; never waited for.
util::Result<void> start_app(const HostConfig& config);

// One tool call; starts the application when none is there and retries
// every 250 ms until config.start_wait has passed ("app_unavailable"). An
// application that is there but gives no answer is retried likewise without
// a start, and the call is then "busy".
bridge::ToolResult call_with_start(const HostConfig& config, const std::string& tool,
                                   const nlohmann::ordered_json& arguments);

}  // namespace mcp::host
