// SPDX-License-Identifier: MIT
#include "lib/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "recording_sink.h"
#include "temp_tree.h"

namespace lib {
namespace {

using testutil::RecordingSink;
using testutil::TempTree;
using namespace std::chrono_literals;

// Builds an event with only stage and pct set, so message, error, stems, manifest and raw stay
// empty.
WorkerEvent progress(std::string stage, std::uint32_t pct) {
  WorkerEvent ev;
  ev.stage = std::move(stage);
  ev.pct = pct;
  return ev;
}

// Each test gets a fresh queue and a RecordingSink registered in app, so update_job_record and
// relay_progress emit into the sink.
class JobQueueTest : public testing::Test {
 protected:
  // The sink is registered under the EventSink type, which is the type the code under test looks
  // up.
  JobQueueTest() { app.manage<EventSink>(sink); }
  // A missing id records a failure but returns a default record, so the remaining checks still
  // run.
  JobRecord get(std::string_view id) {
    auto r = find_job(queue, id);
    EXPECT_TRUE(r.has_value());
    return r.value_or(JobRecord{});
  }

  SharedJobQueue queue;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ManagedState app;
};

// The front record is marked running to show that the cap drops the oldest record regardless of
// status. The new record starts queued, with no profile.
TEST_F(JobQueueTest, TheFiftyFirstJobDropsTheOldestWhateverItsStatus) {
  for (int i = 1; i <= 50; ++i) register_job(queue, "job-" + std::to_string(i), "fast", std::nullopt);
  queue.with([](JobQueue& q) { q.front().status = JobStatus::running; });
  register_job(queue, "job-51", std::nullopt, std::nullopt);
  queue.with([](JobQueue& q) {
    ASSERT_EQ(q.size(), 50u);
    EXPECT_EQ(q.front().id, "job-2");
    EXPECT_EQ(q.back().id, "job-51");
    EXPECT_EQ(q.back().status, JobStatus::queued);
    EXPECT_FALSE(q.back().profile.has_value());
  });
}

// A repeated register_job never replaces the profile or requester. A requester can only be added
// to a record that has none, and adding it sets ai.
TEST_F(JobQueueTest, RegisteringAKnownIdOnlyMarksItAsAnAssistantsJob) {
  register_job(queue, "a", "six", std::nullopt);
  register_job(queue, "b", "fast", std::string("Claude"));
  // The separation start registering a job the assistant start made first.
  register_job(queue, "b", "other", std::nullopt);
  EXPECT_EQ(get("b").requester, "Claude");
  EXPECT_EQ(get("b").profile, "fast");
  // A requester for a record without one marks it and names it; a second keeps the first.
  register_job(queue, "a", std::nullopt, std::string("Codex"));
  register_job(queue, "a", std::nullopt, std::string("Gemini"));
  const JobRecord a = get("a");
  EXPECT_TRUE(a.ai);
  EXPECT_EQ(a.requester, "Codex");
  EXPECT_EQ(a.profile, "six");
  // Re-registering "a" and "b" created no new records.
  queue.with([](JobQueue& q) { EXPECT_EQ(q.size(), 2u); });
}

// pct never goes back and is capped below 100 while running: 40 is taken, 30 leaves 40, and 120
// becomes 99. Only "finished" sets 100 and done.
TEST_F(JobQueueTest, PercentNeverGoesBackAndStaysBelowAHundredUntilDone) {
  register_job(queue, "j", "fast", std::nullopt);
  std::vector<std::uint32_t> seen;
  for (std::uint32_t pct : {40u, 30u, 120u}) {
    update_job_record(app, queue, "j", progress("separate", pct));
    seen.push_back(*get("j").pct);
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{40, 40, 99}));
  EXPECT_EQ(get("j").status, JobStatus::running);
  update_job_record(app, queue, "j", progress("finished", 100));
  EXPECT_EQ(get("j").pct, 100u);
  EXPECT_EQ(get("j").status, JobStatus::done);
}

// An error line is turned into a diagnostic by parse_worker_line, so the record stays running with
// no error, yet the event is still relayed.
TEST_F(JobQueueTest, AWorkerErrorLineIsADiagnosticThatKeepsTheJobRunning) {
  register_job(queue, "j", "fast", std::nullopt);
  auto ev = parse_worker_line(R"({"stage":"error","pct":0,"error":"boom"})");
  ASSERT_TRUE(ev);
  update_job_record(app, queue, "j", *ev);
  EXPECT_EQ(get("j").status, JobStatus::running);
  EXPECT_FALSE(get("j").error.has_value());
  EXPECT_EQ(sink->events().at(0).payload.at("stage"), "diagnostic");
  EXPECT_EQ(sink->events().at(0).payload.at("error"), "boom");
}

// A final stage with its worker error, and the status and stored error the record must end with.
struct FinalCase {
  const char* stage;
  std::optional<std::string> error;
  JobStatus status;
  std::optional<std::string> expected_error;
};

// Combines the fixture's queue and sink with a parameter, so each FinalCase runs on a fresh queue.
class FinalStage : public JobQueueTest, public testing::WithParamInterface<FinalCase> {};

TEST_P(FinalStage, EndsTheRecordAndNothingLaterChangesItsStatus) {
  const FinalCase& c = GetParam();
  register_job(queue, "j", "fast", std::nullopt);
  update_job_record(app, queue, "j", progress("separate", 42));
  // The end event carries pct 0. A failed record keeps 42 because pct never drops, and a done
  // record gets 100.
  WorkerEvent end = progress(c.stage, 0);
  end.error = c.error;
  update_job_record(app, queue, "j", end);
  EXPECT_EQ(get("j").status, c.status);
  EXPECT_EQ(get("j").error, c.expected_error);

  // Later events replace stems, sing_track and message, but never status, pct, error or files.
  auto later = parse_worker_line(
      R"({"stage":"error","pct":7,"error":"late","message":"m","stems":{"a":"b"},"sing_track":"/s.wav"})");
  ASSERT_TRUE(later);
  update_job_record(app, queue, "j", *later);
  const JobRecord r = get("j");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.error, c.expected_error);
  EXPECT_EQ(r.message, "m");
  EXPECT_EQ(r.sing_track, "/s.wav");
  EXPECT_EQ(r.stems, (util::Json{{"a", "b"}}));
  // The late event's pct of 7 is ignored too, so a failed record still shows 42.
  EXPECT_EQ(r.pct, c.status == JobStatus::done ? 100u : 42u);
}

