// SPDX-License-Identifier: MIT
#include "engine/worker_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "engine/job_lock.h"
#include "engine/memory_kills.h"
#include "engine_cmds/separation.h"
#include "diagnostic_file.h"
#include "job_road.h"
#include "util/atomic_file.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::JobRoad;
using testutil::slurp;

// Splitting: a table of byte chunks and the lines they give.
struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::size_t max_bytes;
  std::vector<std::string> lines;
  std::size_t dropped;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class LineSplitting : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, GivesEveryLineOnceAndDropsOverlongOnes) {
  const SplitCase& c = GetParam();
  LineSplitter split(c.max_bytes);
  std::vector<std::string> lines;
  const LineSplitter::OnLine collect = [&](std::string_view l) { lines.emplace_back(l); };
  for (const auto& chunk : c.chunks) split.feed(chunk, collect);
  split.finish(collect);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(split.dropped(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, LineSplitting,
    testing::Values(SplitCase{"one_per_chunk", {"a\n", "b\n"}, 100, {"a\n", "b\n"}, 0},
                    SplitCase{"split_across_chunks", {"ab", "c\nd", "e\n"}, 100, {"abc\n", "de\n"}, 0},
                    SplitCase{"unterminated_last_line", {"a\nb"}, 100, {"a\n", "b"}, 0},
                    SplitCase{"empty_lines_kept", {"\n\n"}, 100, {"\n", "\n"}, 0},
                    // 10 bytes: a line of 10 (with its line feed) fits, one of 11 does not.
                    SplitCase{"at_the_limit", {"123456789\n"}, 10, {"123456789\n"}, 0},
                    SplitCase{"overlong_then_normal", {"12345", "678901\n", "ok\n"}, 10, {"ok\n"}, 1},
                    SplitCase{"overlong_unterminated", {"ok\n", "12345678901"}, 10, {"ok\n"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

util::Json line(const char* text) { return *util::read_json_sorted(text); }

TEST(RunFacts, StageTimingsCountEachNewStageAndAddRepeatsIntoOne) {
  RunFacts facts;
  const std::vector<std::pair<const char*, std::uint64_t>> lines = {
      {"init", 0},     {"decode", 10},  {"analyze", 30},  {"write", 60},   {"load", 100},
      {"separate", 150}, {"separate", 400}, {"write", 900}, {"done", 1000}};
  for (const auto& [stage, at] : lines)
    observe_line(facts, util::Json{{"stage", stage}, {"pct", 1}}, at);
  std::vector<std::string> names;
  for (const auto& [name, at] : facts.stage_timings) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"init", "decode", "analyze", "write", "load", "separate", "write"}));

  facts.duration_ms = 1200;
  RunInfo info{"sep-x", "/jobs/x", "ABCD1234", "fast", "auto", {}, {}};
  const auto job = build_recent_job(facts, info, true, std::nullopt, std::nullopt);
  std::vector<std::pair<std::string, std::uint64_t>> totals;
  for (const auto& s : job.stages) totals.emplace_back(s.name, s.ms);
  // write: 60 -> 100 (40) plus 900 -> end 1200 (300); separate: 150 -> 900.
  EXPECT_EQ(totals, (std::vector<std::pair<std::string, std::uint64_t>>{
                        {"init", 10}, {"decode", 20}, {"analyze", 30}, {"write", 340}, {"load", 50}, {"separate", 750}}));
  EXPECT_EQ(job.kind, "separation");
  EXPECT_EQ(job.code, "ABCD1234");
  EXPECT_EQ(job.mode, "fast");
  EXPECT_EQ(job.device, "auto") << "no device reported: the requested one";
  EXPECT_EQ(job.duration_ms, 1200u);
}

TEST(RunFacts, OnlyMeaningfulStagesAreTimed) {
  RunFacts facts;
  for (const char* stage : {"progress", "preflight", "error", "", "done"}) observe_line(facts, util::Json{{"stage", stage}}, 1);
  observe_line(facts, util::Json{{"stage", std::string(33, 's')}}, 2);
  observe_line(facts, util::Json{{"stage", std::string(32, 's')}}, 3);
  observe_line(facts, util::Json{{"pct", 5}}, 4);
  ASSERT_EQ(facts.stage_timings.size(), 1u);
  EXPECT_EQ(facts.stage_timings[0].first, std::string(32, 's'));
}

TEST(RunFacts, TheDoneLineGivesTheDeviceAndTheStemCountAndAnErrorCodeIsCleaned) {
  RunFacts facts;
  observe_line(facts, line(R"({"stage":"separate","code":"cuda_oom","error":"Sin memoria"})"), 1);
  observe_line(facts, line(R"({"stage":"separate","error":""})"), 2);
  observe_line(facts, line(R"({"stage":"done","stems":{"a":"1","b":"2"},"device_used":"cuda","device_name":"RTX",)"
                           R"("device_fallback":true})"),
               3);
  EXPECT_EQ(facts.device_used, "cuda");
  EXPECT_EQ(facts.device_name, "RTX");
  EXPECT_EQ(facts.device_fallback, true);
  EXPECT_EQ(facts.stem_count, 2u);
  EXPECT_EQ(facts.error_code, "cuda_oom");
  EXPECT_EQ(facts.last_error, "Sin memoria") << "an empty error leaves the last one";

  // A later done line without them clears them; an array counts its items.
  observe_line(facts, line(R"({"stage":"done","stems":["a","b","c"],"code":"  "})"), 4);
  EXPECT_FALSE(facts.device_used);
  EXPECT_FALSE(facts.device_fallback);
  EXPECT_EQ(facts.stem_count, 3u);
  EXPECT_EQ(facts.error_code, "cuda_oom") << "a code that cleans to nothing leaves the last one";

  observe_line(facts, line(R"({"stage":"x","code":"/Users/ana/Music/song.mp3 failed"})"), 5);
  EXPECT_EQ(facts.error_code, "<ruta> failed");
}

class JobEnd : public JobRoad {
 protected:
  // The entries the folder's lock made in it.
  static int ours_in(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().starts_with(".trako-job-");
    return n;
  }

  util::Json telemetry_event(std::size_t i = 0) {
    const auto requests = service->requests();
    EXPECT_GT(requests.size(), i);
    if (requests.size() <= i) return {};
    return util::read_json_sorted(requests[i].body)->at("events")[0];
  }
};

TEST_F(JobEnd, AFinishedAssistantJobIsRecordedNotedAndReported) {
  sign_in_with_service();
  fake_worker(R"(
emit(stage="init", pct=2, message="Preparando trabajo")
emit(stage="decode", pct=8)
os.makedirs(os.path.join(out, "stems"))
for name in ("vocals", "other"):
    open(os.path.join(out, "stems", name + ".wav"), "w").close()
open(os.path.join(out, "My Song-original.wav"), "w").close()
emit(stage="separate", pct=40)
manifest()
emit(stage="done", pct=100, message="Separación completada", manifest=os.path.join(out, "manifest.json"),
     stems={n: os.path.join(out, "stems", n + ".wav") for n in ("vocals", "other")},
     device_used="cpu", device_name="CPU", device_fallback=False)
)");
  const auto id = start(lib::SeparateRequest{song}, std::string("  Claude Desktop "));
  ASSERT_TRUE(id) << failure;
  wait_for_end();

  const auto r = record(*id);
  EXPECT_EQ(r->status, lib::JobStatus::done);
  EXPECT_EQ(r->pct, 100u);
  EXPECT_EQ(r->message, "Trabajo finalizado");
  EXPECT_EQ(r->files, (std::vector<std::string>{(folder / "My Song-original.wav").string(),
                                                (folder / "manifest.json").string(),
                                                (folder / "requested-by.json").string()}));
  EXPECT_EQ(r->stems->size(), 2u);
  EXPECT_EQ(slurp(folder / "requested-by.json"), R"({"requester":"Claude","v":1})");
  EXPECT_EQ(ours_in(folder), 0) << "the folder's lock leaves no trace in a finished job";

  EXPECT_EQ(sink->stages(), (std::vector<std::string>{"init", "decode", "separate", "done", "finished"}));
  for (const auto& e : sink->events()) EXPECT_EQ(e.payload.at("ai").at("requester"), "  Claude Desktop ");
  EXPECT_EQ(sink->events().back().payload.at("message"), "Trabajo finalizado");
  EXPECT_FALSE(running_pid());

  const auto jobs = saved_account().recent_jobs;
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].ok);
  EXPECT_EQ(jobs[0].code, lib::job_code(*id));
  EXPECT_EQ(jobs[0].stems, 2u);
  EXPECT_EQ(jobs[0].device, "cpu");
  EXPECT_FALSE(jobs[0].error_code);
  std::vector<std::string> stages;
  for (const auto& s : jobs[0].stages) stages.push_back(s.name);
  EXPECT_EQ(stages, (std::vector<std::string>{"init", "decode", "separate"}));

  const util::Json event = telemetry_event();
  EXPECT_EQ(event.at("event_name"), "song_separated");
  EXPECT_EQ(event.at("event_type"), "usage");
  const util::Json& d = event.at("details");
  EXPECT_EQ(d.at("profile"), "fast");
  EXPECT_EQ(d.at("device"), "auto");
  EXPECT_EQ(d.at("device_used"), "cpu");
  EXPECT_EQ(d.at("device_name"), "CPU");
  EXPECT_EQ(d.at("device_fallback"), false);
  EXPECT_TRUE(d.at("duration_ms").is_number_unsigned());
}

struct FailureCase {
  const char* name;
  const char* body;              // the fake worker after its prelude
  std::vector<const char*> stages;  // the events sent, in order
  std::string error;             // the final event's and the record's error
  std::string detail;            // what the account file and telemetry keep
  std::vector<std::string> recent_errors;  // without their time stamps
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class JobFailure : public JobEnd, public testing::WithParamInterface<FailureCase> {};

// What a run has written when it fails: the copy of the song, stems cut
// short, the scratch folder the app made for it with the decoded input.
constexpr const char* kPartialRun = R"(
note('worker', os.getpid())
work = os.environ["TRAKO_WORK_DIR"]
assert os.path.dirname(work) == out and os.path.isdir(work)
os.makedirs(os.path.join(out, "stems"))
made(os.path.join(out, "stems"), "d")
for name in ("My Song-original.wav", "stems/drums.wav", "stems/vocals.wav", os.path.join(work, "input.wav")):
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"RIFF" + bytes(4096))
    if not name.startswith(work):
        made(os.path.join(out, name))
)";

