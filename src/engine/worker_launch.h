// SPDX-License-Identifier: MIT
// Starting the separation worker for a prepared job: the only place a
// separation worker is started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/job_prep.h"
#include "lib/state.h"
#include "platform/environment.h"
#include "util/drive_bound.h"
#include "util/error.h"
#include "util/tasks.h"

namespace engine {

inline constexpr std::string_view kStartLeft =
    "No se inició la separación: la unidad de su carpeta dejó de responder mientras se preparaba.";

// The worker's scratch folder, which the launch makes in the job folder:
// what the worker puts there is the run's own, and goes with it.
inline constexpr const char* kWorkDirVariable = "TRAKO_WORK_DIR";
// The descriptor of the job folder's record, which the worker inherits and
// lists what it makes in (see job_lock.h); unset when the folder has none.
inline constexpr const char* kRecordVariable = "TRAKO_JOB_RECORD";
// The record's descriptor in the worker: the first one handed over.
inline constexpr int kRecordFd = 3;

struct WorkerCommand {
  // <python> -X utf8 <separate.py> --input --out --profile --model --format
  // --device --shifts, each option followed by its value.
  std::vector<std::string> argv;
  // `base` plus the downloaded engine's variables, with TRAKO_FFMPEG set to
  // the FFmpeg found for the job, or removed when none is found, and
  // TRAKO_WORK_DIR set to the job's scratch folder, or removed when it has
  // none, and TRAKO_JOB_RECORD set when the worker is handed the record.
  std::vector<std::string> env;
};

WorkerCommand worker_command(const lib::AppState& state, const PreparedJob& job, const platform::Environment& base,
                             bool with_record = false);

// Starts the worker in the application's environment, records its process
// id and the job as running with its folder, and hands the process to the
// output reader, a task of `tasks` that ends with the job. Returns the job
// folder's path; failures carry the Spanish text for the user: the busy
// refusal when a worker runs, "No se pudo lanzar worker: <error>". A start
// whose request has answered without it (`waiter` gone: the job folder's
// drive stopped answering) starts no worker, and leaves the folder as
// prepared (kStartLeft); once the worker is started, the request waits.
util::Result<std::string> launch_worker(const lib::ManagedState& app, const lib::AppState& state, PreparedJob job,
                                        std::string_view job_id,
                                        util::TaskRunner& tasks = util::TaskRunner::process(),
                                        util::DriveWaiter* waiter = nullptr);

}  // namespace engine
