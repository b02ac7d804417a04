// SPDX-License-Identifier: MIT
// The records of the separation job road: the request that starts a job, the
// job's record in the job queue, and one parsed line of the worker's output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_read.h"

namespace lib {

// The argument of start_separation. Absent members stay none; the job
// preparation fills the defaults (fill_job_defaults).
struct SeparateRequest {
  std::string input = {};
  std::optional<std::string> output_dir = {};  // "outputDir"
  std::optional<std::string> model = {};
  std::optional<std::string> format = {};
  std::optional<std::string> device = {};
  std::optional<std::uint32_t> shifts = {};
  std::optional<std::string> profile = {};
};

// An object (exact keys, others ignored, "input" required, a text given as
// null counts as absent) or an array of exactly seven values in the order
// input, outputDir, model, format, device, shifts, profile. `shifts` is a
// non-negative integer that fits 32 bits. Errors are invalid_input.
util::Result<SeparateRequest> read_separate_request(const util::OrderedJson& value);
util::Result<SeparateRequest> read_separate_request(const util::Json& value);

inline constexpr std::string_view kDefaultModel = "htdemucs";
inline constexpr std::string_view kDefaultFormat = "wav";
inline constexpr std::string_view kDefaultDevice = "auto";
inline constexpr std::string_view kDefaultProfile = "fast";

// A request's settings with the defaults filled in.
struct JobSettings {
  std::string model;
  std::string format;
  std::string device;
  std::string profile;
  std::uint32_t shifts;  // the request's when above 1, else 1
};
JobSettings fill_job_defaults(const SeparateRequest& request);

enum class JobStatus { queued, running, done, failed };
std::string_view job_status_text(JobStatus status);

struct JobRecord {
  std::string id = {};
  std::vector<std::string> files = {};           // regular files in the job folder, sorted; set at the end
  std::optional<std::string> profile = {};       // as asked, none when the request had none
  std::optional<std::string> message = {};       // the last message of any event
  std::optional<std::string> error = {};
  std::optional<std::string> output_dir = {};    // set when the worker is launched
  std::optional<std::string> sing_track = {};
  std::optional<std::string> requester = {};     // the assistant's label; none for the interface's jobs
  std::optional<SeparateRequest> request = {};   // kept so that a failed assistant job can be retried
  std::optional<std::string> retry_of = {};
  std::optional<std::uint32_t> pct = {};         // never decreases; at most 99 until done
  std::optional<util::Json> stems = {};
  // When the start registered it, as the page that starts a job starts its
  // clock; none for a record made otherwise.
  std::optional<std::chrono::steady_clock::time_point> registered_at = {};
  bool ai = false;
  JobStatus status = JobStatus::queued;
};

// Oldest first; never more than kMaxJobRecords.
using JobQueue = std::deque<JobRecord>;
inline constexpr std::size_t kMaxJobRecords = 50;

// Drops the oldest records while the queue is full, then appends.
void append_job_record(JobQueue& queue, JobRecord record);
// The first record with this id from the oldest end (exact bytes), or null.
JobRecord* find_job_record(JobQueue& queue, std::string_view id);

// "sep-" and a random version-4 UUID: 40 characters.
util::Result<std::string> new_job_id();

// One line of the worker's standard output as the application relays it.
struct WorkerEvent {
  std::string stage = {};  // "error" becomes "diagnostic"; "progress" when missing
  std::uint32_t pct = 0;
  std::optional<std::string> message = {};
  std::optional<std::string> error = {};
  std::optional<util::Json> stems = {};
  std::optional<std::string> manifest = {};
  std::optional<util::Json> raw = {};  // the whole line
};

// The event of one JSON value; a value that is not an object gives stage
// "progress", pct 0 and the value as raw.
WorkerEvent worker_event_from_json(util::Json value);

// One line of output: invalid UTF-8 replaced, white space trimmed; none for
// a blank line or one that is not JSON.
std::optional<WorkerEvent> parse_worker_line(std::string_view bytes);

}  // namespace lib
