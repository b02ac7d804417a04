// SPDX-License-Identifier: MIT
// The job queue's routines: every separation, whoever started it, has one
// JobRecord in AppState's queue; the assistant tools, the retry of a failed
// assistant job, the busy guard and the tray read it. Each routine takes the
// queue's lock briefly and never while holding another lock; events are
// relayed after the lock is released.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/job_types.h"
#include "lib/state.h"
#include "util/guarded.h"

namespace lib {

using SharedJobQueue = util::Guarded<JobQueue>;

inline constexpr std::string_view kBusy = "Ya hay una separación en curso.";
inline constexpr std::string_view kBusyAssistant =
    "Ya hay una separación en curso, iniciada desde el asistente de IA. Espera a que termine.";
inline constexpr std::string_view kJobFailed = "La separación falló.";
inline constexpr std::string_view kJobCancelledInApp = "La separación se canceló en la app.";

// Adds a queued record (dropping the oldest while 50 are kept), or, when the
// id is already there, only marks it as an assistant's when a requester is
// given (keeping a requester it already has).
void register_job(SharedJobQueue& queue, std::string_view id, std::optional<std::string> profile,
                  std::optional<std::string> requester);

// Applies one event to the job's record, then relays it (also when there is
// no record). Done and failed records keep their status, pct, error and
// files; later events still replace stems, sing_track and message.
void update_job_record(const ManagedState& app, SharedJobQueue& queue, std::string_view id, WorkerEvent event);

// A copy of the record, or none.
std::optional<JobRecord> find_job(SharedJobQueue& queue, std::string_view id);

// The regular files directly in the folder (links not followed), as full
// paths sorted by bytes; empty when the folder cannot be read.
std::vector<std::string> list_job_files(const std::filesystem::path& folder);

// The busy refusal for a start of `id`: the assistant variant when another
// job that an assistant asked for is queued or running.
std::string ensure_not_busy(SharedJobQueue& queue, std::string_view id);

// The "separation-progress" payload of an event; `record` adds the `ai`
// object for an assistant's job.
util::Json progress_payload(const WorkerEvent& event, std::string_view id, const std::optional<JobRecord>& record);

// What a page needs to show the job under way when it loads while one runs
// (a reload after its web process ended): the most recently added record
// that is queued or running, as {jobId, status, pct, message, input, profile,
// format, outputDir, ai, elapsedMs}, `ai` being the progress event's object
// for an assistant's job and null otherwise, `elapsedMs` the whole
// milliseconds from its registration to `now` (null when not known); null
// when no job is queued or running.
util::OrderedJson current_separation(SharedJobQueue& queue,
                                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Emits "separation-progress" for the event and refreshes the tray's
// activity item. Never changes the record.
void relay_progress(const ManagedState& app, SharedJobQueue& queue, std::string_view id, const WorkerEvent& event);

// The last 8 ASCII letters and digits of the job id, upper-cased (all of
// them when there are fewer): the short reference a user can quote.
std::string job_code(std::string_view id);

}  // namespace lib