// Only an absent error gets a default text: the empty string is kept as it is. "cancelled" also
// ends as failed, with its own text.
INSTANTIATE_TEST_SUITE_P(
    Stages, FinalStage,
    testing::Values(FinalCase{"error", std::string("Sin memoria"), JobStatus::failed, std::string("Sin memoria")},
                    FinalCase{"error", std::string(""), JobStatus::failed, std::string("")},
                    FinalCase{"error", std::nullopt, JobStatus::failed, std::string("La separación falló.")},
                    FinalCase{"cancelled", std::nullopt, JobStatus::failed,
                              std::string("La separación se canceló en la app.")},
                    FinalCase{"finished", std::nullopt, JobStatus::done, std::nullopt}));

// Only regular files directly in output_dir are listed, sorted by name. The stems folder, its
// contents and the symlink are left out.
TEST_F(JobQueueTest, AFinishedJobListsOnlyTheRegularFilesAtTheTopOfItsFolder) {
  TempTree t;
  t.write("job/manifest.json", "{}");
  t.write("job/song-original.wav");
  t.write("job/requested-by.json");
  t.write("job/stems/vocals.wav");
  std::filesystem::create_symlink(t / "job/manifest.json", t / "job/link.json");
  register_job(queue, "j", "fast", std::nullopt);
  // register_job takes no folder, so the test sets output_dir directly.
  queue.with([&](JobQueue& q) { q.back().output_dir = (t / "job").string(); });
  update_job_record(app, queue, "j", progress("finished", 100));
  EXPECT_EQ(get("j").files, (std::vector<std::string>{(t / "job/manifest.json").string(),
                                                      (t / "job/requested-by.json").string(),
                                                      (t / "job/song-original.wav").string()}));
  // A folder that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(list_job_files(t / "missing").empty());
}

