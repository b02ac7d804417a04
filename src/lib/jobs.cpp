// SPDX-License-Identifier: MIT
#include "lib/jobs.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "lib/shell_hooks.h"

namespace lib {
namespace fs = std::filesystem;
namespace {

// Only a "finished" event sets 100, so a running job's bar never shows complete before its files
// are listed.
constexpr std::uint32_t kRunningPctCap = 99;
constexpr std::size_t kJobCodeChars = 8;

// Plain ASCII ranges rather than a locale-dependent test, so no byte of a multi-byte UTF-8
// character (all at or above 0x80) is ever taken.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An absent text becomes JSON null rather than a missing member.
util::Json text_or_null(const std::optional<std::string>& text) { return text ? util::Json(*text) : util::Json(); }

// What an assistant's job shows of itself, in the order the current
// separation lists it (the progress event sorts its members).
util::OrderedJson ai_object(const JobRecord& record) {
  const auto& request = record.request;
  util::OrderedJson ai = util::OrderedJson::object();
  // The fallback label shows only when the record carries no requester.
  ai["requester"] = record.requester.value_or("Tu IA");
  // Input and format come from the request; a record without one shows both as null.
  ai["input"] = request ? util::OrderedJson(request->input) : util::OrderedJson();
  ai["profile"] = text_or_null(record.profile);
  ai["format"] = request ? text_or_null(request->format) : util::Json();
  ai["outputDir"] = text_or_null(record.output_dir);
  ai["retryOf"] = text_or_null(record.retry_of);
  return ai;
}

// One event applied to its record, under the queue's lock.
void apply_event(JobRecord& r, const WorkerEvent& ev) {
  // These members are replaced before the terminal check below, so an event that arrives after the
  // job ended still updates them.
  if (ev.stems) r.stems = *ev.stems;
  // Only a string "sing_track" in an object payload counts; any other shape leaves the stored
  // track as it was.
  if (ev.raw && ev.raw->is_object()) {
    if (auto it = ev.raw->find("sing_track"); it != ev.raw->end() && it->is_string())
      r.sing_track = it->get<std::string>();
  }
  if (ev.message) r.message = *ev.message;
  // Done and failed are final: a late "error" cannot turn a finished job failed, and a late
  // progress event cannot revive an ended one.
  if (r.status == JobStatus::done || r.status == JobStatus::failed) return;
  if (ev.stage == "error") {
    r.status = JobStatus::failed;
    r.error = ev.error ? *ev.error : std::string(kJobFailed);
  } else if (ev.stage == "finished") {
    r.status = JobStatus::done;
    r.pct = 100;
    // The folder is listed once, at the finish; a record without an output folder gets an empty
    // list.
    r.files = r.output_dir ? list_job_files(*r.output_dir) : std::vector<std::string>{};
  } else if (ev.stage == "cancelled") {
    // A cancellation is stored as a failure with a fixed text, whatever error the event carries.
    r.status = JobStatus::failed;
    r.error = std::string(kJobCancelledInApp);
  } else {
    r.status = JobStatus::running;
    const std::uint32_t pct = std::min(ev.pct, kRunningPctCap);
    // The percentage only rises: stored 40 with an event of 30 stays 40, and an event of 120 is
    // capped to 99.
    r.pct = r.pct ? std::max(*r.pct, pct) : pct;
  }
}

}  // namespace

void register_job(SharedJobQueue& queue, std::string_view id, std::optional<std::string> profile,
                  std::optional<std::string> requester) {
  queue.with([&](JobQueue& q) {
    // For a known id the profile argument is ignored, and a requester given without one already
    // stored is taken over.
    if (JobRecord* r = find_job_record(q, id)) {
      if (requester) {
        r->ai = true;
        if (!r->requester) r->requester = std::move(requester);
      }
      return;
    }
    JobRecord r;
    r.id = std::string(id);
    r.profile = std::move(profile);
    r.ai = requester.has_value();
    r.requester = std::move(requester);
    // The moment current_separation measures elapsedMs from.
    r.registered_at = std::chrono::steady_clock::now();
    append_job_record(q, std::move(r));
  });
}

void update_job_record(const ManagedState& app, SharedJobQueue& queue, std::string_view id, WorkerEvent event) {
  queue.with([&](JobQueue& q) {
    // An event for an unknown id changes nothing here but is still relayed below.
    if (JobRecord* r = find_job_record(q, id)) apply_event(*r, event);
  });
  // Called after the queue's lambda returns, so no lock is held while emitting; relay_progress
  // takes the lock again through find_job.
  relay_progress(app, queue, id, event);
}

std::optional<JobRecord> find_job(SharedJobQueue& queue, std::string_view id) {
  return queue.with([&](JobQueue& q) -> std::optional<JobRecord> {
    // A copy, so the caller reads it without holding the lock.
    if (const JobRecord* r = find_job_record(q, id)) return *r;
    return std::nullopt;
  });
}

std::vector<std::string> list_job_files(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  // A failure to open the folder or to advance stops the loop; whatever was gathered until then is
  // still sorted and returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The entry's own type: a link to a file is not a file of the job.
    std::error_code type_ec;
    // An entry whose type cannot be read is not a regular file here and is skipped.
    if (it->symlink_status(type_ec).type() == fs::file_type::regular)
      files.push_back((folder / it->path().filename()).string());
  }
  // Plain string comparison, so the order is by bytes and does not depend on the directory's own
  // order.
  std::sort(files.begin(), files.end());
  return files;
}

