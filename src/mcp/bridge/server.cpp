// SPDX-License-Identifier: MIT
#include "mcp/bridge/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "lib/app_info.h"
#include "lib/setup.h"
#include "mcp/bridge/protocol.h"
#include "platform/loopback_sockets.h"
#include "util/atomic_file.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

namespace mcp::bridge {
namespace {

constexpr util::Logger kLog{"mcp bridge"};

constexpr std::size_t kReceiveChunk = 4096;
constexpr std::size_t kDrainChunk = 8192;
constexpr std::size_t kDrainLimit = 262144;
constexpr std::chrono::milliseconds kTooLargeDrain{1000};
// Longer than the proof deadline: silent connections leave the served
// slots before they leave the busy replies, so a caller that comes back
// after a crowd of them is served rather than told busy.
constexpr std::chrono::milliseconds kBusyRead{2000};
static_assert(kBusyRead > kProofDeadline);
constexpr std::chrono::milliseconds kBusyDrain{200};
// A failing accept (descriptors or memory exhausted) is retried after a
// pause that doubles up to a second, so the thread never spins on it.
constexpr std::chrono::milliseconds kAcceptBackoffFirst{10};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// At most this many waiting connections are taken in one round (the
// backlog holds 128).
constexpr std::size_t kAcceptBatch = 64;

void set_receive_timeout(int fd, std::chrono::microseconds timeout) {
  // A zero time-out would mean "wait for ever".
  if (timeout < std::chrono::microseconds(1)) timeout = std::chrono::microseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool is_loopback_peer(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// The peer's socket belongs to `owner`. Every local user can reach the
// port, and a peer that need not prove anything before it holds a slot could
// keep the user's assistants out; so another user's connection, or one whose
// peer is already gone, is closed before it counts.
bool owners_peer(const platform::SocketOwner& peer, uid_t owner) {
  switch (peer.status) {
    case platform::SocketOwner::Status::found:
      return peer.uid == owner;
    case platform::SocketOwner::Status::none:
      return false;
    case platform::SocketOwner::Status::unknown:
      break;
  }
  // A system that can name the owner neither through its lookup nor in its
  // socket tables keeps its bridge: the proof deadline still gives an
  // unproved connection's slot back.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) kLog("the owner of a connection cannot be told; serving it");
  return true;
}

// One count of a shared counter, given back once: by give_back or when its
// holder ends.
class Count {
 public:
  Count() = default;
  explicit Count(std::atomic<unsigned>* counter) : counter_(counter) {}
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;
  ~Count() { give_back(); }

  // Takes one count when fewer than `limit` are taken.
  bool take(std::atomic<unsigned>& counter, unsigned limit) {
    give_back();
    if (counter.fetch_add(1) >= limit) {
      counter.fetch_sub(1);
      return false;
    }
    counter_ = &counter;
    return true;
  }
  bool held() const { return counter_ != nullptr; }
  void give_back() {
    if (counter_) counter_->fetch_sub(1);
    counter_ = nullptr;
  }

 private:
  std::atomic<unsigned>* counter_ = nullptr;
};

// A greeted connection's debt of an answer, paid when its thread ends.
class Owed {
 public:
  explicit Owed(ListenerControl& control) : control_(&control) {
    if (!control.begin_owing()) control_ = nullptr;
  }
  Owed(const Owed&) = delete;
  Owed& operator=(const Owed&) = delete;
  ~Owed() {
    if (control_) control_->end_owing();
  }
  explicit operator bool() const { return control_ != nullptr; }

 private:
  ListenerControl* control_;
};

// One connection as it is served: its slot (or, once its line is overdue,
// its place among the overdue ones) and its two deadlines.
class Served {
 public:
  Served(int fd, const ListenerState& state, Clock::time_point accepted)
      : fd_(fd),
        reader_(fd),
        counters_(*state.counters),
        slot_(&state.counters->served),
        limit_(state.connection_limit),
        proof_deadline_(accepted + std::min(state.proof_deadline, state.connection_deadline)),
        deadline_(accepted + state.connection_deadline) {}

  int fd() const { return fd_; }
  Clock::time_point deadline() const { return deadline_; }

  // The next line: by the proof deadline with the slot held; past it
  // without the slot, as one of the overdue connections (when there is
  // room; failed otherwise), by the connection deadline.
  LineRead read() {
    if (slot_.held()) {
      auto read = reader_.read(proof_deadline_);
      if (read.status != LineRead::Status::failed || Clock::now() < proof_deadline_) return read;
      slot_.give_back();
      if (!overdue_.take(counters_.overdue, kOverdueLimit)) {
        crowded_out_ = true;
        return {};
      }
    }
    return reader_.read(deadline_);
  }

  // The line was overdue and no room was left to wait for it.
  bool crowded_out() const { return crowded_out_; }

  // The slot again for a line that came overdue, to run its tool; false
  // when every slot is taken.
  bool hold_slot() {
    if (slot_.held()) return true;
    if (!slot_.take(counters_.served, limit_)) return false;
    overdue_.give_back();
    return true;
  }

  // Sends the connection's last reply. The slot goes back first: the peer
  // may read the reply and connect again before this thread runs once more.
  util::Result<void> last_reply(const nlohmann::ordered_json& reply) {
    slot_.give_back();
    overdue_.give_back();
    return write_line(fd_, reply);
  }

 private:
  int fd_;
  LineReader reader_;
  ListenerCounters& counters_;
  Count slot_, overdue_;
  unsigned limit_;
  Clock::time_point proof_deadline_, deadline_;
  bool crowded_out_ = false;
};

// The connection's next line, or the reply that refuses it; false when the
// connection is to be closed.
bool take_line(Served& conn, std::string& line) {
  auto read = conn.read();
  switch (read.status) {
    case LineRead::Status::failed:
      return false;
    case LineRead::Status::too_large:
      // Drained for a second at most, and never past the connection's
      // deadline: the peer has proved nothing.
      if (conn.last_reply(error_reply("bad_request", "request too large")))
        drain_input(conn.fd(), std::min(Clock::now() + kTooLargeDrain, conn.deadline()));
      return false;
    case LineRead::Status::line:
      break;
  }
  if (!util::is_valid_utf8(read.line)) {
    (void)conn.last_reply(error_reply("unauthorized", kUnauthorized));
    return false;
  }
  line = std::move(read.line);
  return true;
}

// The `hello` of message 1 when it passes the hex check.
std::optional<std::string> hello_of(std::string_view line) {
  auto message = util::read_json(util::trim_unicode_space(line));
  if (!message || !message->is_object()) return std::nullopt;
  auto it = message->find("hello");
  if (it == message->end() || !it->is_string() || !is_hex64(it->get_ref<const std::string&>())) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

util::Result<BoundSocket> bind_loopback() {
  auto fail = [](int err) { return util::Error{util::ErrorCode::io, "bridge bind: " + util::system_error_text(err)}; };
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
  if (::listen(fd.get(), 128) != 0) return fail(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno);
  return BoundSocket{std::move(fd), ntohs(addr.sin_port)};
}

namespace {

// Counts of the kept threads: enough "mcp-call" threads for every connection
// that holds a slot and every overdue one, and one "mcp-busy" thread per busy
// reply that may be sent at once; a connection taken in waits in the line
// only while a thread finishes the one before.
unsigned call_threads(const ListenerState& state) { return state.connection_limit + kOverdueLimit; }
constexpr unsigned kBusyThreads = kBusyLimit;

}  // namespace

// The listener's threads, made once, and the waiting line between the
// accept loop and them. A thread made and detached per connection (thousands
// a second under load) met glibc's pthread_detach reading the descriptor of
// a thread that had already ended and been unmapped, and the application
// crashed; kept threads are never detached, and are joined at the stop.
// Every connection being served is known here, so that stopping can wake
// each thread from its wait on the peer.
struct ListenerControl::Pool {
  std::mutex mutex;
  std::condition_variable call_arrived, busy_arrived;
  std::deque<Connection> calls;      // each holds one count of `served`
  std::deque<util::UniqueFd> busy;   // each holds one count of `busy`
  std::unordered_set<int> open;      // connections a thread serves now
  bool closed = false;
  std::shared_ptr<ListenerCounters> counters;

  std::mutex join_mutex;
  std::vector<std::thread> threads;

  // Queues one connection in `line`; a closed line closes it and gives its
  // `count` back.
  template <typename Item>
  void add(std::deque<Item>& line, std::condition_variable& arrived, std::atomic<unsigned>& count, Item item) {
    std::unique_lock lock(mutex);
    if (closed) {
      count.fetch_sub(1);
      return;
    }
    line.push_back(std::move(item));
    lock.unlock();
    arrived.notify_one();
  }

  // The next connection of `line` for a thread, known as open from now on;
  // none once the line is closed.
  template <typename Item>
  std::optional<Item> next(std::deque<Item>& line, std::condition_variable& arrived, auto fd_of) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return closed || !line.empty(); });
    if (line.empty()) return std::nullopt;
    Item item = std::move(line.front());
    line.pop_front();
    open.insert(fd_of(item));
    return item;
  }
  // The connection is no longer served; it is closed after this.
  void done(int fd) {
    std::lock_guard lock(mutex);
    open.erase(fd);
  }

  // No more connections: the waiting ones are closed, and those being served
  // are shut down, which ends any wait on their peer at once.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      if (counters) {
        counters->served.fetch_sub(static_cast<unsigned>(calls.size()));
        counters->busy.fetch_sub(static_cast<unsigned>(busy.size()));
      }
      calls.clear();
      busy.clear();
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    call_arrived.notify_all();
    busy_arrived.notify_all();
  }

