// SPDX-License-Identifier: MIT
// One run of the application per data folder. The session bus's name makes a
// second start hand its arguments to the first, but only on the same bus:
// without one (or on another session's bus) two runs would share account.json
// and overwrite each other's mcp-bridge.json. This lock needs no bus: an
// flock on "instance.lock" in the data folder, taken before the run writes
// anything there and held for the life of the run. The kernel gives it back
// when the process ends, however it ends; the descriptor is close-on-exec,
// so it is given back at an exec too (a restart takes it afresh) and no
// child process keeps it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "util/child_process.h"

namespace lib {

inline constexpr const char* kInstanceLockName = "instance.lock";

// flock(fd, kind) once without waiting (kind: LOCK_SH or LOCK_EX): 0, or
// the errno (EWOULDBLOCK: held elsewhere).
int try_flock(int fd, int kind);

class InstanceLock {
 public:
  // What a try found.
  enum class State {
    none,            // not tried, or given back
    held,            // this run holds the folder
    held_elsewhere,  // another run holds it: this start must touch nothing
    unavailable,     // the lock cannot be taken at all (see problem())
  };

  InstanceLock() = default;

  // Tries on "instance.lock" in `data_dir` (an existing folder), creating
  // the file (mode 0600) when it is missing; a lock held elsewhere is tried
  // again for up to `patience` (a probe holds it for an instant). Never
  // blocks beyond that: a FIFO or anything else that is not a regular file
  // under that name makes the lock unavailable.
  static InstanceLock try_take(const std::filesystem::path& data_dir,
                               std::chrono::milliseconds patience = std::chrono::milliseconds(0));

  // Whether a run holds the folder now, as another process sees it, without
  // creating anything: held, free (no lock file, or nobody holds it), or
  // unknown (the file cannot be opened or is no regular file). The probe
  // holds a shared lock for an instant: a run that starts just then finds
  // the lock held, which try_take's patience rides out.
  enum class Probe { held, free, unknown };
  static Probe probe(const std::filesystem::path& data_dir);

  State state() const { return state_; }
  bool held() const { return state_ == State::held; }
  bool held_elsewhere() const { return state_ == State::held_elsewhere; }
  // Why the lock is unavailable: the file's path and the system's text.
  const std::string& problem() const { return problem_; }

  // Whether this run holds the lock on the file that "instance.lock" in
  // `data_dir` names now: false once that file has gone (the data folder
  // removed) or been replaced, and the lock with it guards nothing.
  bool holds_file_in(const std::filesystem::path& data_dir) const;

  // Gives the lock back now (the destructor does too).
  void release();

 private:
  util::UniqueFd fd_;
  State state_ = State::none;
  std::string problem_;
};

}  // namespace lib
