// SPDX-License-Identifier: MIT
// The MCP process's way to the running application: one call over the
// bridge, and when no application answers, starting it minimized and
// retrying until it does or the start-up wait runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/bridge/bridge.h"
#include "util/child_process.h"

namespace mcp::host {

inline constexpr std::chrono::milliseconds kStartWait{30'000};
// The greeting (message 2) is all that tells the application from any other
// program on the port the bridge file names, so it is waited for this long
// and no longer: the application answers a hello at once, in milliseconds
// even with every core busy; a port that says nothing by then is not the
// application's.
inline constexpr std::chrono::milliseconds kGreetingDeadline{5'000};

struct HostConfig {
  // Where mcp-bridge.json is looked for.
  std::filesystem::path data_dir;
  // How long a call waits for a freshly started application.
  std::chrono::milliseconds start_wait = kStartWait;
  // How long the greeting of the port the bridge file names is waited for.
  std::chrono::milliseconds greeting_deadline = kGreetingDeadline;
  std::function<bool(std::int64_t pid)> process_alive;
  // The connected assistant's requester label; sent with every call.
  std::optional<std::string> client;
  // The program start_app runs with --minimized; empty: this executable.
  std::filesystem::path app_executable;
};

// The configuration of a run of the MCP process: process_alive, the
// default wait, no client. TRAKO_KOVI_MCP_START_WAIT_MS (whole
// milliseconds) shortens the wait for tests.
HostConfig make_host_config(std::filesystem::path data_dir);

// Signal 0 reaches the process, or it exists under another user.
bool process_alive(std::int64_t pid);

// A started application process, followed where the system allows it, and
// what it reports of its bridge (lib/start_report.h).
class StartedApp {
 public:
  StartedApp() = default;
  StartedApp(util::UniqueFd process, util::UniqueFd report)
      : process_(std::move(process)), report_(std::move(report)) {}
  // The process has ended (false where it cannot be followed).
  bool ended() const;
  // Why the started run cannot serve any call, once it has said so; none
  // while it has not (its bridge is up, it handed its start over, it has
  // not got that far, or it cannot be heard).
  std::optional<std::string> cannot_serve();

 private:
  util::UniqueFd process_;  // a pidfd, or none
  util::UniqueFd report_;   // our end of the run's report, until it has ended
  std::string said_;
};

// Starts the application with --minimized, detached in its own session,
// standard streams on the null device; never waited for.
util::Result<StartedApp> start_app(const HostConfig& config);

// Whether the data folder can take the bridge file, tried as the
// application writes one there (the folder made when missing, a file written
// and flushed in it, nothing left of it): the sentence for the assistant
// when the folder refuses (a full disk, read-only, no permission), none
// otherwise. An application started on such a folder could never answer.
std::optional<std::string> data_folder_refusal(const std::filesystem::path& data_dir);

// One tool call. With no application proved behind the bridge file, it
// answers at once when the data folder cannot take the bridge file
// (data_folder_refusal); else it waits for an application that holds the
// data folder (one quitting, or not answering yet) to end, then starts one,
// once, unless another MCP process is starting it already; retries every
// 250 ms for config.start_wait after the start ("app_unavailable" then), and
// answers at once when the started process says why it cannot serve, or
// ends without a bridge (it handed over to a running application, or could
// not come up).
bridge::ToolResult call_with_start(const HostConfig& config, const std::string& tool,
                                   const nlohmann::ordered_json& arguments);

}  // namespace mcp::host
