// SPDX-License-Identifier: MIT
#include "lib/job_types.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>

namespace lib {
namespace {

// ---- the request -------------------------------------------------------------

struct RequestCase {
  // The case's name is printed by PrintTo and becomes the generated test name, so each must be
  // unique and made only of letters, digits and underscores.
  const char* name;
  std::string json;
  bool ok;
  // Read only when ok is true. The brace lists fill the members in the order input, output_dir,
  // model, format, device, shifts, profile, so {"a"} leaves every member after input empty.
  SeparateRequest expected = {};
};

// Lets gtest show a failing case by its name instead of dumping the struct and its JSON text.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestRead : public testing::TestWithParam<RequestCase> {};

// There are two stages. The JSON reader must accept the text unless the case expects a failure,
// and then read_separate_request decides.
TEST_P(RequestRead, ReadsOrFails) {
  const auto& c = GetParam();
  auto doc = util::read_json(c.json);
  // A document that fails to parse is allowed only for cases that expect failure. gtest builds the
  // streamed message only when the assertion fails, so error() is never read from a successful
  // result.
  ASSERT_TRUE(doc.ok() || !c.ok) << doc.error().message;
  if (!doc) return;  // a duplicate key already fails in the reader
  auto r = read_separate_request(*doc);
  // On a mismatch, the message shows either "read" or the reader's own error text.
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("read") : r.error().message);
  if (!r) {
    // Every rejection, whatever its cause (missing input, wrong type, wrong length), must carry
    // invalid_input.
    EXPECT_EQ(r.error().code, util::ErrorCode::invalid_input);
    return;
  }
  // Members are compared one at a time, so a failure names the member that differs.
  EXPECT_EQ(r->input, c.expected.input);
  EXPECT_EQ(r->output_dir, c.expected.output_dir);
  EXPECT_EQ(r->model, c.expected.model);
  EXPECT_EQ(r->format, c.expected.format);
  EXPECT_EQ(r->device, c.expected.device);
  EXPECT_EQ(r->shifts, c.expected.shifts);
  EXPECT_EQ(r->profile, c.expected.profile);
}

// Both the object form and the seven-element array form are covered. For shifts, 4294967295 (the
// largest 32-bit unsigned value) is accepted and 4294967296 is refused. Null counts as absent,
// unknown keys are ignored, and "Input" or "output_dir" do not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRead,
    testing::Values(
        RequestCase{"only_input", R"({"input": "/m/song.mp3"})", true, {"/m/song.mp3"}},
        RequestCase{"all_members",
                    R"({"input": "a", "outputDir": "o", "model": "m", "format": "flac", "device": "cpu",
                        "shifts": 3, "profile": "six", "unknown": [1]})",
                    true,
                    {"a", "o", "m", "flac", "cpu", 3u, "six"}},
        RequestCase{"nulls_are_absent", R"({"input": "a", "model": null, "shifts": null})", true, {"a"}},
        RequestCase{"array_form", R"(["a", "o", "m", "mp3", "auto", 0, "fast"])", true,
                    {"a", "o", "m", "mp3", "auto", 0u, "fast"}},
        RequestCase{"array_of_nulls", R"(["a", null, null, null, null, null, null])", true, {"a"}},
        RequestCase{"shifts_zero", R"({"input": "a", "shifts": 0})", true, {"a", {}, {}, {}, {}, 0u, {}}},
        RequestCase{"shifts_max", R"({"input": "a", "shifts": 4294967295})", true,
                    {"a", {}, {}, {}, {}, 4294967295u, {}}},
        RequestCase{"missing_input", R"({"model": "m"})", false},
        RequestCase{"null_input", R"({"input": null})", false},
        RequestCase{"duplicate_input", R"({"input": "a", "input": "b"})", false},
        RequestCase{"keys_are_case_sensitive", R"({"Input": "a"})", false},
        RequestCase{"outputdir_snake_case_ignored", R"({"input": "a", "output_dir": "o"})", true, {"a"}},
        RequestCase{"shifts_negative", R"({"input": "a", "shifts": -1})", false},
        RequestCase{"shifts_fraction", R"({"input": "a", "shifts": 1.5})", false},
        RequestCase{"shifts_too_big", R"({"input": "a", "shifts": 4294967296})", false},
        RequestCase{"shifts_text", R"({"input": "a", "shifts": "2"})", false},
        RequestCase{"model_number", R"({"input": "a", "model": 3})", false},
        RequestCase{"array_of_six", R"(["a", null, null, null, null, null])", false},
        RequestCase{"array_of_eight", R"(["a", null, null, null, null, null, null, null])", false},
        RequestCase{"text", R"("a")", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A one-element array fails on its length, and the exact message text, which names the record and
// its seven elements, is pinned here.
TEST(RequestRead, ArrayLengthErrorNamesTheRecord) {
  auto r = read_separate_request(*util::read_json(R"(["a"])"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid length 1, expected struct SeparateRequest with 7 elements");
}

// An all-default request, given only its input, gets the fixed fallback for every setting.
TEST(JobDefaults, FillsWhatTheRequestLeftOut) {
  const JobSettings d = fill_job_defaults(SeparateRequest{"/m/song.mp3"});
  EXPECT_EQ(d.model, "htdemucs");
  EXPECT_EQ(d.format, "wav");
  EXPECT_EQ(d.device, "auto");
  EXPECT_EQ(d.profile, "fast");
  EXPECT_EQ(d.shifts, 1u);

  // Set values pass through unchanged, including a format the preparation step may later refuse.
  SeparateRequest r{"x", "o", "htdemucs_ft", "WAV", "cpu", 10u, "max"};
  const JobSettings s = fill_job_defaults(r);
  EXPECT_EQ(s.model, "htdemucs_ft");
  EXPECT_EQ(s.format, "WAV") << "validation is the job preparation's";
  EXPECT_EQ(s.device, "cpu");
  EXPECT_EQ(s.profile, "max");
  EXPECT_EQ(s.shifts, 10u);
  // A shifts of 0 is raised to 1 rather than passed on, while 1 stays 1.
  r.shifts = 0;
  EXPECT_EQ(fill_job_defaults(r).shifts, 1u);
  r.shifts = 1;
  EXPECT_EQ(fill_job_defaults(r).shifts, 1u);
}

// ---- job ids and the queue ------------------------------------------------------

TEST(JobId, IsSepAndAVersion4Uuid) {
  // Collects every id so that the count at the end proves all 50 were distinct.
  std::set<std::string> seen;
  // The pattern is lower-case hex, with the version digit fixed at 4 and the variant digit one of
  // 8, 9, a or b.
  const std::regex form("sep-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    auto id = new_job_id();
    ASSERT_TRUE(id.ok());
    // The length is 40: the four characters of "sep-" plus the 36 characters of a hyphenated UUID.
    EXPECT_EQ(id->size(), 40u);
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// After 51 appends to a queue capped at 50, job-1 is dropped from the front, leaving job-2 through
// job-51.
TEST(JobQueue, HoldsAtMostFiftyRecordsDroppingTheOldest) {
  JobQueue q;
  for (int i = 1; i <= 51; ++i) append_job_record(q, JobRecord{.id = "job-" + std::to_string(i)});
  ASSERT_EQ(q.size(), 50u);
  EXPECT_EQ(q.front().id, "job-2");
  EXPECT_EQ(q.back().id, "job-51");
  EXPECT_EQ(find_job_record(q, "job-1"), nullptr);
  ASSERT_NE(find_job_record(q, "job-30"), nullptr);
  // A record appended with only an id starts as queued.
  EXPECT_EQ(find_job_record(q, "job-30")->status, JobStatus::queued);
  // Lookup compares ids exactly, so a change of case finds nothing.
  EXPECT_EQ(find_job_record(q, "JOB-30"), nullptr);
}

// append_job_record accepts a duplicate id, and find_job_record scans from the front, so the older
// record shadows the newer one.
TEST(JobQueue, FirstMatchFromTheOldestEndWins) {
  JobQueue q;
  append_job_record(q, JobRecord{.id = "same", .profile = "first"});
  append_job_record(q, JobRecord{.id = "same", .profile = "second"});
  EXPECT_EQ(find_job_record(q, "same")->profile, "first");
}

TEST(JobStatus, Texts) {
  EXPECT_EQ(job_status_text(JobStatus::queued), "queued");
  EXPECT_EQ(job_status_text(JobStatus::running), "running");
  EXPECT_EQ(job_status_text(JobStatus::done), "done");
  EXPECT_EQ(job_status_text(JobStatus::failed), "failed");
}

// ---- worker events -----------------------------------------------------------------

TEST(WorkerEvent, ObjectLine) {
  // Known keys fill typed fields. Every key, including unknown ones such as sing_track, stays
  // reachable through raw.
  auto ev = parse_worker_line(
      R"({"stage": "separate", "pct": 42, "message": "Separando", "stems": ["a", "b"], "manifest": "/j/m.json",
          "sing_track": "x"})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->stage, "separate");
  EXPECT_EQ(ev->pct, 42u);
  EXPECT_EQ(ev->message, "Separando");
  // An absent error stays an empty optional, which differs from an empty string.
  EXPECT_FALSE(ev->error);
  EXPECT_EQ(ev->stems, util::Json::parse(R"(["a", "b"])"));
  EXPECT_EQ(ev->manifest, "/j/m.json");
  EXPECT_EQ((*ev->raw)["sing_track"], "x");
}

// The stage "error" is renamed to diagnostic and its text is kept. An empty error string is still
// present, not absent.
TEST(WorkerEvent, ErrorStageBecomesDiagnostic) {
  auto ev = parse_worker_line(R"({"stage": "error", "error": "boom"})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->stage, "diagnostic");
  EXPECT_EQ(ev->error, "boom");
  EXPECT_EQ(parse_worker_line(R"({"error": ""})")->error, "");
}

// One line that parses, paired with the stage and pct it must fall back to.
struct OddCase {
  const char* name;
  const char* line;
  const char* stage;
  // Expected pct: 0 whenever the line's pct is missing or not an integer that fits in 32 bits.
  std::uint32_t pct;
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

class WorkerEventFields : public testing::TestWithParam<OddCase> {};

// The line must still yield an event: stage falls back to "progress" when missing or not text, and
// pct falls back to 0.
TEST_P(WorkerEventFields, FallBack) {
  auto ev = parse_worker_line(GetParam().line);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->stage, GetParam().stage);
  EXPECT_EQ(ev->pct, GetParam().pct);
}

// Surrounding spaces, tabs and \r\n are trimmed before parsing. A repeated key keeps its last
// value here, whereas the request reader refuses duplicates.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerEventFields,
    testing::Values(OddCase{"no_stage", R"({"pct": 5})", "progress", 5},
                    OddCase{"stage_not_text", R"({"stage": 3, "pct": 5})", "progress", 5},
                    OddCase{"pct_negative", R"({"stage": "x", "pct": -1})", "x", 0},
                    OddCase{"pct_fraction", R"({"stage": "x", "pct": 12.5})", "x", 0},
                    OddCase{"pct_text", R"({"stage": "x", "pct": "12"})", "x", 0},
                    OddCase{"pct_too_big", R"({"stage": "x", "pct": 4294967296})", "x", 0},
                    OddCase{"array", "[1, 2]", "progress", 0},
                    OddCase{"number", "7", "progress", 0},
                    OddCase{"padded", "  \t{\"stage\": \"init\"}\r\n", "init", 0},
                    OddCase{"repeated_key_keeps_last", R"({"stage": "a", "stage": "b"})", "b", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// For a non-object line every optional field stays empty and raw holds the parsed value itself.
TEST(WorkerEvent, NonObjectKeepsTheValueAsRaw) {
  auto ev = parse_worker_line("[1, 2]");
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->message || ev->error || ev->stems || ev->manifest);
  EXPECT_EQ(ev->raw, util::Json::parse("[1, 2]"));
}

// A blank line, plain text such as a traceback, or truncated JSON yields no event at all.
TEST(WorkerEvent, BlankAndNonJsonLinesAreSkipped) {
  EXPECT_FALSE(parse_worker_line(""));
  EXPECT_FALSE(parse_worker_line("   \t"));
  EXPECT_FALSE(parse_worker_line("Traceback (most recent call last):"));
  EXPECT_FALSE(parse_worker_line(R"({"stage": "x")"));
}

// The lone byte \xE9 is not valid UTF-8, so it becomes U+FFFD, encoded as EF BF BD.
TEST(WorkerEvent, InvalidUtf8IsReplaced) {
  auto ev = parse_worker_line("{\"stage\": \"load\", \"message\": \"caf\xE9\"}");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->message, "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lib