  void join() {
    std::lock_guard lock(join_mutex);
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      // The last holder of the listener may be one of its own threads,
      // ending: that one cannot wait for itself.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
    threads.clear();
  }
};

ListenerControl::ListenerControl(util::UniqueFd socket)
    : socket_(std::move(socket)), pool_(std::make_unique<Pool>()) {}

// Running threads hold the listener's state, and with it this control: by
// now they have all been told to end, or have never started.
ListenerControl::~ListenerControl() {
  pool_->close();
  pool_->join();
}

namespace {

// Starts a kept thread named `name`; the reason when it cannot be made.
template <typename Work>
std::optional<std::string> start_thread(ListenerControl::Pool& pool, const char* name, Work work) {
  try {
    std::lock_guard lock(pool.join_mutex);
    auto& thread = pool.threads.emplace_back(std::move(work));
    ::pthread_setname_np(thread.native_handle(), name);
    return std::nullopt;
  } catch (const std::system_error& e) {
    return e.what();
  }
}

void call_thread(const std::shared_ptr<const ListenerState>& state) {
  auto& pool = state->control->pool();
  while (auto conn = pool.next(pool.calls, pool.call_arrived, [](const Connection& c) { return c.fd.get(); })) {
    serve_connection(*conn, *state);
    pool.done(conn->fd.get());
  }
}

void busy_thread(const std::shared_ptr<const ListenerState>& state) {
  auto& pool = state->control->pool();
  while (auto fd = pool.next(pool.busy, pool.busy_arrived, [](const util::UniqueFd& f) { return f.get(); })) {
    reply_busy(fd->get(), state->token, *state->control);
    state->counters->busy.fetch_sub(1);
    pool.done(fd->get());
  }
}

}  // namespace

