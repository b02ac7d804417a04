// SPDX-License-Identifier: MIT
// Benchmark of the assistant road: `trako-kovi --mcp` as a child on pipes,
// the bridge and the tools in this process as the application. After
// initialize, the median round trip of `tools/call get_job` (the MCP line in,
// then through the bridge: bridge file, a new connection, handshake, tool,
// and the reply line out) against the bare floor of that road, interleaved
// in the same run: a line over the same kind of pipes to a child process of
// this benchmark, which makes a loopback TCP connection to a listener here
// that gives each connection a thread of its own, exchanges two lines over
// it and answers. No JSON, no HMAC, no file read. Goal: at most 3x. The
// `ping` the MCP process answers itself is printed beside them. Prints
// whether the goal is met; fails only when the benchmark cannot run.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/jobs.h"
#include "lib/state.h"
#include "mcp/bridge/bridge.h"
#include "mcp/bridge/server.h"
#include "mcp/tools/tools.h"
#include "temp_dir.h"
#include "timing.h"
#include "util/child_process.h"

namespace fs = std::filesystem;

namespace {

constexpr double kGoal = 3.0;
constexpr int kRounds = 300;
constexpr std::string_view kBareClient = "--bare-client";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_bench: %s\n", what.c_str());
  std::exit(1);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The next line from `fd`, without its line feed, through `pending` (what
// arrived past it stays there); none when the peer ends first.
std::optional<std::string> read_line(int fd, std::string& pending) {
  for (;;) {
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

// A child process spoken to in lines over its standard input and output.
class LineChild {
 public:
  LineChild(const std::vector<std::string>& argv, std::vector<std::string> env) {
    util::SpawnOptions options;
    options.env = std::move(env);
    options.in = util::Stdio::pipe;
    options.out = util::Stdio::pipe;
    auto child = util::Child::spawn(argv, options);
    if (!child) die(child.error().message);
    child_.emplace(std::move(*child));
  }
  ~LineChild() {
    child_->stdin_pipe().reset();
    (void)child_->wait();
  }

  std::string exchange(std::string_view line) {
    if (!write_all(child_->stdin_pipe().get(), std::string(line) + "\n")) die("write to a child failed");
    auto reply = read_line(child_->stdout_pipe().get(), buffer_);
    if (!reply) die("a child ended");
    return *reply;
  }

 private:
  std::optional<util::Child> child_;
  std::string buffer_;
};

// The lines of the bare exchange, about as long as the bridge's own messages.
const std::string kHello = std::string(76, 'h') + "\n";
const std::string kGreeting = std::string(160, 'g') + "\n";
const std::string kRequest = std::string(200, 'r') + "\n";
const std::string kReply = std::string(400, 'a') + "\n";

// The application's side of the floor: a listener on 127.0.0.1 that gives
// every connection a thread of its own, which reads a line, answers it, reads
// a second and answers that, and closes.
class BareServer {
 public:
  BareServer() {
    auto bound = mcp::bridge::bind_loopback();
    if (!bound) die(bound.error().message);
    port_ = bound->port;
    socket_ = std::move(bound->socket);
    listener_ = std::thread([fd = socket_.get()] {
      for (;;) {
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // the listening socket was shut down
        }
        std::thread([conn] {
          const util::UniqueFd owned(conn);
          std::string pending;
          if (read_line(conn, pending) && write_all(conn, kGreeting) && read_line(conn, pending))
            (void)write_all(conn, kReply);
        }).detach();
      }
    });
  }
  ~BareServer() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    listener_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  util::UniqueFd socket_;
  std::uint16_t port_ = 0;
  std::thread listener_;
};

// The assistant process's side of the floor (this program run with
// --bare-client PORT): for every line on standard input, one connection to
// PORT with its two exchanges, then a line on standard output.
int bare_client(std::uint16_t port) {
  std::string input;
  while (read_line(STDIN_FILENO, input)) {
    const util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 1;
    std::string pending;
    if (!write_all(fd.get(), kHello) || !read_line(fd.get(), pending) || !write_all(fd.get(), kRequest) ||
        !read_line(fd.get(), pending))
      return 1;
    if (!write_all(STDOUT_FILENO, "ok\n")) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that ends early fails a write instead of ending this process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && argv[1] == kBareClient) return bare_client(static_cast<std::uint16_t>(std::atoi(argv[2])));

  const bench::TempDir folder("mcp-bench");
  const fs::path& root = folder.path;
  const fs::path home = root / "home";
  const fs::path data_dir = home / ".local/share/com.kovidj.trakokovi";
  fs::create_directories(home);

  // The application side: its job state with one assistant job to report.
  lib::ManagedState app;
  auto state = std::make_shared<lib::AppState>();
  state->jobs_dir = root / "jobs";
  app.manage(state);
  lib::register_job(*state->job_queue, "sep-bench", std::string("fast"), std::string("Claude"));
  auto run = mcp::bridge::start_server(data_dir, [&app](const std::string& tool, const nlohmann::ordered_json& args,
                                                         const std::optional<std::string>& client) {
    return mcp::tools::execute(app, tool, args, client);
  });
  if (!run) die(run.error().message);

  std::vector<double> pings, calls, floors;
  {
    const BareServer bare;
    LineChild bare_client({"/proc/self/exe", std::string(kBareClient), std::to_string(bare.port())}, {});
    LineChild server({TRAKO_KOVI_EXE, "--mcp"}, {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
    auto init = nlohmann::json::parse(server.exchange(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize",)"
        R"("params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"bench"}}})"));
    if (!init.contains("result")) die("initialize failed: " + init.dump());
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string get_job =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
        R"("params":{"name":"get_job","arguments":{"job_id":"sep-bench"}}})";
    const std::string bare_call(kRequest.size() - 1, 'c');
    // The replies are checked outside the timed part.
    auto check = [](const std::string& line) {
      auto reply = nlohmann::json::parse(line);
      if (reply["result"]["isError"] != false) die("get_job failed: " + reply.dump());
    };
    check(server.exchange(get_job));
    if (bare_client.exchange(bare_call) != "ok") die("the bare client failed");
    std::string reply;
    for (int i = 0; i < kRounds; ++i) {
      pings.push_back(bench::seconds([&] { reply = server.exchange(ping); }));
      floors.push_back(bench::seconds([&] { reply = bare_client.exchange(bare_call); }));
      calls.push_back(bench::seconds([&] { reply = server.exchange(get_job); }));
      check(reply);
    }
  }
  mcp::bridge::remove_bridge_file(data_dir, run->token);

  const double call_median = bench::median(calls);
  const double floor_median = bench::median(floors);
  const double ratio = call_median / floor_median;
  std::printf(
      "mcp: get_job through the bridge %.1f us, bare floor of the same road (pipe to a client process, loopback "
      "connect, two line exchanges, a thread per connection) %.1f us (median of %d): %.2fx (goal <= %.0fx): %s; "
      "ping of the MCP process alone %.1f us\n",
      call_median * 1e6, floor_median * 1e6, kRounds, ratio, kGoal, bench::verdict(ratio <= kGoal),
      bench::median(pings) * 1e6);
  return 0;
}
