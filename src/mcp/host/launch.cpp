// SPDX-License-Identifier: MIT
#include "mcp/host/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <thread>

#include "mcp/bridge/client.h"
#include "mcp/bridge/protocol.h"
#include "util/atomic_file.h"
#include "util/log.h"

extern char** environ;

namespace mcp::host {
namespace {

constexpr util::Logger kLog{"mcp"};
constexpr std::chrono::milliseconds kRetryPause{250};

bridge::ToolError unavailable() { return {"app_unavailable", std::string(bridge::kUnavailableMessage)}; }
bridge::ToolError busy() { return {"busy", std::string(bridge::kBusyMessage)}; }

// Closes every descriptor from `first` up, in the child between fork and
// exec, so the application inherits none of ours.
void close_from(unsigned first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0u, 0u) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
}

// Runs `argv` detached: a first child makes a new session and forks the
// program's process, then exits at once, so the program belongs to no
// terminal or process group of ours and is reaped by the system, never by
// us. Fails when the program cannot be executed.
util::Result<void> spawn_detached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return util::Error{util::ErrorCode::process, "start: " + util::system_error_text(errno)};
  const pid_t first = ::fork();
  if (first < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return util::Error{util::ErrorCode::process, "start: " + util::system_error_text(err)};
  }
  if (first == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    ::setsid();
    const pid_t second = ::fork();
    if (second < 0) {
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (second > 0) ::_exit(0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // The report pipe is close-on-exec: keep it open across the closing.
    ::dup2(report[1], 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    close_from(4);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), environ);
    const int err = errno;
    (void)!::write(3, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno))
    return util::Error{util::ErrorCode::process, "start: " + util::system_error_text(child_errno)};
  return {};
}

}  // namespace

HostConfig make_host_config(std::filesystem::path data_dir) {
  HostConfig config;
  config.data_dir = std::move(data_dir);
  config.process_alive = process_alive;
  if (const char* wait = std::getenv("TRAKO_KOVI_MCP_START_WAIT_MS"); wait && *wait) {
    long long ms = 0;
    const auto end = wait + std::char_traits<char>::length(wait);
    const auto [ptr, ec] = std::from_chars(wait, end, ms);
    if (ec == std::errc() && ptr == end && ms >= 0) config.start_wait = std::chrono::milliseconds(ms);
  }
  return config;
}

bool process_alive(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

util::Result<void> start_app(const HostConfig& config) {
  std::filesystem::path exe = config.app_executable;
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return util::Error{util::ErrorCode::unavailable, "own executable: " + ec.message()};
  }
  std::vector<std::string> args;
#ifdef __APPLE__
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  const auto bundle = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app")
    args = {"/usr/bin/open", "-g", "-a", bundle.string(), "--args", "--minimized"};
#endif
  if (args.empty()) args = {exe.string(), "--minimized"};
  kLog("starting the app: {} --minimized", exe.string());
  return spawn_detached(args);
}

bridge::ToolResult call_with_start(const HostConfig& config, const std::string& tool,
                                   const nlohmann::ordered_json& arguments) {
  auto settle = [](bridge::CallOutcome& outcome) -> std::optional<bridge::ToolResult> {
    if (auto* value = std::get_if<nlohmann::ordered_json>(&outcome)) return bridge::ToolResult(std::move(*value));
    if (auto* error = std::get_if<bridge::ToolError>(&outcome)) return bridge::ToolResult(std::move(*error));
    return std::nullopt;
  };
  auto outcome = bridge::call_tool(config, tool, arguments, config.client);
  if (auto done = settle(outcome)) return std::move(*done);

  // An application that is there but answers no one is waited for as long
  // as a started one would be, and never started again: the second copy
  // would only hand over to it, and every waiting call would start one.
  // When it still has not answered, the call is busy, as when it refuses.
  bool started = false;
  auto deadline = std::chrono::steady_clock::now() + config.start_wait;
  if (std::holds_alternative<bridge::Unanswered>(outcome)) kLog("the app did not answer; trying again");
  for (;;) {
    if (!started && std::holds_alternative<bridge::NotRunning>(outcome)) {
      if (auto r = start_app(config); !r) {
        kLog("{}", r.error().message);
        return unavailable();
      }
      started = true;
      deadline = std::chrono::steady_clock::now() + config.start_wait;
    }
    std::this_thread::sleep_for(kRetryPause);
    outcome = bridge::call_tool(config, tool, arguments, config.client);
    if (auto done = settle(outcome)) return std::move(*done);
    if (std::chrono::steady_clock::now() >= deadline)
      return std::holds_alternative<bridge::Unanswered>(outcome) ? busy() : unavailable();
  }
}

}  // namespace mcp::host
