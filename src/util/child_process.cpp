// SPDX-License-Identifier: MIT
#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "util/atomic_file.h"
#include "util/text.h"

extern char** environ;

namespace util {
namespace {

using Clock = std::chrono::steady_clock;

UserValues& user_values() {
  static UserValues values;
  return values;
}

Error process_error(std::string_view what, int errnum) {
  return Error{ErrorCode::process, fmt::format("{}: {}", what, system_error_text(errnum))};
}

ExitStatus decode_status(int st) {
  if (WIFSIGNALED(st)) return ExitStatus{-1, WTERMSIG(st)};
  return ExitStatus{WEXITSTATUS(st), 0};
}

int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

bool make_pipe(int p[2]) {
#ifdef __APPLE__
  if (::pipe(p) != 0) return false;
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return ::pipe2(p, O_CLOEXEC) == 0;
#endif
}

// The child's end of one standard stream: moved above 2 so that the dup2
// onto the stream's number always clears close-on-exec.
Result<UniqueFd> lifted(int fd) {
  if (fd > STDERR_FILENO) return UniqueFd(fd);
  const int up = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int e = errno;
  ::close(fd);
  if (up < 0) return process_error("dup", e);
  return UniqueFd(up);
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

#ifdef __linux__
// One thread that lasts as long as the process and runs the jobs handed to
// it, one at a time, while the caller waits. A parent-death signal is sent
// when the thread that forked the child ends, not the process: children
// meant to die with the process are forked here. The thread blocks every
// signal, so none reaches a handler of this process in a forked child
// before the child has reset them.
class LastingThread {
 public:
  // Never destroyed: the thread may still wait here while the process exits.
  static LastingThread& instance() {
    static LastingThread* const thread = new LastingThread;
    return *thread;
  }

  // `job` must not throw.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    Job j{&job};
    queue_.push_back(&j);
    wake_.notify_all();
    wake_.wait(lock, [&j] { return j.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  LastingThread() {
    std::thread([this] {
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [this] { return !queue_.empty(); });
        Job* job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        (*job->fn)();
        lock.lock();
        job->done = true;
        wake_.notify_all();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
};

// Everything a forked child needs, made before the fork: between fork and
// exec the child of a threaded process may only make system calls.
struct ForkPlan {
  std::vector<std::string> programs;  // the paths to try, in order
  std::vector<const char*> program_ptrs;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::array<int, 3> stdio{-1, -1, -1};  // -1: inherited
  std::vector<int> passed;                // to 3, 4, ...
  int first_closed = 0;
  int report = -1;  // writes the errno of a failed start; closed by exec
  int max_fd = 0;   // without close_range
  const char* cwd = nullptr;
  bool new_session = false;
  bool new_process_group = false;
  int death_signal = 0;
  int nice = 0;
  pid_t parent = 0;
};

// The paths execvp would try for argv[0], searching this process's PATH as
// posix_spawnp does.
std::vector<std::string> program_paths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    out.push_back(fmt::format("{}/{}", dir.empty() ? "." : dir, program));
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// Closes first to last, or first to the highest descriptor when last is -1.
void close_from(const ForkPlan& p, int first, int last) {
  if (last >= 0 && first > last) return;
  const unsigned top = last < 0 ? ~0u : static_cast<unsigned>(last);
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), top, 0u) == 0) return;
  for (int fd = first; fd <= (last < 0 ? p.max_fd : last); ++fd) ::close(fd);
}

[[noreturn]] void fail_start(const ForkPlan& p, int errnum) {
  (void)!::write(p.report, &errnum, sizeof errnum);
  ::_exit(127);
}

[[noreturn]] void exec_child(const ForkPlan& p) {
  const auto fail = [&p](int errnum) { fail_start(p, errnum); };
  if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) fail(errno);
  // This process ended before the signal was set: nothing would send it.
  if (::getppid() != p.parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);  // the C library's own ones refuse
  if (p.new_session && ::setsid() < 0) fail(errno);
  if (p.new_process_group && !p.new_session && ::setpgid(0, 0) != 0) fail(errno);
  for (int i = 0; i < 3; ++i)
    if (p.stdio[i] >= 0 && ::dup2(p.stdio[i], i) < 0) fail(errno);
  for (std::size_t i = 0; i < p.passed.size(); ++i)
    if (::dup2(p.passed[i], STDERR_FILENO + 1 + static_cast<int>(i)) < 0) fail(errno);
  close_from(p, p.first_closed, p.report - 1);
  close_from(p, p.report + 1, -1);
  if (p.cwd && ::chdir(p.cwd) != 0) fail(errno);
  if (p.nice != 0) (void)::setpriority(PRIO_PROCESS, 0, p.nice);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int errnum = ENOENT;
  for (const char* program : p.program_ptrs) {
    ::execve(program, p.argv, p.envp);
    if (errno == EACCES) errnum = EACCES;
    else if (errno != ENOENT && errno != ENOTDIR) {
      errnum = errno;
      break;
    }
  }
  fail_start(p, errnum);
}

// posix_spawn cannot set a parent-death signal nor a nice value: the child is forked on the
// lasting thread and set up by hand, as posix_spawn would set it up.
Result<pid_t> fork_child(std::span<const std::string> argv, const SpawnOptions& options,
                         const std::array<UniqueFd, 3>& child_end, const std::vector<UniqueFd>& passed,
                         int first_closed, char* const* args, char* const* env) {
  ForkPlan plan;
  plan.programs = program_paths(argv[0]);
  for (const auto& program : plan.programs) plan.program_ptrs.push_back(program.c_str());
  plan.argv = args;
  plan.envp = env;
  for (int i = 0; i < 3; ++i) plan.stdio[i] = child_end[i].get();
  for (const auto& fd : passed) plan.passed.push_back(fd.get());
  plan.first_closed = first_closed;
  plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  plan.new_session = options.new_session;
  plan.new_process_group = options.new_process_group;
  plan.death_signal = options.parent_death_signal;
  plan.nice = options.nice;
  plan.parent = ::getpid();
  rlimit files{};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, rlim_t{1} << 20))
                    : 1 << 16;
  // The child reports a failed start on a pipe that its exec closes; the
  // writing end lies above every descriptor the child is handed.
  int report[2];
  if (!make_pipe(report)) return process_error("pipe", errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(::fcntl(report[1], F_DUPFD_CLOEXEC, first_closed));
  const int dup_errno = errno;
  ::close(report[1]);
  if (!report_write) return process_error("dup", dup_errno);
  plan.report = report_write.get();

  pid_t pid = -1;
  int fork_errno = 0;
  LastingThread::instance().run([&plan, &pid, &fork_errno] {
    pid = ::fork();
    if (pid == 0) exec_child(plan);
    if (pid < 0) fork_errno = errno;
  });
  if (pid < 0) return process_error(fmt::format("spawn {}", argv[0]), fork_errno);
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // exec closed the pipe
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return process_error(fmt::format("spawn {}", argv[0]), child_errno);
}
#endif

void read_some(UniqueFd& fd, std::string& into, std::size_t max_bytes) {
  char buf[8192];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    fd.reset();
    return;
  }
  const std::size_t room = max_bytes > into.size() ? max_bytes - into.size() : 0;
  into.append(buf, std::min(room, static_cast<std::size_t>(n)));
}

}  // namespace

