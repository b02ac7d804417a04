// SPDX-License-Identifier: MIT
// Short-lived children that the application's exit must end rather than
// leave running as orphans (the worker's preflight checks): each one leads a
// process group of its own and is known here from its start until right
// before it is reaped, so a signal to its group can never reach a process
// that reused its id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "util/child_process.h"

namespace util {

// Whether the child `pid` of this process has ended; it stays unreaped, so
// its id (and its group's) stays its own. A process that is no child to
// wait for any more counts as ended.
bool has_ended(pid_t pid);

class ExitGroups {
 public:
  // run_captured, with the child leading a process group of its own that
  // stop reaches. Refused (ECANCELED) once stop has begun.
  Result<CapturedOutput> run_captured(std::span<const std::string> argv, SpawnOptions options,
                                      std::chrono::milliseconds timeout, std::size_t max_bytes = 1u << 20);

  // At exit, in two steps so that the rest of the clean-up runs meanwhile.
  // First: SIGTERM to every group; nothing new starts from then on.
  void stop();
  // Then: waits for the groups' leaders to end; a group whose leader is
  // still there `grace` after `asked` gets SIGKILL. Returns once every
  // leader has ended, or `grace + wait` after `asked` regardless.
  void finish_stop(std::chrono::steady_clock::time_point asked, std::chrono::milliseconds grace,
                   std::chrono::milliseconds wait);

 private:
  using Id = std::uint64_t;
  void ended(Id id);

  mutable std::mutex mutex_;
  std::map<Id, pid_t> running_;  // started and not yet reaped
  Id next_ = 1;
  bool stopping_ = false;
};

}  // namespace util