util::Result<void> spawn_listener(ListenerState listener) {
  const auto state = std::make_shared<const ListenerState>(std::move(listener));
  auto& pool = state->control->pool();
  pool.counters = state->counters;
  auto failed = start_thread(pool, "mcp-bridge", [state] { accept_loop(state); });
  for (unsigned i = 0; !failed && i < call_threads(*state); ++i)
    failed = start_thread(pool, "mcp-call", [state] { call_thread(state); });
  for (unsigned i = 0; !failed && i < kBusyThreads; ++i)
    failed = start_thread(pool, "mcp-busy", [state] { busy_thread(state); });
  if (failed) {
    state->control->stop(std::chrono::milliseconds(0));
    return util::Error{util::ErrorCode::unavailable, "bridge thread: " + *failed};
  }
  return {};
}

namespace {

// Hands the connection to a thread: served while fewer than the limit are,
// else told busy while fewer than 8 such replies are being sent, else closed.
void dispatch(const ListenerState& state, util::UniqueFd conn) {
  auto& counters = *state.counters;
  auto& pool = state.control->pool();
  if (counters.served.fetch_add(1) < state.connection_limit) {
    pool.add(pool.calls, pool.call_arrived, counters.served, Connection{std::move(conn), Clock::now()});
    return;
  }
  counters.served.fetch_sub(1);
  if (counters.busy.fetch_add(1) <= kBusyLimit - 1) {
    pool.add(pool.busy, pool.busy_arrived, counters.busy, std::move(conn));
    return;
  }
  counters.busy.fetch_sub(1);
}

bool waiting_connection(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace

void ListenerControl::stop(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mutex_);
    if (!stopping_.exchange(true)) {
      // A listening socket shut down stops listening: the accept under way
      // returns, and connections not yet accepted are refused.
      ::shutdown(socket_.get(), SHUT_RDWR);
    }
    answered_.wait_for(lock, wait, [&] { return owed_ == 0; });
  }
  pool_->close();
  pool_->join();
}