TEST_P(JobFailure, FailsWithAReadableErrorAndLeavesNothingRunningNorAnyOfItsFiles) {
  const FailureCase& c = GetParam();
  sign_in_with_service();
  const fs::path users = t.write("jobs/Mis cosas/nota.txt", "mine").parent_path();
  fake_worker(std::string(kPartialRun) + c.body);
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end();

  EXPECT_EQ(sink->stages(), std::vector<std::string>(c.stages.begin(), c.stages.end()));
  EXPECT_EQ(sink->events().back().payload.at("error"), c.error);
  const auto r = record(*id);
  EXPECT_EQ(r->status, lib::JobStatus::failed);
  EXPECT_EQ(r->error, c.error);
  EXPECT_FALSE(running_pid());
  EXPECT_TRUE(testutil::process_ended(noted_pid("worker")));
  EXPECT_FALSE(fs::exists(folder)) << "a failed job leaves none of its files";
  EXPECT_EQ(slurp(users / "nota.txt"), "mine");

  const auto saved = saved_account();
  ASSERT_EQ(saved.recent_jobs.size(), 1u);
  EXPECT_FALSE(saved.recent_jobs[0].ok);
  EXPECT_EQ(saved.recent_jobs[0].error_detail, c.detail);
  std::vector<std::string> errors;
  for (const auto& e : saved.recent_errors) errors.push_back(e.substr(e.find("] ") + 2));
  EXPECT_EQ(errors, c.recent_errors);

  const util::Json event = telemetry_event();
  EXPECT_EQ(event.at("event_name"), "separation_failed");
  EXPECT_EQ(event.at("event_type"), "error");
  EXPECT_EQ(event.at("details").at("error"), c.detail);
  EXPECT_EQ(event.at("details").at("stage"), "separation");
}

