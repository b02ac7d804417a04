// SPDX-License-Identifier: MIT
#include "mcp/host/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "lib/instance_lock.h"
#include "lib/setup.h"
#include "lib/start_report.h"
#include "mcp/bridge/client.h"
#include "mcp/bridge/protocol.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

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

// What the report pipe of a start carries, one message per write (smaller
// than a pipe's atomic size): the program's process id from the first
// child, or an errno from either child.
struct Report {
  enum Kind : int { pid, error } kind;
  int value;
};

void report(int fd, Report::Kind kind, int value) {
  const Report r{kind, value};
  (void)!::write(fd, &r, sizeof r);
}

// A descriptor that follows process `pid` (readable once it has ended), or
// none where the system has none.
util::UniqueFd follow_process(pid_t pid) {
#ifdef SYS_pidfd_open
  return util::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return {};
#endif
}

// The descriptor the started program finds its start report on.
constexpr int kStartReportFd = 4;

// A copy of `fd` at 10 or above, close-on-exec, and `fd` closed: the child
// can then put it at a low number without overwriting another it needs.
int moved_high(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (high >= 0) ::close(fd);
  return high;
}

// What a detached start gives back: the program's process, followed, and
// our end of the socket it reports its start on (none when it has none).
struct Spawned {
  util::UniqueFd process;
  util::UniqueFd report;
};