bool ListenerControl::begin_owing() {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  ++owed_;
  return true;
}

void ListenerControl::end_owing() {
  {
    std::lock_guard lock(mutex_);
    --owed_;
  }
  answered_.notify_all();
}

void accept_loop(const std::shared_ptr<const ListenerState>& state) {
  const int socket = state->control->socket();
  auto backoff = kAcceptBackoffFirst;
  std::vector<util::UniqueFd> batch;
  std::vector<int> fds;
  for (;;) {
    // accept4 makes the socket close-on-exec at once: a child started by
    // another thread meanwhile never inherits it.
    util::UniqueFd conn(::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC));
    if (state->control->stopping()) return;
    if (!conn) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      kLog("accept: {}", util::system_error_text(err));
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffFirst;
    // The connections already waiting are taken as well, and their owners
    // looked up together: where the system's socket tables must be read,
    // one reading serves them all, so a flood of connections costs one
    // reading per round rather than one each.
    batch.push_back(std::move(conn));
    while (batch.size() < kAcceptBatch && waiting_connection(socket)) {
      util::UniqueFd more(::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC));
      if (!more) break;
      batch.push_back(std::move(more));
    }
    std::erase_if(batch, [](const util::UniqueFd& c) { return !is_loopback_peer(c.get()); });
    fds.clear();
    for (const auto& c : batch) fds.push_back(c.get());
    const auto owners = platform::loopback_peer_owners(fds);
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (owners_peer(owners[i], state->owner)) dispatch(*state, std::move(batch[i]));
    batch.clear();  // closes the refused ones
  }
}

void serve_connection(const Connection& connection, const ListenerState& state) {
  Served conn(connection.fd.get(), state, connection.accepted);
  std::string line;
  if (!take_line(conn, line)) return;
  const auto hello = hello_of(line);
  if (!hello) {
    (void)conn.last_reply(error_reply("unauthorized", kUnauthorized));
    return;
  }

  auto nonce = util::random_hex(kSecretBytes);
  if (!nonce) return;
  // A quitting application greets no one: it would not be there to answer.
  const Owed owed(*state.control);
  if (!owed) return;
  nlohmann::ordered_json answer;
  answer["ok"] = true;
  answer["proof"] = proof(state.token, kAppLabel, *hello);
  answer["nonce"] = *nonce;
  if (!write_line(conn.fd(), answer)) return;

  const std::string expected = proof(state.token, kHostLabel, *nonce);
  if (!take_line(conn, line)) {
    // Greeted, so trusted: it is told why, rather than left without a word.
    if (conn.crowded_out()) (void)conn.last_reply(error_reply("busy", kBusyMessage));
    return;
  }
  // A request that came overdue runs its tool only with a slot again; with
  // every slot taken by others it is busy, as at the door.
  auto reply = conn.hold_slot() ? handle_request(line, expected, state.handler) : error_reply("busy", kBusyMessage);
  (void)conn.last_reply(reply);
}

void reply_busy(int fd, const std::string& token, const ListenerControl& control) {
  const auto read = read_line(fd, Clock::now() + kBusyRead);
  if (read.status != LineRead::Status::line || control.stopping()) return;
  const auto hello = hello_of(read.line);
  if (!hello) return;
  auto reply = error_reply("busy", kBusyMessage);
  reply["proof"] = proof(token, kAppLabel, *hello);
  (void)write_line(fd, reply);
  drain_input(fd, Clock::now() + kBusyDrain);
}

LineRead LineReader::read(Clock::time_point deadline) {
  char chunk[kReceiveChunk];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {};
    set_receive_timeout(fd_, left);
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return {LineRead::Status::line, std::exchange(buffer_, {})};
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    const auto newline = got.find('\n');
    buffer_.append(got.substr(0, newline));
    if (buffer_.size() > kMaxLineBytes) return {LineRead::Status::too_large, {}};
    if (newline != std::string_view::npos) return {LineRead::Status::line, std::exchange(buffer_, {})};
  }
}