const std::string kStatus1 = "El motor terminó con el código de error 1.";

INSTANTIATE_TEST_SUITE_P(
    Workers, JobFailure,
    testing::Values(
        FailureCase{"crash_by_signal",
                    "emit(stage='init', pct=2)\nsys.stderr.write('Fatal Python error: Segmentation fault\\n')\n"
                    "sys.stderr.flush()\nos.kill(os.getpid(), signal.SIGKILL)\n",
                    {"init", "error"},
                    "El motor se detuvo de golpe: lo terminó la señal 9 (SIGKILL). Fatal Python error: Segmentation fault",
                    "El motor se detuvo de golpe: lo terminó la señal 9 (SIGKILL).",
                    {"El motor se detuvo de golpe: lo terminó la señal 9 (SIGKILL).",
                     "El motor se detuvo de golpe: lo terminó la señal 9 (SIGKILL). Su salida de errores: Fatal Python error: "
                     "Segmentation fault"}},
        FailureCase{"traceback_without_error_line",
                    "sys.stderr.write('Traceback (most recent call last):\\nRuntimeError: boom\\n')\nsys.exit(1)\n",
                    {"error"},
                    "El motor terminó con el código de error 1. Traceback (most recent call last):\nRuntimeError: boom",
                    kStatus1,
                    // One entry on one line: the traceback's line break shown as a sign.
                    {kStatus1, "El motor terminó con el código de error 1. Su salida de errores: Traceback (most recent call "
                               "last):\u240ARuntimeError: boom"}},
        FailureCase{"error_line_then_exit_1",
                    "emit(stage='init', pct=2)\nemit(stage='error', pct=0, error='No se pudo leer el audio')\n"
                    "sys.stderr.write('noise\\n')\nsys.exit(1)\n",
                    {"init", "diagnostic", "error"},
                    "No se pudo leer el audio",
                    "No se pudo leer el audio",
                    {"La separación no pudo completarse: No se pudo leer el audio"}},
        FailureCase{"exit_0_without_manifest", "emit(stage='init', pct=2)\nemit(stage='done', pct=100)\n",
                    {"init", "done", "error"}, std::string(kNoManifest), std::string(kNoManifest),
                    {std::string(kNoManifest)}},
        FailureCase{"garbage_lines",
                    "print('not json')\nprint('   ')\nprint('[1, 2]')\nprint('{\"stage\": \"decode\", \"pct\": \"x\"}')\n"
                    "print('{\"stage\": ')\nsys.stdout.flush()\nsys.exit(3)\n",
                    {"progress", "decode", "error"},
                    "El motor terminó con el código de error 3.",
                    "El motor terminó con el código de error 3.",
                    {"El motor terminó con el código de error 3."}}),
    [](const auto& info) { return std::string(info.param.name); });