// The relayed payload's keys are in byte order at every level. The ai object is built from the
// request, folder, profile, requester and retryOf, and raw keeps the whole worker line, including
// the unknown "x".
TEST_F(JobQueueTest, ThePayloadHasItsKeysInByteOrderAndTheAssistantDetails) {
  register_job(queue, "sep-1", "kit_dj", std::string("Claude"));
  queue.with([](JobQueue& q) {
    SeparateRequest request{"/m/a.wav"};
    request.format = "mp3";
    q.back().request = request;
    q.back().output_dir = "/jobs/a-1";
    q.back().retry_of = "sep-0";
  });
  auto ev = parse_worker_line(R"({"stage":"write","pct":12,"message":"Escribiendo","x":1})");
  ASSERT_TRUE(ev);
  relay_progress(app, queue, "sep-1", *ev);
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].name, "separation-progress");
  EXPECT_EQ(sink->events()[0].payload.dump(),
            R"({"ai":{"format":"mp3","input":"/m/a.wav","outputDir":"/jobs/a-1","profile":"kit_dj",)"
            R"("requester":"Claude","retryOf":"sep-0"},"error":null,"jobId":"sep-1","manifest":null,)"
            R"("message":"Escribiendo","pct":12,"raw":{"message":"Escribiendo","pct":12,"stage":"write","x":1},)"
            R"("stage":"write","stems":null})");
  // Each relay also asks the sink for exactly one refresh.
  EXPECT_EQ(sink->refreshes(), 1);
  // The relay never changes the record.
  EXPECT_EQ(get("sep-1").status, JobStatus::queued);
}

// No record exists, so nothing is updated, but the event is still relayed. It has no ai key, and
// raw is null because the helper event has none.
TEST_F(JobQueueTest, AnEventForAnUnknownJobIsStillRelayedWithoutAssistantDetails) {
  update_job_record(app, queue, "nobody", progress("init", 2));
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].payload.dump(),
            R"({"error":null,"jobId":"nobody","manifest":null,"message":null,"pct":2,"raw":null,"stage":"init",)"
            R"("stems":null})");
}