LineRead read_line(int fd, Clock::time_point deadline) { return LineReader(fd).read(deadline); }

util::Result<void> write_line(int fd, const nlohmann::ordered_json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::Error{util::ErrorCode::network, "bridge send: " + util::system_error_text(errno)};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void drain_input(int fd, Clock::time_point until) {
  char chunk[kDrainChunk];
  std::size_t discarded = 0;
  while (discarded < kDrainLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    set_receive_timeout(fd, left);
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    discarded += static_cast<std::size_t>(n);
  }
}

nlohmann::ordered_json handle_request(std::string_view line, std::string_view expected_proof,
                                      const ToolHandler& handler) {
  const auto text = util::trim_unicode_space(line);
  if (auto request = util::read_json(text); request && request->is_object()) {
    const auto token = request->find("token");
    const auto tool = request->find("tool");
    if (token != request->end() && token->is_string() && tool != request->end() && tool->is_string()) {
      if (!constant_time_eq(token->get_ref<const std::string&>(), expected_proof))
        return error_reply("unauthorized", kUnauthorized);
      nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
      if (auto it = request->find("arguments"); it != request->end() && !it->is_null()) arguments = *it;
      std::optional<std::string> client;
      if (auto it = request->find("client"); it != request->end() && it->is_string())
        client = it->get<std::string>();
      auto outcome = handler(tool->get<std::string>(), arguments, client);
      if (auto* error = std::get_if<ToolError>(&outcome)) return error_reply(error->code, error->message);
      nlohmann::ordered_json reply;
      reply["ok"] = true;
      reply["result"] = std::move(std::get<nlohmann::ordered_json>(outcome));
      return reply;
    }
  }
  // Not a Request: "bad request" only to a peer that proved the token.
  util::JsonReadOptions lenient;
  lenient.reject_duplicate_keys = false;
  if (auto value = util::read_json(text, lenient); value && value->is_object()) {
    const auto token = value->find("token");
    if (token != value->end() && token->is_string() &&
        constant_time_eq(token->get_ref<const std::string&>(), expected_proof))
      return error_reply("bad_request", "bad request");
  }
  return error_reply("unauthorized", kUnauthorized);
}

namespace {

std::string bridge_file_text(const BridgeRun& run) {
  BridgeInfo info;
  info.port = run.port;
  info.token = run.token;
  info.pid = static_cast<std::uint32_t>(::getpid());
  info.app_version = std::string(lib::kAppVersion);
  return bridge_info_json(info);
}

}  // namespace

util::Result<BridgeRun> start_server(const std::filesystem::path& data_dir, ToolHandler handler) {
  auto bound = bind_loopback();
  if (!bound) return bound.error();
  auto token = util::random_hex(kSecretBytes);
  if (!token) return token.error();

  BridgeRun run{bound->port, *token, std::make_shared<ListenerControl>(std::move(bound->socket))};
  ListenerState state;
  state.control = run.control;
  state.token = *token;
  state.handler = std::move(handler);
  // The listener runs before the file names its port, so a client that
  // finds the file is never left waiting on a socket nobody accepts on.
  if (auto r = spawn_listener(std::move(state)); !r) return r.error();

  if (auto r = lib::write_bridge_file(data_dir, bridge_file_text(run)); !r) {
    // Nobody can find a listener that no file names.
    run.control->stop(std::chrono::milliseconds(0));
    return r.error();
  }
  return run;
}

util::Result<bool> restore_bridge_file(const std::filesystem::path& data_dir, const BridgeRun& run) {
  // A quitting run's file is about to go: nobody would be there to answer.
  if (!run.control || run.control->stopping()) return false;
  std::error_code ec;
  if (std::filesystem::symlink_status(data_dir / kBridgeFileName, ec).type() != std::filesystem::file_type::not_found)
    return false;
  if (auto r = lib::write_bridge_file(data_dir, bridge_file_text(run)); !r) return r.error();
  return true;
}

void stop_server(const BridgeRun& run) {
  if (run.control) run.control->stop();
}

void remove_bridge_file(const std::filesystem::path& data_dir, const std::string& token) {
  const auto info = read_bridge_info(data_dir);
  if (!info || !constant_time_eq(info->token, token)) return;
  std::error_code ec;
  std::filesystem::remove(data_dir / kBridgeFileName, ec);
}

}  // namespace mcp::bridge