// A memory cgroup of the test's with a limit, made under this process's own
// (the v1 memory controller, or cgroup v2 where this process's cgroup may
// hand the controller down to it), which this process enters for a while:
// what it starts meanwhile is in it too. Empty, with the reason, where the
// machine lets the test make none.
class LimitedCgroup {
 public:
  static std::variant<std::unique_ptr<LimitedCgroup>, std::string> make(std::uint64_t bytes) {
    const auto cgroup = util::read_file("/proc/self/cgroup", 1 << 20);
    const auto mounts = util::read_file("/proc/self/mountinfo", 1 << 20);
    if (!cgroup || !mounts) return std::string("/proc/self/cgroup or mountinfo cannot be read");
    std::string why = "no cgroup file system with the memory controller is mounted";
    for (const fs::path& counter : kill_counter_files(*cgroup, *mounts)) {
      const bool v2 = counter.filename() == "memory.events";
      const fs::path own = counter.parent_path();
      const fs::path dir = own / fmt::format("trako-oom-{}", ::getpid());
      std::error_code ec;
      if (!fs::create_directory(dir, ec)) {
        why = fmt::format("{} cannot be made: {}", dir.string(), ec ? ec.message() : "it exists");
        continue;
      }
      auto made = std::unique_ptr<LimitedCgroup>(new LimitedCgroup(own, dir));
      const auto limit = std::to_string(bytes);
      // The controller handed down (v2), then the limit, swap included, so
      // that the kernel kills rather than swaps.
      const bool limited =
          v2 ? write(own / "cgroup.subtree_control", "+memory") && write(dir / "memory.max", limit) &&
                   (!fs::exists(dir / "memory.swap.max") || write(dir / "memory.swap.max", "0"))
             : write(dir / "memory.limit_in_bytes", limit) &&
                   (!fs::exists(dir / "memory.memsw.limit_in_bytes") ||
                    write(dir / "memory.memsw.limit_in_bytes", limit));
      if (limited) return made;
      why = fmt::format("no memory limit can be set in {}", dir.string());
    }
    return why;
  }

  // Moves this process into the cgroup, and back.
  bool enter() { return inside_ = write(dir_ / "cgroup.procs", std::to_string(::getpid())); }
  void leave() {
    if (inside_) inside_ = !write(own_ / "cgroup.procs", std::to_string(::getpid()));
  }

  ~LimitedCgroup() {
    leave();
    std::error_code ec;
    fs::remove(dir_, ec);  // rmdir: a cgroup folder holds no files of its own
  }

 private:
  LimitedCgroup(fs::path own, fs::path dir) : own_(std::move(own)), dir_(std::move(dir)) {}

  static bool write(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }

  fs::path own_;
  fs::path dir_;
  bool inside_ = false;
};

// A worker that runs out of memory in a memory limit is killed by the
// kernel, and the job's end says so and what to do; one killed there by
// another hand is told as any killed worker.
TEST_F(JobEnd, AWorkerKilledForWantOfMemoryIsToldAsSuch) {
  auto cgroup = LimitedCgroup::make(96u << 20);
  if (auto* why = std::get_if<std::string>(&cgroup)) GTEST_SKIP() << "no memory limit can be made here: " << *why;
  auto& limited = *std::get<std::unique_ptr<LimitedCgroup>>(cgroup);
  sign_in_with_service();
  struct Case {
    const char* body;
    bool for_memory;
  };
  const Case cases[] = {
      // The kernel picks the worker: it asks to be picked, and holds the memory.
      {"open('/proc/self/oom_score_adj', 'w').write('1000')\n"
       "emit(stage='init', pct=2)\n"
       "hold = [b'\\x01' * (16 << 20) for _ in range(64)]\n"
       "emit(stage='error', pct=0, error='the limit did not hold')\nsys.exit(3)\n",
       true},
      {"emit(stage='init', pct=2)\nos.kill(os.getpid(), signal.SIGKILL)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_worker(c.body);
    ASSERT_TRUE(limited.enter());
    const auto id = start();
    limited.leave();
    ASSERT_TRUE(id) << failure;
    wait_for_end();
    const std::string error = sink->events().back().payload.at("error");
    if (!c.for_memory) {
      EXPECT_EQ(error, "El motor se detuvo de golpe: lo terminó la señal 9 (SIGKILL).");
      continue;
    }
    const std::string expected =
        fmt::format("{} Detalle: signal: 9 (SIGKILL), oom_kill 0 → 1 en memory.", kOutOfMemory);
    EXPECT_TRUE(error.starts_with(expected)) << error;
    const auto saved = saved_account();
    ASSERT_FALSE(saved.recent_errors.empty());
    const std::string& recent = saved.recent_errors.back();
    EXPECT_EQ(recent.substr(recent.find("] ") + 2), error);
    EXPECT_EQ(saved.recent_jobs.back().error_detail, error);
  }
}

// Songs named like words of that sentence: the sentence stays whole in the
// recent errors, the recent jobs and the diagnostic file, one entry and
// one line each, and nothing is left of the songs' paths and file names.
TEST_F(JobEnd, AWorkerKilledForWantOfMemoryKeepsTheSentenceWholeWhateverTheSongIsNamed) {
  auto cgroup = LimitedCgroup::make(96u << 20);
  if (auto* why = std::get_if<std::string>(&cgroup)) GTEST_SKIP() << "no memory limit can be made here: " << *why;
  auto& limited = *std::get<std::unique_ptr<LimitedCgroup>>(cgroup);
  sign_in_with_service();
  fake_worker("open('/proc/self/oom_score_adj', 'w').write('1000')\n"
              "emit(stage='init', pct=2)\n"
              "hold = [b'\\x01' * (16 << 20) for _ in range(64)]\n"
              "sys.exit(3)\n");
  const std::string said = fmt::format("{} Detalle: signal: 9 (SIGKILL), oom_kill ", kOutOfMemory);
  const std::vector<std::string> words = {"corta", "memoria", "programas", "equipo"};
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    song = t.write("music/" + word + ".wav", "not really audio").string();
    ASSERT_TRUE(limited.enter());
    const auto id = start();
    limited.leave();
    ASSERT_TRUE(id) << failure;
    wait_for_end();
    const auto saved = saved_account();
    const std::string& recent = saved.recent_errors.back();
    const std::string entry = recent.substr(recent.find("] ") + 2);
    EXPECT_TRUE(entry.starts_with(said)) << entry;
    EXPECT_EQ(saved.recent_jobs.back().error_detail, entry);
  }
  const auto saved = saved_account();
  EXPECT_EQ(saved.recent_errors.size(), words.size()) << "one entry each";

  const std::string diagnostic = testutil::exported_diagnostic(t, t / "data" / "account.json");
  const auto errors = testutil::diagnostic_section(diagnostic, "Errores recientes:");
  const auto jobs = testutil::diagnostic_section(diagnostic, "Últimos trabajos:");
  ASSERT_EQ(errors.size(), words.size()) << diagnostic;
  ASSERT_EQ(jobs.size(), words.size()) << diagnostic;
  for (const auto& line : errors) EXPECT_NE(line.find("] " + said), std::string::npos) << line;
  for (const auto& line : jobs) EXPECT_NE(line.find(" · error - " + said), std::string::npos) << line;
  for (const std::string& word : words) EXPECT_EQ(diagnostic.find(word + ".wav"), std::string::npos) << word;
  EXPECT_EQ(diagnostic.find((t / "music").string()), std::string::npos);
  EXPECT_EQ(diagnostic.find("<archivo>"), std::string::npos) << diagnostic;
}