// Runs `argv` detached: a first child makes a new session and forks the
// program's process, then exits, so the program belongs to no terminal or
// process group of ours and is reaped by the system, never by us. Fails when
// the program cannot be executed; answers the program's process, followed.
// The first child waits to exit until the process is followed: until then
// nobody can reap the program's process, so its id names no other process.
// With `start_report`, the program gets the other end of a socket as
// descriptor kStartReportFd, named in its environment.
util::Result<Spawned> spawn_detached(const std::vector<std::string>& args, bool start_report) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Made before the fork: the child may only make system calls.
  const std::string report_entry = fmt::format("{}={}", lib::kStartReportVariable, kStartReportFd);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(lib::kStartReportVariable) + "=")) envp.push_back(*e);
  if (start_report) envp.push_back(const_cast<char*>(report_entry.c_str()));
  envp.push_back(nullptr);

  auto failed = [](int err) { return util::Error{util::ErrorCode::process, "start: " + util::system_error_text(err)}; };
  util::UniqueFd ours, theirs;
  if (start_report) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failed(errno);
    ours = util::UniqueFd(pair[0]);
    theirs = util::UniqueFd(moved_high(pair[1]));
    if (!theirs) return failed(errno);
  }
  int report_pipe[2], go_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return failed(errno);
  report_pipe[1] = moved_high(report_pipe[1]);
  if (report_pipe[1] < 0) {
    const int err = errno;
    ::close(report_pipe[0]);
    return failed(err);
  }
  if (::pipe2(go_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(report_pipe[0]);
    ::close(report_pipe[1]);
    return failed(err);
  }
  const pid_t first = ::fork();
  if (first < 0) {
    const int err = errno;
    for (int fd : {report_pipe[0], report_pipe[1], go_pipe[0], go_pipe[1]}) ::close(fd);
    return failed(err);
  }
  if (first == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report_pipe[0]);
    ::close(go_pipe[1]);
    ::setsid();
    const pid_t second = ::fork();
    if (second < 0) {
      report(report_pipe[1], Report::error, errno);
      ::_exit(127);
    }
    if (second > 0) {
      report(report_pipe[1], Report::pid, second);
      char byte;
      while (::read(go_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // The report pipe is close-on-exec: keep it open across the closing.
    ::dup2(report_pipe[1], 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    // The start report's socket stays open across the exec (dup2 clears
    // close-on-exec).
    if (theirs) ::dup2(theirs.get(), kStartReportFd);
    close_from(theirs ? kStartReportFd + 1 : 4);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    report(3, Report::error, errno);
    ::_exit(127);
  }
  theirs.reset();
  ::close(report_pipe[1]);
  ::close(go_pipe[0]);
  util::UniqueFd go(go_pipe[1]);
  util::UniqueFd followed;
  int child_errno = 0;
  for (;;) {
    Report r{};
    const ssize_t n = ::read(report_pipe[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == Report::pid) {
      followed = follow_process(r.value);
      go.reset();  // the first child may end now
    } else {
      child_errno = r.value;
    }
  }
  ::close(report_pipe[0]);
  go.reset();
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (child_errno != 0) return failed(child_errno);
  return Spawned{std::move(followed), std::move(ours)};
}

// The data folder as the MCP processes share it while no application
// answers: an flock on the folder itself, which the application never takes.
// A process looks whether an application holds the folder under a shared
// hold, so any number look at once and none is kept from seeing it; one that
// finds the folder free takes the hold alone to start the application, and
// keeps it while the start is waited for. Assistants call from several MCP
// processes at once: exactly one of them starts the application, and none
// looks (a look holds the application's lock for an instant) while the
// started copy takes its lock.
class StartTurn {
 public:
  enum class Look {
    held,      // an application holds the folder
    starting,  // another process starts one, or is about to
    ours,      // nobody holds it: the start is this process's
  };

  // A folder that cannot be locked at all is looked at without the hold
  // (then every process starts as it must).
  Look look(const std::filesystem::path& data_dir) {
    folder_.reset();
    const auto probe = [&] {
      return lib::InstanceLock::probe(data_dir) == lib::InstanceLock::Probe::held ? Look::held : Look::ours;
    };
    std::error_code ec;
    std::filesystem::create_directories(data_dir.parent_path(), ec);
    // As the application makes it: the folder holds the bridge's token.
    if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) return probe();
    util::UniqueFd folder(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder) return probe();
    if (const int err = lib::try_flock(folder.get(), LOCK_SH); err != 0)
      return err == EWOULDBLOCK ? Look::starting : probe();
    if (probe() == Look::held) return Look::held;
    // flock gives the shared hold up before it takes the hold alone, so
    // another process may have started the application in between: it is
    // looked for again.
    if (const int err = lib::try_flock(folder.get(), LOCK_EX); err != 0)
      return err == EWOULDBLOCK ? Look::starting : probe();
    if (probe() == Look::held) return Look::held;
    folder_ = std::move(folder);
    return Look::ours;
  }

 private:
  util::UniqueFd folder_;
};

bool settled(const bridge::CallOutcome& outcome) { return !std::holds_alternative<bridge::NotRunning>(outcome); }

bridge::ToolResult result_of(bridge::CallOutcome&& outcome) {
  if (auto* value = std::get_if<nlohmann::ordered_json>(&outcome)) return bridge::ToolResult(std::move(*value));
  return bridge::ToolResult(std::move(std::get<bridge::ToolError>(outcome)));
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

bool StartedApp::ended() const {
  if (!process_) return false;
  pollfd p{process_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

std::optional<std::string> StartedApp::cannot_serve() {
  char buf[1024];
  while (report_) {
    const ssize_t n = ::recv(report_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n > 0 && said_.size() + static_cast<std::size_t>(n) <= lib::kMaxStartReportBytes) {
      said_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Its end closed: the whole report is in (nothing: the bridge is up).
    report_.reset();
    // The run's own sentence, when it is one to pass on.
    const bool plain = std::none_of(said_.begin(), said_.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (!said_.empty() && plain && util::is_valid_utf8(said_)) return said_;
  }
  return std::nullopt;
}

std::optional<std::string> data_folder_refusal(const std::filesystem::path& data_dir) {
  auto refusal = [&](int err) { return lib::data_folder_problem_for_assistant(err, data_dir); };
  std::error_code ec;
  std::filesystem::create_directories(data_dir.parent_path(), ec);
  if (ec) return refusal(ec.value());
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) return refusal(errno);
  // An unnamed file where the system has them, which nothing can leave
  // behind; else a named one, removed at once.
  util::UniqueFd file;
#ifdef O_TMPFILE
  file = util::UniqueFd(::open(data_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!file && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
#else
  {
#endif
    const auto tail = util::random_hex(8);
    if (!tail) return std::nullopt;
    const auto probe = data_dir / fmt::format(".{}.{}.probe", bridge::kBridgeFileName, *tail);
    file = util::UniqueFd(::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) ::unlink(probe.c_str());
  }
  if (!file) return refusal(errno);
  // A page, as the bridge file takes on the disk.
  const std::string page(4096, '\n');
  if (!util::write_all(file.get(), page) || !util::flush_to_disk(file.get())) return refusal(errno);
  return std::nullopt;
}

util::Result<StartedApp> start_app(const HostConfig& config) {
  std::filesystem::path exe = config.app_executable;
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return util::Error{util::ErrorCode::unavailable, "own executable: " + ec.message()};
  }
  std::vector<std::string> args;
  bool through_open = false;
#ifdef __APPLE__
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  const auto bundle = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app") {
    args = {"/usr/bin/open", "-g", "-a", bundle.string(), "--args", "--minimized"};
    through_open = true;
  }
#endif
  if (args.empty()) args = {exe.string(), "--minimized"};
  kLog("starting the app: {} --minimized", exe.string());
  // `open` ends once it has handed the start on: the application itself is
  // neither followed nor heard then.
  auto spawned = spawn_detached(args, !through_open);
  if (!spawned) return spawned.error();
  if (through_open) return StartedApp();
  return StartedApp(std::move(spawned->process), std::move(spawned->report));
}

bridge::ToolResult call_with_start(const HostConfig& config, const std::string& tool,
                                   const nlohmann::ordered_json& arguments) {
  // After a start, the file found stale before it is not tried again: a
  // silent port would hold each attempt for the greeting's deadline until
  // the started application replaces the file.
  std::string stale;
  auto attempt = [&] { return bridge::call_tool(config, tool, arguments, config.client, stale); };
  auto outcome = attempt();
  if (settled(outcome)) return result_of(std::move(outcome));

  // No application answers: where the data folder takes no file, none ever
  // will (it could not write its bridge file), and none is started.
  if (auto refusal = data_folder_refusal(config.data_dir)) {
    kLog("the data folder takes no file: {}", *refusal);
    return bridge::ToolError{"app_unavailable", std::move(*refusal)};
  }

  // No application proved itself. One that still holds the data folder is
  // quitting (or not answering yet): a copy started now would only hand its
  // start over to it and end, so it is waited for, and the application is
  // started once it has ended, by one MCP process (the start turn) only.
  // Whether the folder is held is looked at in every round, however many
  // processes look at once.
  StartTurn turn;
  std::optional<StartedApp> started;
  bool told_held = false, told_other = false, held = false;
  auto deadline = std::chrono::steady_clock::now() + config.start_wait;
  for (;;) {
    if (!started) {
      switch (turn.look(config.data_dir)) {
        case StartTurn::Look::starting:
          held = false;
          if (!told_other) {
            told_other = true;
            kLog("another assistant process sees to the app's start; waiting for it");
            deadline = std::chrono::steady_clock::now() + config.start_wait;
          }
          break;
        case StartTurn::Look::held:
          held = true;
          if (!told_held) {
            told_held = true;
            kLog("the app holds its data folder but does not answer (quitting?); waiting for it");
          }
          break;
        case StartTurn::Look::ours: {
          held = false;
          auto app = start_app(config);
          if (!app) {
            kLog("{}", app.error().message);
            return unavailable();
          }
          started = std::move(*app);
          stale = std::get<bridge::NotRunning>(outcome).token;
          deadline = std::chrono::steady_clock::now() + config.start_wait;
          break;
        }
      }
    } else if (auto cause = started->cannot_serve()) {
      // The started run could not make its bridge and says why.
      kLog("the started app cannot serve: {}", *cause);
      return bridge::ToolError{"app_unavailable", std::move(*cause)};
    } else if (started->ended()) {
      // The copy handed its start over to an application running elsewhere
      // (another data folder) or could not come up: no bridge comes of it,
      // and the call is answered now rather than at the end of the wait.
      outcome = attempt();
      if (settled(outcome)) return result_of(std::move(outcome));
      kLog("the started app ended without a bridge");
      return unavailable();
    }
    // An application that still holds its folder, and whose file names a
    // live process, but has not got to this call in all that time serves as
    // many as it can: busy, as when it says so. Without a file it is not
    // reachable at all.
    if (std::chrono::steady_clock::now() >= deadline)
      return held && !std::get<bridge::NotRunning>(outcome).token.empty() ? busy() : unavailable();
    std::this_thread::sleep_for(kRetryPause);
    outcome = attempt();
    if (settled(outcome)) return result_of(std::move(outcome));
  }
}

}  // namespace mcp::host