// The current separation is the most recently registered record that is still queued or running.
// ui was registered at t0+2s, so at t0+61234ms its elapsedMs is 59234.
TEST_F(JobQueueTest, TheCurrentSeparationIsTheLatestOpenJobWithItsSongAndFolder) {
  EXPECT_TRUE(current_separation(queue).is_null());
  register_job(queue, "old", "six", std::nullopt);
  register_job(queue, "ui", "fast", std::nullopt);
  const auto t0 = std::chrono::steady_clock::now();
  queue.with([&](JobQueue& q) {
    SeparateRequest request{"/m/a.mp3"};
    request.format = "flac";
    q.back().request = request;
    q.back().output_dir = "/jobs/a-1";
    q.front().registered_at = t0;
    q.back().registered_at = t0 + 2s;
  });
  update_job_record(app, queue, "ui", progress("separate", 40));
  queue.with([](JobQueue& q) { q.back().message = "Separando"; });
  // Unlike the relay payload, the keys here keep a fixed order with jobId first instead of being
  // sorted.
  EXPECT_EQ(current_separation(queue, t0 + 61'234ms).dump(),
            R"({"jobId":"ui","status":"running","pct":40,"message":"Separando","input":"/m/a.mp3",)"
            R"("profile":"fast","format":"flac","outputDir":"/jobs/a-1","ai":null,"elapsedMs":59234})");

  // Once it ends, the one before it that is still open (here only queued).
  update_job_record(app, queue, "ui", progress("finished", 100));
  // old was never updated, so pct, message, input, format and outputDir are null. It was
  // registered at t0, so elapsedMs is 61234.
  EXPECT_EQ(current_separation(queue, t0 + 61'234ms).dump(),
            R"({"jobId":"old","status":"queued","pct":null,"message":null,"input":null,"profile":"six",)"
            R"("format":null,"outputDir":null,"ai":null,"elapsedMs":61234})");
  // failed counts as closed just as done does, so with no open record the result is null.
  queue.with([](JobQueue& q) { q.front().status = JobStatus::failed; });
  EXPECT_TRUE(current_separation(queue).is_null());
}

// A record flagged ai without a requester is labelled "Tu IA". outputDir is null because it was
// never set.
TEST_F(JobQueueTest, AnAssistantsCurrentSeparationCarriesTheDetailsOfItsEvents) {
  register_job(queue, "sep-1", "kit_dj", std::nullopt);
  queue.with([](JobQueue& q) {
    SeparateRequest request{"/m/a.wav"};
    request.format = "mp3";
    q.back().request = request;
    q.back().ai = true;
    q.back().retry_of = "sep-0";
  });
  EXPECT_EQ(current_separation(queue)["ai"].dump(),
            R"({"requester":"Tu IA","input":"/m/a.wav","profile":"kit_dj","format":"mp3","outputDir":null,)"
            R"("retryOf":"sep-0"})");
}

// The registration time falls between before and after, so at after+90s elapsedMs lies between
// 90000 and 90000 plus that gap.
TEST_F(JobQueueTest, TheCurrentSeparationsElapsedTimeRunsFromTheJobsFirstRegistration) {
  const auto before = std::chrono::steady_clock::now();
  register_job(queue, "sep-1", "fast", std::string("Claude"));
  const auto after = std::chrono::steady_clock::now();
  const auto elapsed = current_separation(queue, after + 90s)["elapsedMs"];
  ASSERT_TRUE(elapsed.is_number_integer()) << elapsed.dump();
  EXPECT_GE(elapsed.get<std::int64_t>(), 90'000);
  EXPECT_LE(elapsed.get<std::int64_t>(),
            90'000 + std::chrono::duration_cast<std::chrono::milliseconds>(after - before).count());

  // The separation start registering the assistant's job again keeps its time.
  queue.with([&](JobQueue& q) { q.back().registered_at = before; });
  // Registering a known id again keeps its registered_at, so at before+5s elapsedMs is exactly
  // 5000.
  register_job(queue, "sep-1", "fast", std::nullopt);
  EXPECT_EQ(current_separation(queue, before + 5s)["elapsedMs"], 5000);

  // A record made without a start has no known time.
  queue.with([](JobQueue& q) {
    JobRecord r;
    r.id = "other";
    append_job_record(q, std::move(r));
  });
  EXPECT_TRUE(current_separation(queue)["elapsedMs"].is_null());
}

// The assistant is named only while its record is open and is not the job being started. Otherwise
// the plain message is returned, because ui is still open.
TEST_F(JobQueueTest, TheBusyTextNamesTheAssistantOnlyWhenItsJobIsStillOpen) {
  register_job(queue, "ui", "fast", std::nullopt);
  EXPECT_EQ(ensure_not_busy(queue, "new"), "Ya hay una separación en curso.");
  register_job(queue, "ai", "fast", std::string("Claude"));
  EXPECT_EQ(ensure_not_busy(queue, "new"),
            "Ya hay una separación en curso, iniciada desde el asistente de IA. Espera a que termine.");
  // The job being started is not its own reason.
  EXPECT_EQ(ensure_not_busy(queue, "ai"), "Ya hay una separación en curso.");
  // With the assistant's job failed, the still-open ui job gives the plain message.
  queue.with([](JobQueue& q) { q.back().status = JobStatus::failed; });
  EXPECT_EQ(ensure_not_busy(queue, "new"), "Ya hay una separación en curso.");
}

struct CodeCase {
  const char* id;
  const char* code;
};

class JobCode : public testing::TestWithParam<CodeCase> {};

// Keeps the last eight ASCII letters or digits, upper-cased. "...-70867728950e" gives 7728950E.
// "...-7086772895-e" skips the hyphen and gives 6772895E. Shorter ids keep all of them ("a-b-c"
// gives ABC), and ñ is not counted, so "ñ-x9" gives X9.
TEST_P(JobCode, IsTheLastEightLettersAndDigitsInCapitals) {
  EXPECT_EQ(job_code(GetParam().id), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Ids, JobCode,
                         testing::Values(CodeCase{"sep-0f8fad5b-d9cb-469f-a165-70867728950e", "7728950E"},
                                         CodeCase{"sep-0f8fad5b-d9cb-469f-a165-7086772895-e", "6772895E"},
                                         CodeCase{"a-b-c", "ABC"}, CodeCase{"", ""},
                                         CodeCase{"ñ-x9", "X9"}));

}  // namespace
}  // namespace lib