// How a run ends while the user's file is in its folder.
enum class RunEnd { killed, error_line, no_manifest, cancel };
void PrintTo(RunEnd e, std::ostream* os) {
  *os << (e == RunEnd::killed ? "killed" : e == RunEnd::error_line ? "error_line" : e == RunEnd::no_manifest ? "no_manifest" : "cancel");
}

// A worker's error in a tool's or a library's words that name an errno
// (FFmpeg reading the song, a decoder's "(os error N)", Python's
// "[Errno N]"), for the song or a file of the job: the job ends with the
// app's Spanish sentence for it, never with those words. {song}, {music}
// and {stems} stand for the song, its folder and the job's stems folder;
// {job} and {jobs}, for the job folder and the folder that holds it.
struct WordsCase {
  const char* name;
  const char* words;
  const char* told;
};
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class WorkerWords : public JobEnd, public testing::WithParamInterface<WordsCase> {
 protected:
  std::string filled(std::string text) const {
    const auto put = [&](const std::string& key, const std::string& value) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    };
    put("{song}", song);
    put("{music}", fs::path(song).parent_path().string());
    put("{stems}", (folder / "stems").string());
    put("{jobs}", folder.parent_path().string());
    put("{job}", folder.string());
    return text;
  }
};

TEST_P(WorkerWords, AreToldInTheAppsOwnSentence) {
  fake_worker(R"(
import json
song = args["--input"]
words = json.loads(os.environ["FAKE_WORDS"]).replace("{song}", song).replace("{stems}", os.path.join(out, "stems"))
emit(stage="init", pct=2)
emit(stage="error", pct=0, error=words)
sys.exit(1)
)");
  const testutil::ScopedEnv words("FAKE_WORDS", util::OrderedJson(GetParam().words).dump());
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end();
  const auto r = record(*id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, lib::JobStatus::failed);
  EXPECT_EQ(r->error, filled(GetParam().told));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, WorkerWords,
    testing::Values(
        WordsCase{"ffmpeg_reading_the_song", "{song}: Input/output error",
                  "La unidad de la carpeta «{music}» no responde (falla al leer o escribir). Comprueba que sigue "
                  "conectada e inténtalo de nuevo."},
        WordsCase{"a_decoder_reading_the_song",
                  "When trying to load using sphn, got the following error: {song}: Input/output error (os error 5)",
                  "La unidad de la carpeta «{music}» no responde (falla al leer o escribir). Comprueba que sigue "
                  "conectada e inténtalo de nuevo."},
        WordsCase{"python_missing_the_song", "[Errno 2] No such file or directory: '{song}'",
                  "Ya no se encuentra la canción «{song}»: se ha desconectado su unidad o la ha movido otro programa. "
                  "Comprueba que sigue ahí e inténtalo de nuevo."},
        WordsCase{"python_missing_a_file_of_the_job", "[Errno 2] No such file or directory: '{stems}/bass.wav'",
                  "Falta un archivo de la carpeta del trabajo «{job}»: se ha desconectado su unidad o lo ha quitado "
                  "otro programa. Inténtalo de nuevo."},
        WordsCase{"a_stem_the_drive_would_not_write", "{stems}/bass.wav: Input/output error",
                  "La unidad de la carpeta «{jobs}» no responde (falla al leer o escribir). Comprueba que sigue "
                  "conectada e inténtalo de nuevo."}),
    [](const auto& info) { return std::string(info.param.name); });

