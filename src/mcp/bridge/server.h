// SPDX-License-Identifier: MIT
// The application's side of the bridge: one listener thread ("mcp-bridge")
// accepting loopback connections, one thread per served connection
// ("mcp-call", at most 8 at once, besides those sending their last reply)
// and one per refused one ("mcp-busy", at most 8 at once). Each connection
// carries one handshake and one tool call and is closed by the server. Only
// the user's own processes are served. Nothing here is ever stopped or
// joined.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/bridge/bridge.h"
#include "util/child_process.h"
#include "util/error.h"

namespace mcp::bridge {

inline constexpr std::chrono::milliseconds kConnectionDeadline{10'000};
// A served connection's hello and request, which proves the token, must
// both have arrived this long after its acceptance, or the slot is given
// back: the port is open to every local process, the token is not.
inline constexpr std::chrono::milliseconds kProofDeadline{1'000};
inline constexpr unsigned kConnectionLimit = 8;
inline constexpr unsigned kBusyLimit = 8;

struct ListenerState {
  util::UniqueFd socket;
  std::string token;
  std::chrono::milliseconds connection_deadline = kConnectionDeadline;
  std::chrono::milliseconds proof_deadline = kProofDeadline;
  unsigned connection_limit = kConnectionLimit;
  // The user whose connections are served; any other user's are closed at
  // once, before they take a slot.
  uid_t owner = ::geteuid();
  std::shared_ptr<std::atomic<unsigned>> connections = std::make_shared<std::atomic<unsigned>>(0);
  std::shared_ptr<std::atomic<unsigned>> busy = std::make_shared<std::atomic<unsigned>>(0);
  ToolHandler handler;
};

// A listening TCP socket on 127.0.0.1 at a port the system picks
// (close-on-exec, address reuse, backlog 128), and that port. Error:
// "bridge bind: " and the system's text.
struct BoundSocket {
  util::UniqueFd socket;
  std::uint16_t port = 0;
};
util::Result<BoundSocket> bind_loopback();

// Starts the "mcp-bridge" thread running accept_loop.
util::Result<void> spawn_listener(ListenerState state);

[[noreturn]] void accept_loop(ListenerState state);

using Clock = std::chrono::steady_clock;

// Serves one connection to its end. Its slot (one count of `connections`,
// taken by the accept loop) is given back before the last reply goes out,
// so that a caller who has read its answer and connects again at once never
// finds its own finished call still counted.
void serve_connection(util::UniqueFd connection, const std::string& token, Clock::time_point deadline,
                      std::shared_ptr<std::atomic<unsigned>> connections, const ToolHandler& handler);
void reply_busy(util::UniqueFd connection);

struct LineRead {
  enum class Status { line, too_large, failed };
  Status status = Status::failed;
  std::string line;
};
// One line (without its line feed; what arrived when the peer ended its
// side first), too large past kMaxLineBytes, or failed (deadline, receive
// error). Bytes after the first line feed are dropped.
LineRead read_line(int fd, Clock::time_point deadline);

util::Result<void> write_line(int fd, const nlohmann::ordered_json& value);

// Discards what still arrives (at most 256 KiB) so that closing does not
// reset the connection before the peer has read the reply.
void drain_input(int fd, std::chrono::milliseconds receive_timeout);

// The reply to message 3.
nlohmann::ordered_json handle_request(std::string_view line, std::string_view expected_proof,
                                      const ToolHandler& handler);

}  // namespace mcp::bridge
