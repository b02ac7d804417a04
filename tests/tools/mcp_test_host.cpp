// SPDX-License-Identifier: MIT
// Test-only headless application for the assistant tests: the program's
// start-up and set-up step without any window (same environment variables,
// same folders), so the bridge listener runs, mcp-bridge.json is written and
// the assistant tools run over the real job road. Holds the data folder's
// lock as the application does, prints "ready" once the bridge file is
// there, logs every event on standard error, and runs until SIGTERM or
// SIGINT, when it stops its bridge and removes its file. With
// TRAKO_MCP_HOST_HOLD naming a file, each tool call waits until that file
// exists before it runs, so that a test can keep every connection the
// bridge serves taken. Not shipped.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/instance_lock.h"
#include "lib/run.h"
#include "lib/setup.h"
#include "lib/shell_hooks.h"
#include "mcp/bridge/bridge.h"
#include "platform/environment.h"
#include "util/log.h"

namespace {

int stop_pipe[2] = {-1, -1};
// Set at the stop: held calls then go on, so the bridge's threads can end.
std::atomic<bool> stopping{false};

extern "C" void on_stop(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(stop_pipe[1], &byte, 1);
}

class LoggingSink final : public lib::EventSink {
 public:
  void emit(std::string_view event, const util::Json& payload) override {
    const std::string text = payload.dump(-1, ' ', false, util::Json::error_handler_t::replace);
    util::write_line("event " + std::string(event) + " " + text);
  }
  void refresh_activity() override {}
};

// The assistant tools, each call held until `release` exists (or the host
// stops).
mcp::bridge::ToolHandler held_tools(const lib::ManagedState& state, std::filesystem::path release) {
  return [tools = lib::assistant_tools(state), release = std::move(release)](
             const std::string& tool, const nlohmann::ordered_json& arguments,
             const std::optional<std::string>& client) {
    std::error_code ec;
    while (!stopping && !std::filesystem::exists(release, ec))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return tools(tool, arguments, client);
  };
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return 2;
  struct sigaction action {};
  action.sa_handler = on_stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  auto& state = lib::managed_state();
  if (auto engine = lib::start_core(state); !engine) {
    std::fprintf(stderr, "trako-mcp-host: start-up: %s\n", engine.error().message.c_str());
    return 2;
  }
  state.manage<lib::EventSink>(std::make_shared<LoggingSink>());
  const auto env = platform::Environment::from_process();
  const auto data_dir = lib::prepare_data_dir(env);
  if (!data_dir) {
    std::fprintf(stderr, "trako-mcp-host: set-up: %s\n", data_dir.error().message.c_str());
    return 2;
  }
  // The data folder is this run's, as the application's is.
  auto lock = lib::InstanceLock::try_take(*data_dir, std::chrono::milliseconds(300));
  if (lock.held_elsewhere()) {
    std::fprintf(stderr, "trako-mcp-host: another run uses %s\n", data_dir->c_str());
    return 2;
  }
  mcp::bridge::ToolHandler tools;
  if (const char* hold = std::getenv("TRAKO_MCP_HOST_HOLD"); hold && *hold) tools = held_tools(state, hold);
  lib::setup_core(state, env, *data_dir, std::move(tools));
  if (!std::filesystem::exists(*data_dir / "mcp-bridge.json")) {
    std::fprintf(stderr, "trako-mcp-host: no bridge file in %s\n", data_dir->c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  char byte = 0;
  while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  stopping = true;
  lib::remove_bridge_file(state);
  // A job still running is left to its worker; nothing waits for it. The
  // lock goes with the process.
  std::fflush(stderr);
  std::_Exit(0);
}