class JobEndWithUsersFiles : public JobEnd, public testing::WithParamInterface<RunEnd> {};

// A file the user moved into the running job's folder (its only copy) and
// a folder of the user's named like a scratch folder survive the job's
// failure or cancel; what the run made goes, the folder stays, and the
// job's end says why. The account keeps the failure's own words.
TEST_P(JobEndWithUsersFiles, KeepTheUsersFilesAndTheFolderAndRemoveOnlyWhatTheRunMade) {
  sign_in_with_service();
  fake_worker(std::string(kPartialRun) + R"(
emit(stage="init", pct=2)
while not os.path.exists(os.path.join(os.environ["FAKE_NOTES"], "go")):
    time.sleep(0.01)
end = open(os.path.join(os.environ["FAKE_NOTES"], "go")).read()
if end == "killed":
    os.kill(os.getpid(), signal.SIGKILL)
if end == "error_line":
    emit(stage="error", pct=0, error="No se pudo leer el audio")
    sys.exit(1)
if end == "no_manifest":
    emit(stage="done", pct=100)
    sys.exit(0)
time.sleep(300)
)");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(sink->wait_for_stage("init", 20s));
  t.write(fs::relative(folder / "Mi única copia.mp3", t.root()).string(), "mine");
  t.write(fs::relative(folder / "trako-kovi-mixes_01" / "mezcla.wav", t.root()).string(), "my mix");
  t.write(fs::relative(folder / "stems" / "mi-pista.wav", t.root()).string(), "mine too");
  const RunEnd end = GetParam();
  if (end == RunEnd::cancel) {
    ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
  } else {
    std::ostringstream name;
    PrintTo(end, &name);
    t.write("notes/go", name.str());
  }
  wait_for_end(30s);

  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(folder)) left.push_back(fs::relative(e.path(), folder).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Mi única copia.mp3", "stems", "stems/mi-pista.wav", "trako-kovi-mixes_01",
                                            "trako-kovi-mixes_01/mezcla.wav"}));
  EXPECT_EQ(slurp(folder / "Mi única copia.mp3"), "mine");
  EXPECT_EQ(slurp(folder / "trako-kovi-mixes_01" / "mezcla.wav"), "my mix");

  const std::string note = "Se ha conservado la carpeta «" + folder.string() + "» porque contiene otros archivos.";
  const auto last = sink->events().back().payload;
  const auto saved = saved_account();
  ASSERT_EQ(saved.recent_jobs.size(), 1u);
  if (end == RunEnd::cancel) {
    EXPECT_EQ(last.at("stage"), "cancelled");
    EXPECT_EQ(last.at("message"), "Separación cancelada. " + note);
    EXPECT_EQ(saved.recent_jobs[0].error_code, "cancelled");
  } else {
    EXPECT_EQ(last.at("stage"), "error");
    const std::string failure = end == RunEnd::killed       ? "El motor se detuvo de golpe: lo terminó la señal 9 (SIGKILL)."
                                : end == RunEnd::error_line ? "No se pudo leer el audio"
                                                            : std::string(kNoManifest);
    EXPECT_EQ(last.at("error"), failure + (failure.ends_with('.') ? " " : ". ") + note);
    EXPECT_EQ(record(*id)->error, last.at("error"));
    EXPECT_EQ(saved.recent_jobs[0].error_detail, failure);
  }
  // Nothing is left for a sweep to take: the folder is the user's now.
  remove_stale_job_folders(folder.parent_path());
  EXPECT_EQ(slurp(folder / "Mi única copia.mp3"), "mine");
}

INSTANTIATE_TEST_SUITE_P(Ends, JobEndWithUsersFiles,
                         testing::Values(RunEnd::killed, RunEnd::error_line, RunEnd::no_manifest, RunEnd::cancel),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

// A manifest says the result is complete: a run that fails after it (a
// crash in its tidying) keeps its files; only its scratch folder goes.
TEST_F(JobEnd, AFailureAfterTheManifestKeepsTheResultAndTidiesIt) {
  fake_worker(std::string(kPartialRun) + "manifest()\nos.kill(os.getpid(), signal.SIGKILL)\n");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end();
  EXPECT_EQ(record(*id)->status, lib::JobStatus::failed);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"My Song-original.wav", "manifest.json", "stems"}));
  EXPECT_EQ(fs::file_size(folder / "stems" / "drums.wav"), 4100u);
}

