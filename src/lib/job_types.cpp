// SPDX-License-Identifier: MIT
#include "lib/job_types.h"

#include <array>
#include <limits>

#include "util/random.h"
#include "util/text.h"

namespace lib {
namespace {

// The order of these entries fixes the indexes read in read_request (text(0) to text(6), u32(5)).
// It is also the order of the array form. Change both together.
constexpr std::array<util::Field, 7> kRequestFields = {
    util::Field{"input", util::FieldType::text},           util::Field{"outputDir", util::FieldType::optional_text},
    util::Field{"model", util::FieldType::optional_text},  util::Field{"format", util::FieldType::optional_text},
    util::Field{"device", util::FieldType::optional_text}, util::Field{"shifts", util::FieldType::optional_u32},
    util::Field{"profile", util::FieldType::optional_text},
};

template <class J>
util::Result<SeparateRequest> read_request(const J& value) {
  auto rec = util::read_record(value, "struct SeparateRequest", kRequestFields);
  if (!rec) return rec.error();
  // The song and the folder reach the system as C strings.
  if (util::has_nul(*rec->text(0)) || util::has_nul(rec->text(1).value_or("")))
    return util::Error{util::ErrorCode::invalid_input, std::string(util::kNulInPath)};
  // An absent outputDir skips the NUL check. Only the input, and a folder that is given, are
  // checked.
  return SeparateRequest{*rec->text(0), rec->text(1), rec->text(2), rec->text(3),
                         rec->text(4),  rec->u32(5),  rec->text(6)};
}

}  // namespace

util::Result<SeparateRequest> read_separate_request(const util::OrderedJson& value) { return read_request(value); }
util::Result<SeparateRequest> read_separate_request(const util::Json& value) { return read_request(value); }

JobSettings fill_job_defaults(const SeparateRequest& r) {
  // Each absent member takes its default. A `shifts` of 0, 1 or none gives 1; a `shifts` of 4
  // stays 4.
  return JobSettings{
      r.model.value_or(std::string(kDefaultModel)),
      r.format.value_or(std::string(kDefaultFormat)),
      r.device.value_or(std::string(kDefaultDevice)),
      r.profile.value_or(std::string(kDefaultProfile)),
      r.shifts && *r.shifts > 1 ? *r.shifts : 1,
  };
}

std::string_view job_status_text(JobStatus status) {
  switch (status) {
    case JobStatus::queued: return "queued";
    case JobStatus::running: return "running";
    case JobStatus::done: return "done";
    case JobStatus::failed: return "failed";
  }
  // Reached only for a value outside the four enumerators, which is reported as failed.
  return "failed";
}

// With 50 records queued, the oldest is dropped and the new one appended, so the queue stays at
// 50.
void append_job_record(JobQueue& queue, JobRecord record) {
  while (queue.size() >= kMaxJobRecords) queue.pop_front();
  queue.push_back(std::move(record));
}

// A linear scan of at most kMaxJobRecords entries. On a duplicate id, the oldest match wins.
JobRecord* find_job_record(JobQueue& queue, std::string_view id) {
  for (JobRecord& r : queue)
    if (r.id == id) return &r;
  return nullptr;
}

util::Result<std::string> new_job_id() {
  auto uuid = util::random_uuid_v4();
  if (!uuid) return uuid.error();
  // A failure of the random source is passed on as the error. Otherwise the 36-character UUID and
  // the prefix make 40 characters.
  return "sep-" + *uuid;
}

WorkerEvent worker_event_from_json(util::Json value) {
  WorkerEvent ev;
  ev.stage = "progress";
  if (value.is_object()) {
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = value.find(key);
      if (it == value.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // A stage that is missing or not a string keeps "progress".
    if (auto stage = text("stage")) ev.stage = *stage == "error" ? "diagnostic" : *stage;
    // pct 42 is kept. Values such as -3, 42.5 or 5000000000 leave it at 0.
    if (auto it = value.find("pct"); it != value.end()) {
      // A non-negative integer that fits; fractions and anything else read as 0.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        ev.pct = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    ev.message = text("message");
    ev.error = text("error");
    // Stems are kept as whatever JSON the worker sent, null included.
    if (auto it = value.find("stems"); it != value.end()) ev.stems = *it;
    ev.manifest = text("manifest");
  }
  // Moved only after every read above, since the move leaves `value` empty.
  ev.raw = std::move(value);
  return ev;
}

std::optional<WorkerEvent> parse_worker_line(std::string_view bytes) {
  const std::string text = util::utf8_lossy(bytes);
  const std::string_view line = util::trim_unicode_space(text);
  if (line.empty()) return std::nullopt;
  // The worker's lines are relayed as they are: a repeated key keeps its last value.
  auto value = util::read_json_sorted(line, {.reject_duplicate_keys = false});
  // A line that is not JSON gives none rather than an error.
  if (!value) return std::nullopt;
  return worker_event_from_json(std::move(*value));
}

}  // namespace lib
