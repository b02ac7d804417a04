// SPDX-License-Identifier: MIT
#include "util/process_groups.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "util/atomic_file.h"

namespace util {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool has_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // not a child to wait for any more
  }
  return info.si_pid != 0;
}

Result<CapturedOutput> ExitGroups::run_captured(std::span<const std::string> argv, SpawnOptions options,
                                                std::chrono::milliseconds timeout, std::size_t max_bytes) {
  if (options.in == Stdio::inherit) options.in = Stdio::null;
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  options.new_process_group = true;
  std::optional<Result<Child>> spawned;
  Id id = 0;
  {
    // Under the lock, so that stop sees every child that started.
    std::lock_guard lock(mutex_);
    if (stopping_)
      return Error{ErrorCode::process, "spawn: " + system_error_text(ECANCELED)};
    spawned = Child::spawn(argv, options);
    if (!*spawned) return spawned->error();
    id = next_++;
    running_.emplace(id, (*spawned)->pid());
  }
  // Forgotten before the child is reaped: on the normal road right before
  // its wait, on an early failure before its destructor reaps it.
  struct Forget {
    ExitGroups* groups;
    Id id;
    ~Forget() { groups->ended(id); }
  } forget{this, id};
  return capture_output(**spawned, true, timeout, max_bytes, [this, id] { ended(id); });
}

void ExitGroups::ended(Id id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

void ExitGroups::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (const auto& [id, pid] : running_) ::kill(-pid, SIGTERM);
}

void ExitGroups::finish_stop(Clock::time_point asked, std::chrono::milliseconds grace,
                             std::chrono::milliseconds wait) {
  // The lock is held throughout: a run whose child has ended waits for it
  // before it reaps, so every group id here is still its leader's.
  std::lock_guard lock(mutex_);
  bool killed = false;
  for (;;) {
    bool all_ended = true;
    for (const auto& [id, pid] : running_)
      if (!has_ended(pid)) all_ended = false;
    if (all_ended) return;
    const auto waited = Clock::now() - asked;
    if (waited >= grace + wait) return;
    if (!killed && waited >= grace) {
      killed = true;
      for (const auto& [id, pid] : running_)
        if (!has_ended(pid)) ::kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace util