// A worker that crashes while a child of its own still writes into the job
// folder: the child is ended before the folder is removed, so nothing is
// written there afterwards and the folder stays gone.
TEST_F(JobEnd, AFailedJobsLeftoverChildIsEndedAndWritesNothingAfterTheRemoval) {
  fake_worker(R"(
child = subprocess.Popen([sys.executable, "-c",
    "import os, sys, time\n"
    "record = int(os.environ['TRAKO_JOB_RECORD'])\n" + HANDLE +
    "def made(path, kind):\n"
    "    st = os.stat(path)\n"
    "    dev = (os.major(st.st_dev) << 32) | os.minor(st.st_dev)\n"
    "    os.write(record, f'{kind} {dev} {st.st_ino} 0 {handle(path)}\\n'.encode())\n"
    "stems = os.path.join(sys.argv[1], 'stems')\n"
    "os.makedirs(stems)\n"
    "made(stems, 'd')\n"
    "open(os.path.join(stems, 'bass.wav'), 'ab').close()\n"
    "made(os.path.join(stems, 'bass.wav'), 'f')\n"
    "while True:\n"
    "    os.makedirs(stems, exist_ok=True)\n"
    "    with open(os.path.join(stems, 'bass.wav'), 'ab') as f: f.write(b'x' * 4096)\n"
    "    time.sleep(0.02)\n", out], pass_fds=(3,))
note("worker", os.getpid())
note("child", child.pid)
emit(stage="init", pct=2)
time.sleep(0.5)
os.kill(os.getpid(), signal.SIGKILL)
)");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end();
  EXPECT_EQ(record(*id)->status, lib::JobStatus::failed);
  EXPECT_TRUE(testutil::wait_ended(noted_pid("child"), 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(folder)) << "the child must not bring the folder back";
}

// The job folder is made for the job; one that already held files when
// the worker started (the user's) is never removed, by a failure or the
// sweep, and gets no lock.
TEST_F(JobEnd, AFolderThatAlreadyHeldFilesIsNeverRemoved) {
  fake_worker("emit(stage='init', pct=2)\nsys.exit(1)\n");
  auto id = lib::new_job_id();
  ASSERT_TRUE(id);
  lib::register_job(*state->job_queue, *id, std::nullopt, std::nullopt);
  auto job = prepare_job(app, *state, lib::SeparateRequest{song});
  ASSERT_TRUE(job.ok()) << job.error().message;
  folder = job->output_dir;
  std::ofstream(folder / "nota.txt") << "mine";
  ASSERT_TRUE(launch_worker(app, *state, *job, *id, tasks).ok());
  wait_for_end();
  EXPECT_EQ(record(*id)->status, lib::JobStatus::failed);
  EXPECT_EQ(slurp(folder / "nota.txt"), "mine");
  EXPECT_EQ(ours_in(folder), 0);
  remove_stale_job_folders(t / "jobs");
  EXPECT_EQ(slurp(folder / "nota.txt"), "mine");
}

// With SIGCHLD ignored the system reaps the worker itself, so the wait for
// it fails (ECHILD): the error carries the system's text and nothing else.
TEST_F(JobEnd, AFailedWaitGivesTheSystemsTextAfterTheColon) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  struct Restore {
    struct sigaction* old;
    ~Restore() { ::sigaction(SIGCHLD, old, nullptr); }
  } restore{&old};
  fake_worker("emit(stage='init', pct=2)\n");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end();
  EXPECT_EQ(record(*id)->error, "Error al esperar al worker: No child processes");
  EXPECT_EQ(sink->events().back().payload.at("error"), "Error al esperar al worker: No child processes");
  EXPECT_FALSE(running_pid());
  // Its end unseen, a process of the run might still write: the folder is
  // left, marked, to the sweep, which takes it once nobody holds it.
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_EQ(ours_in(folder), 1);
  remove_stale_job_folders(folder.parent_path());
  EXPECT_FALSE(fs::exists(folder));
}

// A manifest.json the run did not write (here a link) is no result of the
// run's: what the run made goes, and the link stays, with the folder.
TEST_F(JobEnd, AManifestTheRunDidNotWriteIsNoResultAndStays) {
  fake_worker(std::string(kPartialRun) +
              "os.symlink('manifest.json', os.path.join(out, 'manifest.json'))\nsys.exit(1)\n");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end();
  EXPECT_EQ(record(*id)->status, lib::JobStatus::failed);
  EXPECT_FALSE(fs::exists(folder / "stems"));
  EXPECT_TRUE(fs::is_symlink(folder / "manifest.json"));
  EXPECT_EQ(ours_in(folder), 0);
}

TEST_F(JobEnd, ANonObjectLineIsRelayedAsProgressWithItsValue) {
  fake_worker("print('[1, 2]')\nmanifest()\n");
  ASSERT_TRUE(start());
  wait_for_end();
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.at("stage"), "progress");
  EXPECT_EQ(events[0].payload.at("pct"), 0);
  EXPECT_EQ(events[0].payload.at("raw"), util::Json::array({1, 2}));
  EXPECT_EQ(events[1].payload.at("stage"), "finished");
}

TEST_F(JobEnd, AHugeLineIsSkippedAndTheJobStillFinishes) {
  fake_worker(R"(
sys.stdout.write("x" * (8 << 20))
sys.stdout.write("\n")
emit(stage="decode", pct=8)
manifest()
emit(stage="done", pct=100)
)");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end();
  EXPECT_EQ(sink->stages(), (std::vector<std::string>{"decode", "done", "finished"}));
  EXPECT_EQ(record(*id)->status, lib::JobStatus::done);
}