void keep_user_values(UserValues values) { user_values() = std::move(values); }

std::vector<std::string> inherited_environment() {
  const UserValues& kept = user_values();
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::none_of(kept.begin(), kept.end(), [&](const auto& v) { return v.first == name; }))
      out.emplace_back(entry);
  }
  for (const auto& [name, value] : kept)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

Result<Child> Child::spawn(std::span<const std::string> argv, const SpawnOptions& options) {
  if (argv.empty()) return Error{ErrorCode::process, "spawn: empty argument list"};
  SpawnSetup setup;

  // The parent's and the child's ends of each standard stream asked for.
  std::array<UniqueFd, 3> parent_end, child_end;
  const std::array<Stdio, 3> modes = {options.in, options.out, options.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::inherit) continue;
    int child_fd = -1;
    if (modes[i] == Stdio::null) {
      child_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (child_fd < 0) return process_error("open /dev/null", errno);
    } else {
      int p[2];
      if (!make_pipe(p)) return process_error("pipe", errno);
      // Standard input: the child reads p[0]; the outputs: the child writes p[1].
      parent_end[i].reset(i == 0 ? p[1] : p[0]);
      child_fd = i == 0 ? p[0] : p[1];
    }
    auto up = lifted(child_fd);
    if (!up) return up.error();
    child_end[i] = std::move(*up);
    posix_spawn_file_actions_adddup2(&setup.actions, child_end[i].get(), i);
  }
  // Handed-on descriptors are first copied above their targets, so that no
  // dup2 onto 3, 4, ... overwrites one still to be copied.
  const int first_closed = STDERR_FILENO + 1 + static_cast<int>(options.pass_fds.size());
  std::vector<UniqueFd> passed;
  for (const int fd : options.pass_fds) {
    const int up = ::fcntl(fd, F_DUPFD_CLOEXEC, first_closed);
    if (up < 0) return process_error("dup", errno);
    passed.emplace_back(up);
  }
  for (std::size_t i = 0; i < passed.size(); ++i)
    posix_spawn_file_actions_adddup2(&setup.actions, passed[i].get(), STDERR_FILENO + 1 + static_cast<int>(i));
