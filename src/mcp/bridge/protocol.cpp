// SPDX-License-Identifier: MIT
#include "mcp/bridge/protocol.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <limits>
#include <mutex>

#include "util/atomic_file.h"
#include "util/json_read.h"
#include "util/text.h"

namespace mcp::bridge {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0xF]);
  }
  return out;
}

// The file is a few dozen bytes; anything large is not ours.
constexpr std::size_t kMaxBridgeFileBytes = 64 * 1024;

template <class J>
std::optional<std::uint64_t> unsigned_member(const J& object, const char* key, std::uint64_t max) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->template get<std::uint64_t>();
    if (n > max) return std::nullopt;
    return n;
  }
  const auto n = it->template get<std::int64_t>();
  if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

template <class J>
std::optional<std::string> text_member(const J& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

// Connection threads of the bridge may still hash while the process exits:
// OpenSSL must not free its tables under them from an exit handler. Runs at
// load time, before anything else starts OpenSSL.
[[maybe_unused]] const bool kOpensslWithoutExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// HMAC-SHA256 contexts cost a fetch, a key set-up and, on a new thread,
// OpenSSL's per-thread start; every proof of a run uses the same key, so the
// keyed context is made once and copied for each message.
class KeyedMac {
 public:
  // A copy of the context keyed with `key` (the caller frees it), or null.
  EVP_MAC_CTX* copy_for(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (!keyed_ || key_ != key) {
      reset();
      keyed_ = make(key);
      if (keyed_) key_.assign(key);
    }
    return keyed_ ? EVP_MAC_CTX_dup(keyed_) : nullptr;
  }

 private:
  static EVP_MAC_CTX* make(std::string_view key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!ctx) return nullptr;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }

  void reset() {
    EVP_MAC_CTX_free(keyed_);
    keyed_ = nullptr;
    key_.clear();
  }

  std::mutex mutex_;
  std::string key_;
  EVP_MAC_CTX* keyed_ = nullptr;
};

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  // Never destroyed: OpenSSL's own clean-up at exit may run first.
  static KeyedMac& keyed = *new KeyedMac;
  unsigned char mac[EVP_MAX_MD_SIZE];
  if (EVP_MAC_CTX* ctx = keyed.copy_for(key)) {
    std::size_t mac_len = 0;
    const bool done = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
                      EVP_MAC_final(ctx, mac, &mac_len, sizeof mac) == 1;
    EVP_MAC_CTX_free(ctx);
    if (done) return to_hex(mac, mac_len);
  }
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &mac_len);
  return to_hex(mac, mac_len);
}

std::string proof(std::string_view token, std::string_view label, std::string_view nonce) {
  std::string message;
  message.reserve(label.size() + 1 + nonce.size());
  message.append(label).push_back(':');
  message.append(nonce);
  return hmac_sha256_hex(token, message);
}

bool constant_time_eq(std::string_view received, std::string_view expected) {
  if (expected.empty() || received.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(received[i]) ^ static_cast<unsigned char>(expected[i]);
  return diff == 0;
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string bridge_info_json(const BridgeInfo& info) {
  nlohmann::ordered_json j;
  j["v"] = info.v;
  j["port"] = info.port;
  j["token"] = info.token;
  j["pid"] = info.pid;
  j["app_version"] = info.app_version;
  return j.dump();
}

std::optional<BridgeInfo> parse_bridge_info(std::string_view text) {
  auto value = util::read_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = *value;
  const auto v = unsigned_member(object, "v", std::numeric_limits<std::uint32_t>::max());
  const auto port = unsigned_member(object, "port", std::numeric_limits<std::uint16_t>::max());
  auto token = text_member(object, "token");
  const auto pid = unsigned_member(object, "pid", std::numeric_limits<std::uint32_t>::max());
  auto app_version = text_member(object, "app_version");
  if (!v || !port || !token || !pid || !app_version || *v != kBridgeFormat) return std::nullopt;
  return BridgeInfo{static_cast<std::uint32_t>(*v), static_cast<std::uint16_t>(*port), std::move(*token),
                    static_cast<std::uint32_t>(*pid), std::move(*app_version)};
}

std::optional<BridgeInfo> read_bridge_info(const std::filesystem::path& folder) {
  // Opened without blocking and only as a regular file: a FIFO planted at
  // the path would otherwise hold the exit and every tool call for good.
  auto text = util::read_file(folder / kBridgeFileName, kMaxBridgeFileBytes);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return parse_bridge_info(*text);
}

nlohmann::ordered_json error_reply(std::string_view code, std::string_view message) {
  nlohmann::ordered_json error;
  error["code"] = code;
  error["message"] = message;
  nlohmann::ordered_json reply;
  reply["ok"] = false;
  reply["error"] = std::move(error);
  return reply;
}

std::optional<ToolError> read_tool_error(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    auto code = text_member(value, "code");
    auto message = text_member(value, "message");
    if (code && message) return ToolError{std::move(*code), std::move(*message)};
    return std::nullopt;
  }
  if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string())
    return ToolError{value[0].get<std::string>(), value[1].get<std::string>()};
  return std::nullopt;
}

}  // namespace mcp::bridge
