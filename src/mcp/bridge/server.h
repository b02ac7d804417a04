// SPDX-License-Identifier: MIT
// The application's side of the bridge: one listener thread ("mcp-bridge")
// accepting loopback connections and handing them, through a waiting line,
// to threads made once when the listener starts and kept for its life:
// "mcp-call" threads for the connections served (at most 8 holding a slot at
// once, besides those whose line is overdue) and "mcp-busy" threads for the
// refused ones (at most 8 at once). No thread is made per connection. Each
// connection carries one handshake and one tool call and is closed by the
// server. Only the user's own processes are served. At exit the listener
// stops accepting, the calls already greeted are answered, and every thread
// is joined (ListenerControl).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/bridge/bridge.h"
#include "util/child_process.h"
#include "util/error.h"

namespace mcp::bridge {

inline constexpr std::chrono::milliseconds kConnectionDeadline{10'000};
// A served connection holds its slot while its hello and its request come
// in this long after its acceptance: the port is open to every local
// process, the token is not. A line that comes later is still taken (by the
// connection deadline), the connection waiting meanwhile without a slot:
// a caller slowed by a loaded machine is served, not told busy.
inline constexpr std::chrono::milliseconds kProofDeadline{1'000};
inline constexpr unsigned kConnectionLimit = 8;
inline constexpr unsigned kBusyLimit = 8;
// Connections waiting past the proof deadline without a slot.
inline constexpr unsigned kOverdueLimit = 8;
// How long the exit waits for the calls it has greeted to get their answer.
inline constexpr std::chrono::milliseconds kStopWait{5'000};

using Clock = std::chrono::steady_clock;

// The running listener as the application stops it at exit. Owns the
// listening socket, which stays open (not listening) until the last holder
// lets go, so that stopping never touches a descriptor number reused since,
// and the listener's threads with their waiting line.
class ListenerControl {
 public:
  explicit ListenerControl(util::UniqueFd socket);
  ListenerControl(const ListenerControl&) = delete;
  ListenerControl& operator=(const ListenerControl&) = delete;
  ~ListenerControl();

  int socket() const { return socket_.get(); }

  // Stops accepting: connections not yet accepted are refused, those not
  // yet greeted are closed unanswered (to their MCP process the application
  // is no longer there), and those greeted get their answer; waits up to
  // `wait` for the last of these. Then every connection still open is shut
  // down and every thread of the listener joined. Once stopped, stays
  // stopped. Never called from a thread of the listener.
  void stop(std::chrono::milliseconds wait = kStopWait);
  bool stopping() const { return stopping_.load(); }

  // A connection about to be greeted counts as owed its answer; false once
  // stopping (the connection is then closed unanswered).
  bool begin_owing();
  void end_owing();

  // The threads and the waiting line (server.cpp).
  struct Pool;
  Pool& pool() { return *pool_; }

 private:
  util::UniqueFd socket_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable answered_;
  unsigned owed_ = 0;
  std::unique_ptr<Pool> pool_;
};

// Shared counters of the connection threads; the tests at the accept use the
// value before the increment.
struct ListenerCounters {
  std::atomic<unsigned> served{0};   // connections holding a slot
  std::atomic<unsigned> busy{0};     // busy replies being sent
  std::atomic<unsigned> overdue{0};  // connections waiting past the proof deadline
};

struct ListenerState {
  std::shared_ptr<ListenerControl> control;
  std::string token;
  std::chrono::milliseconds connection_deadline = kConnectionDeadline;
  std::chrono::milliseconds proof_deadline = kProofDeadline;
  unsigned connection_limit = kConnectionLimit;
  // The user whose connections are served; any other user's are closed at
  // once, before they take a slot.
  uid_t owner = ::geteuid();
  std::shared_ptr<ListenerCounters> counters = std::make_shared<ListenerCounters>();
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

// Starts the listener's threads: "mcp-bridge" running accept_loop, and the
// kept "mcp-call" and "mcp-busy" threads. When one cannot be made, those made
// are ended and joined, and the error is "bridge thread: " and the reason.
util::Result<void> spawn_listener(ListenerState state);

// Accepts until the control is stopped, handing each connection to the
// waiting line of the served or of the refused ones.
void accept_loop(const std::shared_ptr<const ListenerState>& state);

// Serves one connection to its end (the caller closes it). It comes holding
// one slot (one count of `served`, taken by the accept loop), given back
// when its line is overdue or before its last reply goes out, so that a
// caller who has read its answer and connects again at once never finds its
// own finished call still counted.
struct Connection {
  util::UniqueFd fd;
  Clock::time_point accepted;
};
void serve_connection(const Connection& connection, const ListenerState& state);

// Refuses one connection: busy, with the proof of its hello (an unproved
// busy would let any program on the port keep assistants waiting). The
// caller closes it.
void reply_busy(int connection, const std::string& token, const ListenerControl& control);

struct LineRead {
  enum class Status { line, too_large, failed };
  Status status = Status::failed;
  std::string line;
};

// Reads lines from one connection; the bytes of a line that has not ended by
// a deadline are kept for the next read.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One line (without its line feed; what arrived when the peer ended its
  // side first), too large past kMaxLineBytes, or failed (deadline, receive
  // error). Bytes after the first line feed are dropped.
  LineRead read(Clock::time_point deadline);

 private:
  int fd_;
  std::string buffer_;
};
LineRead read_line(int fd, Clock::time_point deadline);

util::Result<void> write_line(int fd, const nlohmann::ordered_json& value);

// Discards what still arrives (at most 256 KiB, and nothing after `until`)
// so that closing does not reset the connection before the peer has read
// the reply. Bounded in time, not only in bytes: a peer that drips a byte
// now and then would otherwise keep the thread for as long as it likes.
void drain_input(int fd, Clock::time_point until);

// The reply to message 3.
nlohmann::ordered_json handle_request(std::string_view line, std::string_view expected_proof,
                                      const ToolHandler& handler);

}  // namespace mcp::bridge