#ifdef __APPLE__
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_addinherit_np(&setup.actions, i);
#else
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed);
#endif
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  if (options.new_process_group && !options.new_session) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);  // a group named after the child
  }
  posix_spawnattr_setflags(&setup.attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&all, s);  // refuses the C library's own signals
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::optional<std::vector<std::string>> inherited;
  if (!options.env && !user_values().empty()) inherited = inherited_environment();
  const auto& entries = options.env ? options.env : inherited;
  std::vector<char*> envp;
  if (entries) {
    for (const auto& e : *entries) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = entries ? envp.data() : environ;

  pid_t pid = -1;
#ifdef __linux__
  if (options.parent_death_signal != 0 || options.nice != 0) {
    auto forked = fork_child(argv, options, child_end, passed, first_closed, args.data(), env);
    if (!forked) return forked.error();
    pid = *forked;
  }
#endif
  if (pid < 0) {
    const bool search = argv[0].find('/') == std::string::npos;
    const int rc = search ? posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env)
                          : posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), env);
    if (rc != 0) return process_error(fmt::format("spawn {}", argv[0]), rc);
    // Without the forked start (not Linux), the child is lowered once started.
    if (options.nice != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), options.nice);
  }

  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.pidfd_.reset(open_pidfd(pid));
  child.in_ = std::move(parent_end[0]);
  child.out_ = std::move(parent_end[1]);
  child.err_ = std::move(parent_end[2]);
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release_process();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, true);
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { release_process(); }

void Child::release_process() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !reaped_) {
    (void)send_signal(SIGKILL);
    (void)wait();
  }
  pidfd_.reset();
}

Result<ExitStatus> Child::wait() {
  if (reaped_) return Error{ErrorCode::process, "wait: process already reaped"};
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return process_error("wait", errno);
  }
  reaped_ = true;
  return decode_status(st);
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (reaped_) return Error{ErrorCode::process, "wait: process already reaped"};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r < 0 && errno != EINTR) return process_error("wait", errno);
    if (r == pid_) {
      reaped_ = true;
      return std::optional<ExitStatus>(decode_status(st));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_) {
      // The pidfd turns readable when the process ends.
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000 * 60)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

Result<bool> Child::has_exited() const {
  if (reaped_) return true;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return process_error("wait", errno);
  }
  return info.si_pid != 0;
}

Result<bool> Child::wait_exited_for(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto ended = has_exited();
    if (!ended || *ended) return ended;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_) {
      // Readable once the process has ended; polling it reaps nothing.
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000 * 60)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

Result<void> Child::send_signal(int signal) {
  if (reaped_) return Error{ErrorCode::process, "signal: process already reaped"};
#if defined(__linux__) && defined(SYS_pidfd_send_signal)
  if (pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0) return process_error("signal", errno);
    return {};
  }
#endif
  if (::kill(pid_, signal) != 0) return process_error("signal", errno);
  return {};
}

Result<void> Child::signal_group(int signal) {
  if (reaped_) return Error{ErrorCode::process, "signal: process already reaped"};
  if (::kill(-pid_, signal) != 0) return process_error("signal", errno);
  return {};
}

std::string read_fd_to_string(UniqueFd fd, std::size_t keep) {
  // A ring of `keep` bytes; once full, `oldest` marks where the text begins.
  std::string ring;
  ring.reserve(keep);
  std::size_t oldest = 0;
  char buf[4096];
  while (fd) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && keep > 0; ++i) {
      if (ring.size() < keep) {
        ring.push_back(buf[i]);
      } else {
        ring[oldest] = buf[i];
        oldest = (oldest + 1) % keep;
      }
    }
  }
  fd.reset();
  std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(oldest), ring.end());
  return utf8_lossy(ring);
}