TEST_F(JobEnd, AWorkerThatWritesALotOfStandardErrorNeverBlocks) {
  // 32 MiB is far beyond any pipe's buffer: a worker whose error output is
  // not drained would hang here.
  fake_worker(R"(
sys.stderr.write("e" * (32 << 20) + "\nthe end\n")
sys.stderr.flush()
emit(stage="decode", pct=8)
sys.exit(1)
)");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end(30s);
  const std::string error = *record(*id)->error;
  EXPECT_TRUE(error.starts_with(kStatus1.substr(0, kStatus1.size() - 1) + ". eee")) << error.substr(0, 80);
  EXPECT_TRUE(error.ends_with("\nthe end"));
  // Only the last 16 KiB of standard error are kept.
  EXPECT_LE(error.size(), kStatus1.size() + 1 + util::kPipeTailBytes);
}

TEST_F(JobEnd, CancellingStopsTheWorkerAndItsChildrenAndRemovesTheFolder) {
  sign_in_with_service();
  fake_worker(R"(
child = subprocess.Popen(["sleep", "300"])
note("worker", os.getpid())
note("child", child.pid)
open(os.path.join(out, "My Song-original.wav"), "w").close()
made(os.path.join(out, "My Song-original.wav"))
emit(stage="init", pct=2)
time.sleep(300)
)");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(sink->wait_for_stage("init", 20s));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
  wait_for_end(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopGrace) << "stopped by the terminate signal itself";

  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(testutil::wait_ended(noted_pid("worker"), 5s));
  EXPECT_TRUE(testutil::wait_ended(noted_pid("child"), 5s));
  EXPECT_FALSE(running_pid());
  const auto r = record(*id);
  EXPECT_EQ(r->status, lib::JobStatus::failed);
  EXPECT_EQ(r->error, "La separación se canceló en la app.");
  const auto last = sink->events().back().payload;
  EXPECT_EQ(last.at("stage"), "cancelled");
  EXPECT_EQ(last.at("message"), "Separación cancelada");

  const auto saved = saved_account();
  ASSERT_EQ(saved.recent_jobs.size(), 1u);
  EXPECT_EQ(saved.recent_jobs[0].error_code, "cancelled");
  EXPECT_FALSE(saved.recent_jobs[0].error_detail);
  EXPECT_TRUE(saved.recent_errors.empty());
  EXPECT_TRUE(service->requests().empty()) << "a cancelled job sends no telemetry";

  auto again = engine_cmds::cancel_separation(*state);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "No hay una separación en curso.");
}

TEST_F(JobEnd, AWorkerThatIgnoresTheStopSignalIsKilledAfterTheGrace) {
  fake_worker(testutil::kTreeIgnoringTerm);
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(sink->wait_for_stage("init", 20s));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
  wait_for_end(30s);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kStopGrace - 500ms);
  EXPECT_TRUE(testutil::wait_ended(noted_pid("worker"), 5s));
  EXPECT_TRUE(testutil::wait_ended(noted_pid("child"), 5s));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(record(*id)->error, "La separación se canceló en la app.");
}

TEST_F(JobEnd, ACancelThatComesTooLateToStopACompleteRunIsIgnored) {
  fake_worker(R"(
manifest()
emit(stage="done", pct=100)
time.sleep(1)
)");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(sink->wait_for_stage("done", 20s));
  state->job_cancel_requested->store(true);
  wait_for_end();
  EXPECT_EQ(record(*id)->status, lib::JobStatus::done);
  EXPECT_TRUE(fs::exists(folder / "manifest.json"));
  EXPECT_EQ(sink->stages().back(), "finished");
}

TEST_F(JobEnd, WhileTheSlotHoldsAnIdThatIdIsStillTheWorkers) {
  // Whoever signals the id in the slot holds the slot's lock; the reader
  // frees the slot before it reaps the worker, so under that lock the id is
  // always our own child, alive or not yet reaped, never a recycled one.
  fake_worker("manifest()\n");
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0}, strangers{0};
  std::thread checker([&] {
    while (!stop) {
      state->worker_pid->with([&](std::optional<std::uint32_t>& pid) {
        if (!pid) return;
        ++checked;
        // A reaped process's entry may vanish under the read.
        auto read = util::read_file("/proc/" + std::to_string(*pid) + "/stat", 4096);
        const std::string stat = read ? *read : std::string();
        const auto close = stat.rfind(')');
        long ppid = -1;
        if (close != std::string::npos) std::sscanf(stat.c_str() + close + 2, "%*c %ld", &ppid);
        if (ppid != ::getpid()) ++strangers;
      });
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(start()) << failure;
    wait_for_end();
  }
  stop = true;
  checker.join();
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(strangers.load(), 0);
}

TEST_F(JobEnd, AJobOfTheUserInterfaceGetsNoRequesterNote) {
  fake_worker("manifest()\n");
  ASSERT_TRUE(start());
  wait_for_end();
  EXPECT_FALSE(fs::exists(folder / "requested-by.json"));
  EXPECT_EQ(sink->stages(), std::vector<std::string>{"finished"});
}

}  // namespace
}  // namespace engine
