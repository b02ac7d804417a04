// SPDX-License-Identifier: MIT
// Child processes started from an argument list (never a shell string).
// The child gets its three standard streams, and the descriptors it is
// explicitly handed, and nothing else: every other descriptor of this
// process is closed in the child, whichever library opened it and whether
// or not it set close-on-exec. Signals start at their
// defaults and unblocked in the child, whatever this process ignores.
//
// Call order: spawn, then read or write the pipes, then one of the waits.
// A Child destroyed before it was waited for is killed and reaped, so no
// zombie outlives its owner; hand the Child on (it is move-only) to keep the
// process running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace util {

enum class Stdio { inherit, pipe, null };

struct SpawnOptions {
  // The child's whole environment as "NAME=value" entries; none inherits
  // this process's environment as it is at the call (inherited_environment).
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // Make the child the leader of a new session (setsid): no controlling
  // terminal, and a process group of its own.
  bool new_session = false;
  // Make the child the leader of a new process group in this session, so
  // that it and everything it starts can be signalled together.
  bool new_process_group = false;
  // Descriptors of this process handed to the child as 3, 4, ... in this
  // order (the child shares their open files, and so their locks).
  std::vector<int> pass_fds;
  // Linux: the signal the child gets once this process has ended, however
  // it ends (a crash, SIGKILL); 0 for none. The child is started from a
  // thread that lasts as long as the process, so the end of the thread that
  // called spawn sends nothing. The signal is not sent to the child's own
  // children. Elsewhere the option is ignored.
  int parent_death_signal = 0;
  // The child's scheduling priority (nice value), set before it runs the
  // program; 0 keeps this process's. Raising it is all an unprivileged
  // process can do, and a refusal leaves the child as it was.
  int nice = 0;
};

struct ExitStatus {
  int code = 0;    // the exit status, when the process exited
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
};

// Variables that this process set for some of its children only (the web
// view's heap settings): every child that inherits this process's
// environment gets each of them as the user had it instead, and none where
// the user had none. Set once at start-up, before any other thread exists.
using UserValues = std::vector<std::pair<std::string, std::optional<std::string>>>;
void keep_user_values(UserValues values);

// This process's environment as a child inherits it, as "NAME=value"
// entries: the user's own values of the variables kept above.
std::vector<std::string> inherited_environment();

class Child {
 public:
  // argv[0] names the program: a path, or a bare name looked up in this
  // process's PATH. Fails (code process) with the system's text when the
  // program cannot be started.
  static Result<Child> spawn(std::span<const std::string> argv, const SpawnOptions& options = {});

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for; empty for other streams. Take
  // them with std::move to hand them to a reader thread.
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }

  // Waits for the end and reaps the process.
  Result<ExitStatus> wait();
  // Waits at most `timeout`; none while the process still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Whether the process has ended, without reaping it: its id stays
  // reserved, so a signal sent afterwards cannot reach a stranger.
  Result<bool> has_exited() const;
  // Waits at most `timeout` for the end, without reaping; true once ended.
  Result<bool> wait_exited_for(std::chrono::milliseconds timeout) const;
  // Sends a signal; fails once the process has been reaped.
  Result<void> send_signal(int signal);
  // Sends a signal to the process group the child leads (started with
  // new_session or new_process_group); fails once the child has been
  // reaped, since its group id could then be another's.
  Result<void> signal_group(int signal);

 private:
  Child() = default;
  void release_process();

  pid_t pid_ = -1;
  bool reaped_ = true;
  UniqueFd pidfd_;  // Linux: race-free waits and signals
  UniqueFd in_, out_, err_;
};

struct CapturedOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the deadline
};

// Reads a child's pipe to its end (or its first read error) in blocks of
// 4,096 bytes, keeping only the last `keep` bytes, so that a chatty child
// never blocks on a full pipe and never fills the memory. Closes the pipe.
// The kept bytes as text, invalid UTF-8 replaced by U+FFFD.
inline constexpr std::size_t kPipeTailBytes = 16384;
std::string read_fd_to_string(UniqueFd fd, std::size_t keep = kPipeTailBytes);

// "exit status: 1", or "signal: 9 (SIGKILL)" for a process ended by a signal.
std::string describe_exit(const ExitStatus& status);

// Runs a program to its end with both outputs captured (each kept up to
// max_bytes, the rest read and dropped) and standard input from /dev/null
// unless the options say otherwise. At the deadline the process is killed;
// when it leads a process group of its own (new_session,
// new_process_group), the whole group is, which also ends whatever it
// started that still holds its output open.
Result<CapturedOutput> run_captured(std::span<const std::string> argv, SpawnOptions options,
                                    std::chrono::milliseconds timeout, std::size_t max_bytes = 1u << 20);

// The reading and waiting of run_captured, for a child spawned with both
// outputs piped; `leads_group`: it leads a process group of its own.
// `before_reap` runs once the child has ended (or was killed at the
// deadline), right before it is reaped; an early failure returns without it
// and leaves the child to its destructor.
Result<CapturedOutput> capture_output(Child& child, bool leads_group, std::chrono::milliseconds timeout,
                                      std::size_t max_bytes, const std::function<void()>& before_reap = nullptr);

// Ends every child process of this one and reaps it, for a process about to
// replace itself with exec (the new program never waits for children it did
// not start, so they would stay zombies for its whole life) or to end
// without its usual exit (they would go on as orphans). Each child gets
// SIGTERM and SIGCONT (its whole process group when it leads one of its
// own), then
// SIGKILL once `grace` has passed; returns when none is left, or after twice
// `grace` at most. A thread still waiting for one of them may reap it first;
// either way it is reaped. Linux only; elsewhere nothing happens.
void end_child_processes(std::chrono::milliseconds grace);

// Marks every descriptor of this process from `first` up close-on-exec, for
// a process about to replace itself with exec: libraries keep files open
// without the flag (the web engine its random source and, where it watches
// the memory, /proc and cgroup files), and each new run would inherit one
// more set that nothing uses. The descriptors stay open here, so a failed
// exec changes nothing. Linux only; elsewhere nothing happens.
void close_on_exec_from(int first);

// Closes every descriptor of the process from `first` on, whatever another
// thread does with them. Linux only; elsewhere nothing happens.
void close_from(int first);

}  // namespace util
