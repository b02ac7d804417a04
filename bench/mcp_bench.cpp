// SPDX-License-Identifier: MIT
// Benchmark of the assistant road: `trako-kovi --mcp` as a child on pipes,
// the bridge and the tools in this process as the application. After
// initialize, the median round trip of `tools/call get_job` (through the
// bridge: bridge file, connection, handshake, tool) against the median
// `ping` of the same server, interleaved in the same run. Goal: at most 3x.
// Prints whether the goal is met; fails only when the benchmark cannot run.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/jobs.h"
#include "lib/state.h"
#include "mcp/bridge/bridge.h"
#include "mcp/tools/tools.h"
#include "temp_dir.h"
#include "timing.h"
#include "util/child_process.h"

namespace fs = std::filesystem;

namespace {

constexpr double kGoal = 3.0;
constexpr int kRounds = 300;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_bench: %s\n", what.c_str());
  std::exit(1);
}

class Server {
 public:
  Server(const fs::path& home) {
    const std::vector<std::string> argv = {TRAKO_KOVI_EXE, "--mcp"};
    util::SpawnOptions options;
    options.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    options.in = util::Stdio::pipe;
    options.out = util::Stdio::pipe;
    auto child = util::Child::spawn(argv, options);
    if (!child) die(child.error().message);
    child_.emplace(std::move(*child));
  }
  ~Server() {
    child_->stdin_pipe().reset();
    (void)child_->wait();
  }

  nlohmann::json ask(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(child_->stdin_pipe().get(), out.data(), out.size()) != static_cast<ssize_t>(out.size()))
      die("write to the server failed");
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto reply = nlohmann::json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return reply;
      }
      char chunk[65536];
      const ssize_t n = ::read(child_->stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) die("the server ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::optional<util::Child> child_;
  std::string buffer_;
};

}  // namespace

int main() {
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

  std::vector<double> pings, calls;
  {
    Server server(home);
    auto init = server.ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize",)"
                           R"("params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"bench"}}})");
    if (!init.contains("result")) die("initialize failed: " + init.dump());
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string get_job =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
        R"("params":{"name":"get_job","arguments":{"job_id":"sep-bench"}}})";
    auto first = server.ask(get_job);
    if (first["result"]["isError"] != false) die("get_job failed: " + first.dump());
    for (int i = 0; i < kRounds; ++i) {
      pings.push_back(bench::seconds([&] { server.ask(ping); }));
      calls.push_back(bench::seconds([&] { server.ask(get_job); }));
    }
  }
  mcp::bridge::remove_bridge_file(data_dir, run->token);

  const double ping_median = bench::median(pings);
  const double call_median = bench::median(calls);
  const double ratio = call_median / ping_median;
  std::printf("mcp: get_job through the bridge %.1f us, ping %.1f us (median of %d): %.2fx (goal <= %.0fx): %s\n",
              call_median * 1e6, ping_median * 1e6, kRounds, ratio, kGoal, bench::verdict(ratio <= kGoal));
  return 0;
}
