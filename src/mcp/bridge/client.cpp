// SPDX-License-Identifier: MIT
#include "mcp/bridge/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "mcp/bridge/protocol.h"
#include "mcp/bridge/server.h"
#include "platform/loopback_sockets.h"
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

struct Connection {
  util::UniqueFd fd;
  // Why there is none: the system's error number (0 when it gave none).
  int error = 0;
};

// A blocking connect bounded by the send time-out, which Linux applies to
// connect; the receive and send time-outs are then set for the exchange.
Connection connect_loopback(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {{}, errno};
  set_timeout(fd.get(), SO_SNDTIMEO, kConnectTimeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted, the connection goes on in the background: wait for it.
    if (errno != EINTR) return {{}, errno};
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(kConnectTimeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return {{}, ready < 0 ? errno : ETIMEDOUT};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return {{}, errno};
    if (err != 0) return {{}, err};
  }
  set_timeout(fd.get(), SO_RCVTIMEO, kReceiveTimeout);
  if constexpr (kSendTimeout != kConnectTimeout) set_timeout(fd.get(), SO_SNDTIMEO, kSendTimeout);
  return {std::move(fd), 0};
}

struct ReplyLine {
  enum class Status { line, ended, failed, too_long };
  Status status = Status::failed;
  std::string text;
};

// Reads one line through `pending` (bytes already received past a line
// feed stay there). failed: a receive failure or time-out (a reset
// included); too_long: more than `limit` bytes without a line feed; ended:
// the stream ended before any byte of the line; at the end of the stream
// after some bytes, those bytes as the line.
ReplyLine read_reply_line(int fd, std::string& pending, std::size_t limit) {
  char chunk[kReadBuffer];
  for (;;) {
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return {ReplyLine::Status::line, std::move(line)};
    }
    if (pending.size() > limit) return {ReplyLine::Status::too_long, {}};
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

}  // namespace

CallOutcome call_tool(const host::HostConfig& config, const std::string& tool,
                      const nlohmann::ordered_json& arguments, const std::optional<std::string>& client) {
  const auto info = read_bridge_info(config.data_dir);
  if (!info) return NotRunning{};
  const auto alive = [&] {
    return config.process_alive ? config.process_alive(info->pid) : host::process_alive(info->pid);
  };
  if (!alive()) return NotRunning{};

  // No word at all from the port: an application that already serves and
  // refuses as many connections as it can closes the others unanswered,
  // and a busy system may not even complete the connection. That is the
  // application only while the process the file names holds the listening
  // socket of the file's port (where the system cannot tell, while that
  // process lives); otherwise the file is stale and the port someone else's.
  const auto unanswered = [&]() -> CallOutcome {
    const auto holds = platform::process_listens_on_loopback(info->pid, info->port);
    if (holds ? *holds : alive()) return Unanswered{};
    return NotRunning{};
  };

  // A refused connection: nothing listens on the port at all (a full
  // backlog drops the connection, it does not refuse it), whoever the
  // process the file names may be now.
  const auto conn = connect_loopback(info->port);
  if (!conn.fd) return conn.error == ECONNREFUSED ? CallOutcome(NotRunning{}) : unanswered();
  const int fd = conn.fd.get();

  const auto client_nonce = util::random_hex(kSecretBytes);
  if (!client_nonce) return NotRunning{};
  if (!write_line(fd, nlohmann::ordered_json{{"hello", *client_nonce}})) return unanswered();

  // Message 2 comes from a peer that has proved nothing yet: its size is
  // capped like the server's lines, and none of its text is passed on.
  std::string pending;
  const auto greeting_line = read_reply_line(fd, pending, kMaxLineBytes);
  if (greeting_line.status == ReplyLine::Status::failed || greeting_line.status == ReplyLine::Status::ended)
    return unanswered();
  if (greeting_line.status != ReplyLine::Status::line || !util::is_valid_utf8(greeting_line.text))
    return NotRunning{};
  const auto greeting = util::read_json(util::trim_unicode_space(greeting_line.text));
  if (!greeting) return NotRunning{};
  if (greeting->is_object()) {
    const auto ok = greeting->find("ok");
    if (ok != greeting->end() && ok->is_boolean() && !ok->get<bool>()) {
      const auto error = greeting->find("error");
      if (error != greeting->end() && error->is_object()) {
        const auto code = error->find("code");
        if (code != error->end() && code->is_string() && code->get_ref<const std::string&>() == "busy") {
          if (!read_tool_error(*error)) return no_answer();
          return ToolError{"busy", std::string(kBusyMessage)};
        }
      }
      return NotRunning{};
    }
  }
  if (!greeting->is_object()) return NotRunning{};
  const auto their_proof = greeting->find("proof");
  const auto server_nonce = greeting->find("nonce");
  if (their_proof == greeting->end() || !their_proof->is_string() || server_nonce == greeting->end() ||
      !server_nonce->is_string() || !is_hex64(server_nonce->get_ref<const std::string&>()))
    return NotRunning{};
  if (!constant_time_eq(their_proof->get_ref<const std::string&>(), proof(info->token, kAppLabel, *client_nonce)))
    return NotRunning{};

  nlohmann::ordered_json request;
  request["tool"] = tool;
  request["arguments"] = arguments;
  request["client"] = client ? nlohmann::ordered_json(*client) : nlohmann::ordered_json(nullptr);
  request["token"] = proof(info->token, kHostLabel, server_nonce->get_ref<const std::string&>());
  if (!write_line(fd, request)) return no_answer();

  const auto reply_line = read_reply_line(fd, pending, std::string::npos);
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
  if (tool_error->code == "unauthorized") return NotRunning{};
  return *tool_error;
}

}  // namespace mcp::bridge
