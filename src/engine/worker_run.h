// SPDX-License-Identifier: MIT
// One separation worker between its launch and the end of its job: what the
// launch hands to the output reader, and what the reader learns on the way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/job_lock.h"
#include "engine/memory_kills.h"
#include "lib/jobs.h"
#include "lib/state.h"
#include "util/child_process.h"
#include "util/guarded.h"
#include "util/tasks.h"

namespace engine {

// The job as its records and reports describe it.
struct RunInfo {
  std::string job_id;
  std::string folder;   // the job folder, as text
  std::string code;     // lib::job_code of the id
  std::string profile;
  std::string device;   // as requested
  // What records and reports must not reveal: the input, its file name and
  // stem, the job name, the folder's name (non-empty ones only).
  std::vector<std::string> names;
  std::chrono::steady_clock::time_point start;
  // The song, as the request named it.
  std::string input = {};
};

// The running worker, owned by its output reader. The reader reaps the
// process only after it has cleared `worker_pid`, so whoever signals the id
// found there under its lock reaches this process and never a stranger. The
// worker leads a process group of its own, which everything it starts joins;
// the group outlives the worker while any of them runs, so its id is never
// another's while the reader still signals it.
struct WorkerRun {
  RunInfo info;
  util::Child process;
  // The job folder's lock and record, which the worker shares.
  JobLock folder_lock;
  // The job folder as made for this run, held open: only for such a folder
  // does a cancel or a failure remove what the run made in it (as its
  // record lists), and the folder when nothing else is left. None for a
  // folder the run did not make.
  std::shared_ptr<util::UniqueFd> folder;
  // The run's scratch folder in it, as the record lists it; empty when none.
  std::string scratch;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  std::shared_ptr<util::Guarded<std::optional<std::uint32_t>>> worker_pid;
  std::shared_ptr<lib::SharedJobQueue> job_queue;
  // AppState's count of readers that have not ended their job yet; this
  // reader's share is given back once its job has ended.
  std::shared_ptr<std::atomic<int>> readers;
  // The application handle lives for the process (a test keeps its own
  // until `tasks` is idle).
  const lib::ManagedState* app;
  util::TaskRunner* tasks;
  // The count of processes the system killed for want of memory, read as
  // the worker started: a worker ended by SIGKILL while it rose was one.
  std::optional<MemoryKills> memory_kills = std::nullopt;
};

// What the reader collects from the worker's lines for the job's history.
struct RunFacts {
  std::optional<std::string> device_used;  // from the "done" line
  std::optional<std::string> device_name;
  std::optional<bool> device_fallback;
  std::optional<std::uint32_t> stem_count;
  std::optional<std::string> error_code;   // the last `code`, cleaned, at most 64 characters
  std::optional<std::string> last_error;   // the last non-empty `error`
  // Whether that error is the application's own sentence (a folder the
  // worker could not write to), not the worker's words.
  bool last_error_own = false;
  // Each new stage and the milliseconds from the start when it began.
  std::vector<std::pair<std::string, std::uint64_t>> stage_timings;
  std::uint64_t duration_ms = 0;
  // The errno of the job folder's drive, once the reader found it gone.
  int drive_gone = 0;
};

}  // namespace engine
