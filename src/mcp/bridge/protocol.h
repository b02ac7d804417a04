// SPDX-License-Identifier: MIT
// The bridge's wire format, shared by the application and the MCP process:
// the rendezvous file, the secret and the proofs, the framing limit, and the
// replies. On one connection:
//   1. client -> app  {"hello": client nonce}
//   2. app -> client  {"ok": true, "proof": proof(token, kAppLabel, client nonce), "nonce": server nonce}
//   3. client -> app  {"tool", "arguments", "client", "token": proof(token, kHostLabel, server nonce)}
//   4. app -> client  {"ok": true, "result"} or {"ok": false, "error": {"code", "message"}}
// The token itself never travels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/bridge/bridge.h"
#include "util/error.h"

namespace mcp::bridge {

inline constexpr std::string_view kBridgeFileName = "mcp-bridge.json";
inline constexpr std::uint32_t kBridgeFormat = 1;

// Direction labels mixed into the proofs, so that a proof one side sends
// can never be replayed as the other side's.
inline constexpr std::string_view kAppLabel = "trako-bridge-app";    // 16 characters
inline constexpr std::string_view kHostLabel = "trako-bridge-host";  // 17 characters

// A line longer than this (line feed not counted) is refused.
inline constexpr std::size_t kMaxLineBytes = 65536;

inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kBusyMessage =
    "TRAKO KOVI DJ está atendiendo otras peticiones. Inténtalo de nuevo en unos segundos.";
inline constexpr std::string_view kUnavailableMessage =
    "No se pudo abrir TRAKO KOVI DJ. Ábrela a mano, inicia sesión y vuelve a intentarlo.";
inline constexpr std::string_view kNoAnswerMessage =
    "TRAKO KOVI DJ no respondió. Mira en la app si la petición se completó antes de repetirla.";

// The record of mcp-bridge.json.
struct BridgeInfo {
  std::uint32_t v = kBridgeFormat;
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t pid = 0;
  std::string app_version;
};

// The token and each nonce: this many random bytes, written as twice as
// many lower-case hex characters.
inline constexpr std::size_t kSecretBytes = 32;

// HMAC-SHA256 of `message` under `key`, in lower-case hex.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// HMAC-SHA256 keyed with the token's 64 characters themselves, over
// label ":" nonce (the nonce exactly as sent or received), in lower-case hex.
std::string proof(std::string_view token, std::string_view label, std::string_view nonce);

// False when `expected` is empty or the lengths differ; otherwise the time
// taken does not depend on where the texts differ.
bool constant_time_eq(std::string_view received, std::string_view expected);

// Exactly 64 characters of 0-9, a-f, A-F.
bool is_hex64(std::string_view text);

// The compact one-line form written into mcp-bridge.json.
std::string bridge_info_json(const BridgeInfo& info);

// Reads BridgeInfo from a text: one object holding the five members with
// their types (others ignored, none repeated), nothing after it but white
// space, and `v` 1. None otherwise.
std::optional<BridgeInfo> parse_bridge_info(std::string_view text);

// mcp-bridge.json in `folder`; none when it is missing, unreadable, not
// UTF-8 or not a BridgeInfo.
std::optional<BridgeInfo> read_bridge_info(const std::filesystem::path& folder);

// {"ok": false, "error": {"code", "message"}}.
nlohmann::ordered_json error_reply(std::string_view code, std::string_view message);

// A ToolError from {"code", "message"} (both texts) or [code, message].
std::optional<ToolError> read_tool_error(const nlohmann::ordered_json& value);

}  // namespace mcp::bridge