std::string ensure_not_busy(SharedJobQueue& queue, std::string_view id) {
  const bool assistant = queue.with([&](JobQueue& q) {
    return std::any_of(q.begin(), q.end(), [&](const JobRecord& r) {
      // The job being started is left out, so its own record, if already registered as an
      // assistant's, cannot pick the assistant text.
      return r.id != id && r.ai && (r.status == JobStatus::queued || r.status == JobStatus::running);
    });
  });
  return std::string(assistant ? kBusyAssistant : kBusy);
}

util::Json progress_payload(const WorkerEvent& ev, std::string_view id, const std::optional<JobRecord>& record) {
  util::Json p = util::Json::object();
  p["stage"] = ev.stage;
  p["pct"] = ev.pct;
  p["message"] = text_or_null(ev.message);
  p["error"] = text_or_null(ev.error);
  p["stems"] = ev.stems ? *ev.stems : util::Json();
  p["manifest"] = text_or_null(ev.manifest);
  p["raw"] = ev.raw ? *ev.raw : util::Json();
  p["jobId"] = std::string(id);
  // A record that is missing or not an assistant's adds no "ai" member at all, not a null one.
  if (record && record->ai) p["ai"] = util::Json(ai_object(*record));
  return p;
}

util::OrderedJson current_separation(SharedJobQueue& queue, std::chrono::steady_clock::time_point now) {
  std::optional<JobRecord> active = queue.with([](JobQueue& q) -> std::optional<JobRecord> {
    // Searching from the back finds the queued or running record that comes last in the queue.
    const auto it = std::find_if(q.rbegin(), q.rend(), [](const JobRecord& r) {
      return r.status == JobStatus::queued || r.status == JobStatus::running;
    });
    if (it == q.rend()) return std::nullopt;
    return *it;
  });
  if (!active) return util::OrderedJson();
  const auto& request = active->request;
  util::OrderedJson job = util::OrderedJson::object();
  job["jobId"] = active->id;
  job["status"] = std::string(job_status_text(active->status));
  // Null until the first progress event gives a percentage.
  job["pct"] = active->pct ? util::OrderedJson(*active->pct) : util::OrderedJson();
  job["message"] = text_or_null(active->message);
  job["input"] = request ? util::OrderedJson(request->input) : util::OrderedJson();
  job["profile"] = text_or_null(active->profile);
  job["format"] = request ? text_or_null(request->format) : util::Json();
  job["outputDir"] = text_or_null(active->output_dir);
  job["ai"] = active->ai ? ai_object(*active) : util::OrderedJson();
  job["elapsedMs"] = nullptr;
  if (active->registered_at)
    job["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(now - *active->registered_at).count();
  return job;
}

void relay_progress(const ManagedState& app, SharedJobQueue& queue, std::string_view id, const WorkerEvent& event) {
  const auto record = find_job(queue, id);
  auto sink = app.try_get<EventSink>();
  // Without an event sink neither the event nor the tray refresh happens.
  if (!sink) return;
  sink->emit("separation-progress", progress_payload(event, id, record));
  sink->refresh_activity();
}

std::string job_code(std::string_view id) {
  std::string code;
  // Walks the id from its end and inserts at the front, so the kept characters stay in order:
  // "job-7f3a-9b2c-d41e" gives "9B2CD41E".
  for (auto it = id.rbegin(); it != id.rend() && code.size() < kJobCodeChars; ++it)
    if (is_ascii_alnum(*it)) code.insert(code.begin(), static_cast<char>(*it >= 'a' && *it <= 'z' ? *it - 32 : *it));
  return code;
}

}  // namespace lib
