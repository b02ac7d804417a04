// SPDX-License-Identifier: MIT
#include "mcp/bridge/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "mcp/bridge/protocol.h"
#include "mcp/bridge/server.h"
#include "util/child_process.h"
#include "util/json_read.h"
#include "util/random.h"
#include "util/text.h"

namespace mcp::bridge {
namespace {

constexpr std::size_t kReadBuffer = 8192;

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// A blocking connect bounded by the send time-out, which Linux applies to
// connect; the send time-out is then set for the exchange (each read sets
// its own receive time-out). None when it fails.
util::UniqueFd connect_loopback(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  set_timeout(fd.get(), SO_SNDTIMEO, kConnectTimeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted, the connection goes on in the background: wait for it.
    if (errno != EINTR) return {};
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(kConnectTimeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return {};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  if constexpr (kSendTimeout != kConnectTimeout) set_timeout(fd.get(), SO_SNDTIMEO, kSendTimeout);
  return fd;
}

struct ReplyLine {
  enum class Status { line, ended, failed, too_long };
  Status status = Status::failed;
  std::string text;
};

// Reads one line through `pending` (bytes already received past a line
// feed stay there) by `deadline`. failed: a receive failure or the deadline
// (a reset included); too_long: more than `limit` bytes without a line
// feed; ended: the stream ended before any byte of the line; at the end of
// the stream after some bytes, those bytes as the line.
ReplyLine read_reply_line(int fd, std::string& pending, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  char chunk[kReadBuffer];
  for (;;) {
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return {ReplyLine::Status::line, std::move(line)};
    }
    if (pending.size() > limit) return {ReplyLine::Status::too_long, {}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    set_timeout(fd, SO_RCVTIMEO, left);
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) {
      if (pending.empty()) return {ReplyLine::Status::ended, {}};
      return {ReplyLine::Status::line, std::exchange(pending, {})};
    }
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

ToolError no_answer() { return ToolError{"no_answer", std::string(kNoAnswerMessage)}; }

// Why the data folder (`folder`) or the bridge file described by `st` is not
// this user's alone; none when it is.
std::optional<std::string> not_own(const struct stat& st, bool folder) {
  if (st.st_uid != ::geteuid())
    return folder ? "es de otro usuario" : fmt::format("su archivo {} es de otro usuario", kBridgeFileName);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return folder ? "otros usuarios pueden escribir en ella"
                  : fmt::format("otros usuarios pueden escribir en su archivo {}", kBridgeFileName);
  return std::nullopt;
}

std::string untrusted(const std::filesystem::path& data_dir, std::string_view why) {
  return fmt::format(
      "TRAKO KOVI DJ no usa la carpeta «{}» para conectar con la app: {}. Solo usa una carpeta de datos que sea "
      "tuya y en la que nadie más pueda escribir.",
      data_dir.string(), why);
}

// The file is a few dozen bytes; anything large is not ours.
constexpr std::size_t kMaxBridgeFileBytes = 64 * 1024;

template <class J>
const std::string* text_member(const J& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->template get_ref<const std::string&>() : nullptr;
}

// Message 2 as the application sends it to `client_nonce` under `token`:
// the greeting's server nonce, or its proved busy refusal; none for anything
// else, which no application sent.
std::optional<std::variant<std::string, ToolError>> read_greeting(std::string_view line, const std::string& token,
                                                                  const std::string& client_nonce) {
  if (!util::is_valid_utf8(line)) return std::nullopt;
  const auto greeting = util::read_json(util::trim_unicode_space(line));
  if (!greeting || !greeting->is_object()) return std::nullopt;
  const auto* their_proof = text_member(*greeting, "proof");
  // Every word of the application's comes with the proof that it knows the
  // token, busy refusals included: an unproved busy would let any program on
  // the port hold assistants off for as long as the file stays.
  if (!their_proof || !constant_time_eq(*their_proof, proof(token, kAppLabel, client_nonce))) return std::nullopt;
  const auto ok = greeting->find("ok");
  if (ok != greeting->end() && ok->is_boolean() && !ok->get<bool>()) {
    const auto error = greeting->find("error");
    if (error == greeting->end()) return std::nullopt;
    auto refusal = read_tool_error(*error);
    if (!refusal || refusal->code != "busy") return std::nullopt;
    return ToolError{"busy", std::string(kBusyMessage)};
  }
  const auto* server_nonce = text_member(*greeting, "nonce");
  if (!server_nonce || !is_hex64(*server_nonce)) return std::nullopt;
  return *server_nonce;
}

}  // namespace

TrustedBridgeInfo read_trusted_bridge_info(const std::filesystem::path& data_dir) {
  // The folder itself may be reached through a link of the user's (the
  // application follows one too): what counts is whose folder was opened.
  util::UniqueFd folder(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return {};
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return {};
  if (auto why = not_own(st, true)) return {std::nullopt, untrusted(data_dir, *why)};
  // Opened without blocking and only as a regular file (a FIFO planted at
  // the name would otherwise hold every call), never through a link.
  util::UniqueFd file(::openat(folder.get(), std::string(kBridgeFileName).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (auto why = not_own(st, false)) return {std::nullopt, untrusted(data_dir, *why)};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxBridgeFileBytes) return {};
  }
  if (!util::is_valid_utf8(text)) return {};
  return {parse_bridge_info(text), std::nullopt};
}

CallOutcome call_tool(const host::HostConfig& config, const std::string& tool,
                      const nlohmann::ordered_json& arguments, const std::optional<std::string>& client,
                      std::string_view stale_token) {
  const auto found = read_trusted_bridge_info(config.data_dir);
  if (found.refusal) return ToolError{"app_unavailable", *found.refusal};
  const auto& info = found.info;
  if (!info) return NotRunning{};
  const NotRunning stale{info->token};
  if (!stale_token.empty() && info->token == stale_token) return stale;
  const bool alive = config.process_alive ? config.process_alive(info->pid) : host::process_alive(info->pid);
  if (!alive) return NotRunning{};

  const auto conn = connect_loopback(info->port);
  if (!conn) return stale;
  const int fd = conn.get();

  const auto client_nonce = util::random_hex(kSecretBytes);
  if (!client_nonce) return stale;
  if (!write_line(fd, nlohmann::ordered_json{{"hello", *client_nonce}})) return stale;

  // Message 2 comes from a peer that has proved nothing yet: its size is
  // capped like the server's lines, it is waited for a few seconds only (a
  // program that accepts and says nothing must not hold the call), and none
  // of its text is passed on.
  std::string pending;
  const auto greeting_line =
      read_reply_line(fd, pending, kMaxLineBytes, std::chrono::steady_clock::now() + config.greeting_deadline);
  if (greeting_line.status != ReplyLine::Status::line) return stale;
  auto greeting = read_greeting(greeting_line.text, info->token, *client_nonce);
  if (!greeting) return stale;
  if (auto* busy = std::get_if<ToolError>(&*greeting)) return std::move(*busy);
  const auto& server_nonce = std::get<std::string>(*greeting);

  nlohmann::ordered_json request;
  request["tool"] = tool;
  request["arguments"] = arguments;
  request["client"] = client ? nlohmann::ordered_json(*client) : nlohmann::ordered_json(nullptr);
  request["token"] = proof(info->token, kHostLabel, server_nonce);
  if (!write_line(fd, request)) return no_answer();

  const auto reply_line =
      read_reply_line(fd, pending, std::string::npos, std::chrono::steady_clock::now() + kReceiveTimeout);
  if (reply_line.status != ReplyLine::Status::line || !util::is_valid_utf8(reply_line.text)) return no_answer();
  const auto trimmed = util::trim_unicode_space(reply_line.text);
  if (trimmed.empty()) return no_answer();
  const auto reply = util::read_json(trimmed);
  if (!reply || !reply->is_object()) return no_answer();
  const auto ok = reply->find("ok");
  if (ok == reply->end() || !ok->is_boolean()) return no_answer();
  if (ok->get<bool>()) {
    const auto result = reply->find("result");
    return result == reply->end() ? nlohmann::ordered_json(nullptr) : *result;
  }
  const auto error = reply->find("error");
  if (error == reply->end()) return no_answer();
  auto tool_error = read_tool_error(*error);
  if (!tool_error) return no_answer();
  if (tool_error->code == "unauthorized") return stale;
  return *tool_error;
}

}  // namespace mcp::bridge