std::string describe_exit(const ExitStatus& status) {
  if (status.signal == 0) return fmt::format("exit status: {}", status.code);
#ifdef __GLIBC__
  if (const char* name = ::sigabbrev_np(status.signal)) return fmt::format("signal: {} (SIG{})", status.signal, name);
#endif
  return fmt::format("signal: {}", status.signal);
}

Result<CapturedOutput> run_captured(std::span<const std::string> argv, SpawnOptions options,
                                    std::chrono::milliseconds timeout, std::size_t max_bytes) {
  if (options.in == Stdio::inherit) options.in = Stdio::null;
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  auto spawned = Child::spawn(argv, options);
  if (!spawned) return spawned.error();
  return capture_output(*spawned, options.new_session || options.new_process_group, timeout, max_bytes);
}

Result<CapturedOutput> capture_output(Child& child, bool leads_group, std::chrono::milliseconds timeout,
                                      std::size_t max_bytes, const std::function<void()>& before_reap) {
  const auto deadline = Clock::now() + timeout;
  CapturedOutput result;

  UniqueFd& out = child.stdout_pipe();
  UniqueFd& err = child.stderr_pipe();
  while (out || err) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000 * 60)));
    if (n < 0 && errno != EINTR) return process_error("poll", errno);
    if (n <= 0) continue;
    if (fds[0].revents) read_some(out, result.out, max_bytes);
    if (fds[1].revents) read_some(err, result.err, max_bytes);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Not reaped yet: until it is, the child's id (and its group's) is ours.
  auto ended = child.wait_exited_for(std::max(left, std::chrono::milliseconds(0)));
  if (!ended) return ended.error();
  result.timed_out = !*ended;
  // Pipes still open at the deadline mean something the child started holds
  // them. Killing only the child would leave that running; its group goes
  // with it when it leads one.
  if (leads_group && (result.timed_out || out || err)) (void)child.signal_group(SIGKILL);
  else if (result.timed_out) (void)child.send_signal(SIGKILL);
  if (before_reap) before_reap();
  auto reaped = child.wait();
  if (!reaped) return reaped.error();
  result.status = *reaped;
  return result;
}

namespace {

// This process's children, ended or not, from /proc: the fourth field of
// "<pid> (<name>) <state> <ppid> ...", after the last ")" since the name may
// hold spaces and parentheses.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
#ifdef __linux__
  const pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto stat = read_file(it->path() / "stat", 4096);
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == self) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
#endif
  return out;
}

// The child alone, or the whole process group it leads when it made one of
// its own (whatever it started goes with it).
void signal_child(pid_t pid, int signal) {
  const pid_t group = ::getpgid(pid);
  if (group == pid && group != ::getpgrp()) ::kill(-group, signal);
  else ::kill(pid, signal);
}

}  // namespace

void end_child_processes(std::chrono::milliseconds grace) {
  const auto start = Clock::now();
  std::set<pid_t> terminated, killed;
  for (;;) {
    std::vector<pid_t> running;
    for (pid_t pid : own_children()) {
      int st = 0;
      // Reaped here, or already by whoever else waits for it (ECHILD).
      if (::waitpid(pid, &st, WNOHANG) == 0) running.push_back(pid);
    }
    const auto spent = Clock::now() - start;
    if (running.empty() || spent >= 2 * grace) return;
    for (pid_t pid : running) {
      if (spent >= grace) {
        if (killed.insert(pid).second) signal_child(pid, SIGKILL);
      } else if (terminated.insert(pid).second) {
        signal_child(pid, SIGTERM);
        // A stopped child (a paused waveform decode) acts on it only once it
        // goes on.
        signal_child(pid, SIGCONT);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

#ifdef __linux__
namespace {

// The open descriptors from `first` on, as /proc lists them.
std::vector<int> open_descriptors_from(int first) {
  std::vector<int> fds;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      if (const int fd = std::stoi(name); fd >= first) fds.push_back(fd);
  }
  return fds;
}

}  // namespace
#endif

void close_on_exec_from(int first) {
#ifdef __linux__
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: each open descriptor in turn.
  for (const int fd : open_descriptors_from(first))
    if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
#else
  (void)first;
#endif
}

void close_from(int first) {
#ifdef __linux__
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0) == 0) return;
  // Kernels before 5.9 lack the call: each open descriptor in turn.
  for (const int fd : open_descriptors_from(first)) ::close(fd);
#else
  (void)first;
#endif
}

}  // namespace util
