// SPDX-License-Identifier: MIT
// The MCP process's side of one bridge connection: read mcp-bridge.json,
// check the process, connect, prove both ways, send the call, read the
// answer. One attempt, one connection, closed before it returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "mcp/bridge/bridge.h"
#include "mcp/bridge/protocol.h"
#include "mcp/host/launch.h"

namespace mcp::bridge {

inline constexpr std::chrono::milliseconds kConnectTimeout{2'000};
// The reply to the request (message 4), from a peer proved to be the
// application.
inline constexpr std::chrono::milliseconds kReceiveTimeout{900'000};
inline constexpr std::chrono::milliseconds kSendTimeout{2'000};

// No application proved itself behind the bridge file: no file, a process
// that is gone, a port that refuses, stays silent, closes, or greets without
// the proof of the file's token (any local program can take a freed port).
// Only a peer that proves the token in its greeting is trusted, with an
// answer or with a busy refusal. `token`: the token of a file whose
// process lives but whose port did not prove it (empty when there was no
// usable file, or its process is gone).
struct NotRunning {
  std::string token;
};

using CallOutcome = std::variant<nlohmann::ordered_json, ToolError, NotRunning>;

// mcp-bridge.json as the MCP process reads it. The data folder and the file
// are trusted only when they are this user's own and nobody else can write
// them, judged on the descriptors opened (the file never through a link):
// a file that another user wrote, or could have, would name a listener that
// hears every request. `refusal` is the Spanish sentence that says so,
// naming the folder; otherwise `info` is the file's record, or none when
// there is no usable file (missing, not a regular file, unreadable,
// malformed).
struct TrustedBridgeInfo {
  std::optional<BridgeInfo> info;
  std::optional<std::string> refusal;
};
TrustedBridgeInfo read_trusted_bridge_info(const std::filesystem::path& data_dir);

// One attempt, one connection. A bridge file holding `stale_token` (one
// found stale before) is not tried again; one that is not trusted
// (read_trusted_bridge_info) is refused with "app_unavailable" and its
// reason, before anything is sent anywhere.
CallOutcome call_tool(const host::HostConfig& config, const std::string& tool,
                      const nlohmann::ordered_json& arguments, const std::optional<std::string>& client,
                      std::string_view stale_token = {});

}  // namespace mcp::bridge
