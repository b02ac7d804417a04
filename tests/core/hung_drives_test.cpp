// SPDX-License-Identifier: MIT
// Drives that hiccup or hang, with the real worker where a run is involved:
// a separation into a folder whose drive fails a look now and then (a USB
// hub's hiccup, a network share's retry) finishes whole; a saved folder
// whose drive stops answering (its FUSE daemon stopped: a hung stick or
// share) holds up neither the History's other folders nor a delete on the
// internal disk, and comes back once it answers; a request on a share that
// holds its calls (a start, an export, a waveform, a delete, a size, an
// open) answers within two seconds and leaves nothing half-made. Each mount
// lives in a mount namespace of the test's own; a hung daemon is always
// resumed, let go or killed before the test ends, and nothing here waits on
// it unbounded.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "engine/worker_monitor.h"
#include "flaky_folder.h"
#include "history/saved_roots.h"
#include "job_fixtures.h"
#include "lib/command_table.h"
#include "private_mounts.h"
#include "real_engine.h"
#include "soon.h"
#include "usb_stick.h"
#include "util/detached_thread.h"
#include "util/drive_bound.h"
#include "util/unique_fd.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::soon;
using namespace std::chrono_literals;
using util::OrderedJson;
using Clock = std::chrono::steady_clock;

// A command run on a thread of its own, so that a command that hangs on a
// drive never hangs the test.
class Running {
 public:
  Running(const lib::ManagedState& app, std::string command, OrderedJson args) : shared_(std::make_shared<Shared>()) {
    util::start_detached("command", [&app, shared = shared_, command = std::move(command), args = std::move(args)] {
      auto r = lib::run_command(app, command, args);
      std::lock_guard lock(shared->m);
      shared->result = r ? std::move(*r) : lib::CommandResult(util::Error{util::ErrorCode::invalid_input, "unknown"});
      shared->cv.notify_all();
    });
  }
  // Its answer once it came, waiting at most `limit` for it.
  std::optional<lib::CommandResult> answer(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->m);
    if (!shared_->cv.wait_for(lock, limit, [&] { return shared_->result.has_value(); })) return std::nullopt;
    return shared_->result;
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<lib::CommandResult> result;
  };
  std::shared_ptr<Shared> shared_;
};

// A command's answer and how long it took, or none when it has not answered
// within `limit` (`unblock` then ends the hang, and the command is waited
// for before the test goes on).
struct Timed {
  std::optional<lib::CommandResult> result;
  Clock::duration took{};
};
Timed timed(const lib::ManagedState& app, std::string command, OrderedJson args, std::chrono::seconds limit,
            const std::function<void()>& unblock) {
  const auto began = Clock::now();
  Running running(app, std::move(command), std::move(args));
  Timed out;
  out.result = running.answer(limit);
  out.took = Clock::now() - began;
  if (!out.result) {
    unblock();
    (void)running.answer(std::chrono::hours(1));
  }
  return out;
}

std::vector<std::string> dirs(const OrderedJson& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.at("dir"));
  std::sort(out.begin(), out.end());
  return out;
}

class FlakyDrives : public testutil::RealSeparation {
 protected:
  void SetUp() override {
    if (!testutil::in_private_mounts_run()) return;
    RealSeparation::SetUp();
  }
};

// One failed look, and a second later five more within a second, while the
// run computes: the app looks at the job folder every second all along and
// never takes the drive for gone; the run finishes whole, as if nothing had
// happened. The worker is held stopped while the looks fail, so that they
// fall within the run however fast or loaded the machine is; how long the
// run then takes is the machine's, not the drive's.
TEST_F(FlakyDrives, ASeparationToAFolderThatFailsALookAndThenFiveFinishesWhole) {
  IN_PRIVATE_MOUNTS();
  testutil::FlakyFolder share;
  const std::string why = share.mount(t.mkdir("share-source"), t / "share", t / "flaky.log");
  if (!why.empty()) GTEST_SKIP() << why;
  lib::SeparateRequest r{song};
  r.output_dir = (t / "share/Stems").string();
  r.device = "cpu";
  const auto id = start(r);
  ASSERT_TRUE(id) << failure;
  // Under way: the song's copy is written.
  const auto ended = [&] {
    const auto rec = record(*id);
    return !rec || rec->status == lib::JobStatus::done || rec->status == lib::JobStatus::failed;
  };
  ASSERT_TRUE(soon([&] { return fs::exists(folder / "Demo Song-original.wav") || ended(); }, 600s)) << "no copy";
  const auto pid = running_pid();
  ASSERT_TRUE(pid) << "the run ended before its looks failed: " << record(*id)->error.value_or("");
  {
    const testutil::StoppedGroup held(static_cast<pid_t>(*pid));
    share.fail(1, 3600s);
    ASSERT_TRUE(soon([&] { return share.failed() >= 1; }, 120s)) << "no look failed";
    std::this_thread::sleep_for(1s);
    // Five more within a second, armed again until one of them fails: a
    // loaded machine may look less often than that.
    bool burst = false;
    for (const auto began = Clock::now(); !burst && Clock::now() - began < 120s;) {
      share.fail(5, 1s);
      burst = soon([&] { return share.failed() >= 2; }, 1500ms);
    }
    ASSERT_TRUE(burst) << "no look of the burst failed";
    std::this_thread::sleep_for(1200ms);  // the burst's second is over
    ASSERT_TRUE(running_pid()) << "the run ended while its looks failed: " << record(*id)->error.value_or("");
  }

  // Only a run that never ends is waited for no longer.
  wait_for_end(1200s);
  const auto rec = record(*id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, lib::JobStatus::done) << rec->error.value_or("") << " (" << share.failed() << " looks failed)";
  EXPECT_EQ(rec->message, std::string(kJobFinishedMessage));
  std::set<std::string> stems;
  for (const auto& e : fs::directory_iterator(folder / "stems")) stems.insert(e.path().filename().string());
  EXPECT_EQ(stems, (std::set<std::string>{"bass.wav", "drums.wav", "other.wav", "vocals.wav"}));
  std::vector<std::string> hidden;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".trako-") || e.path().filename().string().starts_with("trako-kovi-"))
      hidden.push_back(e.path().filename().string());
  EXPECT_EQ(hidden, std::vector<std::string>{}) << "the run tidied up";
}

// --- a saved folder that does not answer ---------------------------------------------

class HungSavedFolder : public testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::in_private_mounts_run()) return;
    app->jobs_dir = t.mkdir("jobs");
    app->engine_home = t / "engine-home";
    state.manage(std::make_shared<lib::EngineManager>(app->engine_home, app));
    state.manage(app);
    state.manage(saved);
  }

  lib::CommandResult run(std::string_view command, const OrderedJson& args) {
    auto r = lib::run_command(state, command, args);
    if (!r) return util::Error{util::ErrorCode::invalid_input, "unknown command"};
    return std::move(*r);
  }

  testutil::TempTree t;
  std::shared_ptr<lib::AppState> app = std::make_shared<lib::AppState>();
  std::shared_ptr<lib::SavedJobRoots> saved = std::make_shared<lib::SavedJobRoots>(t.mkdir("data"));
  lib::ManagedState state;
  testutil::UsbStick stick;
};

const std::vector<std::string> kFour = {"vocals", "drums", "bass", "other"};

// A share saved beside the jobs folder stops answering: the History lists
// the jobs folder's jobs within two seconds, the share's as it last saw
// them, and names the share, a second listing as fast; a job of the jobs
// folder is measured and deleted meanwhile; once the share answers, its job
// is listed again.
TEST_F(HungSavedFolder, ListsWhatAnswersNamesTheShareAndDeletesMeanwhile) {
  IN_PRIVATE_MOUNTS();
  const std::string why = stick.make(testutil::Stick::ext4, t.mkdir("usb"), 16, /*pullable=*/true);
  if (!why.empty()) GTEST_SKIP() << why;
  std::vector<fs::path> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(testutil::write_job(t, fmt::format("jobs/job-{}", i), kFour));
  const fs::path shared = testutil::write_job(t, "usb/stick/Sets/shared-1", kFour);
  saved->remember_job(shared, app->jobs_dir);
  const std::string share = (stick / "Sets").string();
  const OrderedJson list_args = {{"extraDirs", OrderedJson::array()}, {"withStatus", true}};
  auto before = run("list_jobs", list_args);
  ASSERT_TRUE(before.ok()) << before.error().message;
  ASSERT_EQ(before->at("entries").size(), 4u) << before->dump();

  ASSERT_EQ(stick.hang(), "");
  const auto unblock = [&] { stick.answer(); };
  for (int listing = 1; listing <= 2; ++listing) {
    const Timed listed = timed(state, "list_jobs", list_args, 20s, unblock);
    ASSERT_TRUE(listed.result) << "listing " << listing << " waited for the share";
    ASSERT_TRUE(listed.result->ok()) << listed.result->error().message;
    EXPECT_LT(listed.took, 2s) << "listing " << listing;
    EXPECT_EQ(dirs(listed.result->value().at("entries")),
              (std::vector<std::string>{jobs[0].string(), jobs[1].string(), jobs[2].string(), shared.string()}));
    EXPECT_EQ(listed.result->value().at("notAnswering"), OrderedJson::array({share}));
  }
  const OrderedJson job_args = {{"dir", jobs[1].string()}, {"extraDirs", OrderedJson::array()}};
  const Timed measured = timed(state, "job_disk_usage", job_args, 20s, unblock);
  ASSERT_TRUE(measured.result) << "the size waited for the share";
  EXPECT_TRUE(measured.result->ok()) << measured.result->error().message;
  EXPECT_LT(measured.took, 2s);
  const Timed deleted = timed(state, "delete_job", job_args, 20s, unblock);
  ASSERT_TRUE(deleted.result) << "the delete waited for the share";
  EXPECT_TRUE(deleted.result->ok()) << deleted.result->error().message;
  EXPECT_LT(deleted.took, 4s) << "a delete looks at the folder for a second";
  EXPECT_FALSE(fs::exists(jobs[1]));
  // A job on the share itself is told at once as a drive that does not answer.
  const Timed refused = timed(state, "delete_job", {{"dir", shared.string()}, {"extraDirs", OrderedJson::array()}},
                              20s, unblock);
  ASSERT_TRUE(refused.result);
  ASSERT_FALSE(refused.result->ok());
  EXPECT_EQ(refused.result->error().message, "La unidad de la carpeta «" + share +
                                                  "» no responde (falla al leer o escribir). Comprueba que sigue "
                                                  "conectada e inténtalo de nuevo.");

  // It answers again: its job is listed again, and the share stays saved.
  stick.answer();
  std::optional<OrderedJson> last;
  ASSERT_TRUE(soon(
      [&] {
        auto r = run("list_jobs", list_args);
        if (r.ok()) last = *r;
        return r.ok() && r->at("notAnswering").empty() && r->at("entries").size() == 3;
      },
      30s))
      << (last ? last->dump() : "");
  EXPECT_EQ(saved->list(), std::vector<std::string>{share});
}

// --- requests on a share that hangs ---------------------------------------------------

// A share that hangs as a real one does (a flaky folder holding its calls:
// they reach it and no answer comes), with a finished job in a saved
// folder on it, and an application whose worker is a quick stand-in.
class HeldShare : public testutil::JobRoad {
 protected:
  void SetUp() override {
    if (!testutil::in_private_mounts_run()) return;
    const std::string why = share.mount(t.mkdir("share-source"), t / "share", t / "flaky.log");
    if (!why.empty()) GTEST_SKIP() << why;
    state->ffmpeg = fs::path(TRAKO_TEST_FFMPEG);
    app.manage(std::make_shared<lib::EngineManager>(state->engine_home, state));
    app.manage(std::make_shared<lib::WaveformDecoder>());
    fake_worker(R"(
note("worker", os.getpid())
emit(stage="init", pct=2)
os.makedirs(os.path.join(out, "stems"), exist_ok=True)
with open(os.path.join(out, "stems", "vocals.wav"), "w") as f:
    f.write("RIFF")
made(os.path.join(out, "stems"), "d")
made(os.path.join(out, "stems", "vocals.wav"))
manifest()
emit(stage="done", pct=100)
)");
    sets = t / "share/Sets";
    job = sets / "Tema-1";
    fs::create_directories(job / "stems");
    util::Json manifest = {{"input", "/music/Tema.mp3"}, {"format", "wav"}, {"model", "htdemucs"},
                           {"stems", util::Json::object()}};
    for (const char* stem : {"vocals", "drums"}) {
      const fs::path file = job / "stems" / (std::string(stem) + ".wav");
      const std::vector<std::string> tone = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f",
                                             "lavfi", "-i", "sine=frequency=330:duration=3", "-ac", "2", "-ar",
                                             "44100", file.string()};
      auto made = util::run_captured(tone, {}, std::chrono::seconds(60));
      ASSERT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error().message);
      manifest["stems"][stem] = file.string();
    }
    std::ofstream(job / "manifest.json") << manifest.dump();
  }

  OrderedJson stem_args() const {
    return {{"path", (job / "stems/vocals.wav").string()}, {"slot", "stems"}};
  }
  OrderedJson export_args() const {
    return {{"request",
             {{"outputDir", job.string()},
              {"stems", OrderedJson::array({{{"path", (job / "stems/vocals.wav").string()}, {"gain", 1.0}},
                                            {{"path", (job / "stems/drums.wav").string()}, {"gain", 0.5}}})},
              {"format", "wav"},
              {"label", "Prueba"}}}};
  }
  OrderedJson stems_export_args() const {
    return {{"request",
             {{"outputDir", job.string()},
              {"stems", {{"vocals", (job / "stems/vocals.wav").string()}, {"drums", (job / "stems/drums.wav").string()}}},
              {"label", "Prueba"}}}};
  }
  OrderedJson job_args() const { return {{"dir", job.string()}, {"extraDirs", OrderedJson::array({sets.string()})}}; }
  OrderedJson start_args() const { return {{"request", {{"input", song}, {"outputDir", sets.string()}}}}; }

  static std::string not_answering(const fs::path& folder) {
    return "La unidad de la carpeta «" + folder.string() +
           "» no responde (falla al leer o escribir). Comprueba que sigue conectada e inténtalo de nuevo.";
  }

  testutil::FlakyFolder share;
  fs::path sets, job;
};

// What a request held on the share leaves once the share answers again.
enum class Left {
  nothing,      // the share as it was: the request never started, or undid what it made
  job_removed,  // a delete goes on, as asked
  peaks_kept,   // a waveform's decode goes on; the next request has its peaks
};

struct HeldRequest {
  const char* command;
  // The call the share holds first: "*" for all, before the request; else
  // that one call, and all of them once the request is held on it.
  const char* held;
  Left left;
};

void PrintTo(const HeldRequest& r, std::ostream* os) { *os << r.command << " held at " << r.held; }

class HeldRequests : public HeldShare, public testing::WithParamInterface<HeldRequest> {};

// Whatever the share holds, and whenever: each request answers within two
// seconds of the share's silence that its drive does not answer, naming
// the folder; once the share answers, what the request had under way is
// undone (a start leaves no job folder and starts no worker, an export
// keeps no file) or done (a delete removes the job, a waveform's peaks are
// there for the next request), and nothing is left of it.
TEST_P(HeldRequests, AnswerWithinTwoSecondsAndLeaveNothingHalfMade) {
  IN_PRIVATE_MOUNTS();
  const HeldRequest& r = GetParam();
  const std::string command = r.command;
  OrderedJson args;
  // The folder the request looks at, and the one it names.
  fs::path looked = job, named = sets;
  if (command == "start_separation") args = start_args(), looked = sets;
  else if (command == "export_mix") args = export_args();
  else if (command == "export_ni_stems") args = stems_export_args();
  else if (command == "load_waveform") args = stem_args(), looked = named = job / "stems";
  else args = job_args();
  const auto before = testutil::tree_listing(sets);

  const bool all = std::string_view(r.held) == "*";
  share.hold(r.held);
  Running running(app, command, args);
  auto began = Clock::now();
  if (!all) {
    ASSERT_TRUE(soon([&] { return share.held(r.held) > 0; }, 30s)) << "the request never reached the held call";
    // While the share answers what the request looks at, the request waits.
    EXPECT_FALSE(running.answer(1500ms)) << "answered while the share still answered";
    EXPECT_EQ(util::bound_works_running(), 1u);
    share.hold("*");
    began = Clock::now();
  }
  auto answer = running.answer(20s);
  const auto took = Clock::now() - began;
  if (!answer) share.let_go();
  ASSERT_TRUE(answer) << "waited for the share";
  EXPECT_LT(took, 2s);
  ASSERT_FALSE(answer->ok()) << answer->value().dump();
  EXPECT_EQ(answer->error().message, not_answering(named));
  // A share that does not answer at the first look starts no work.
  if (all) EXPECT_EQ(util::bound_works_running(), 0u);

  share.let_go();
  ASSERT_TRUE(soon([] { return util::bound_works_running() == 0; }, 60s)) << "the held work never ended";
  // The app's own look finds the share answering again.
  ASSERT_TRUE(soon([&] { return !util::silent_folder({{looked, named}}, 1s); }, 30s));
  switch (r.left) {
    case Left::nothing:
      EXPECT_EQ(testutil::tree_listing(sets), before);
      break;
    case Left::job_removed:
      EXPECT_TRUE(soon([&] { return !fs::exists(job); }, 10s));
      EXPECT_EQ(testutil::tree_listing(sets), std::vector<std::string>{});
      break;
    case Left::peaks_kept: {
      auto again = lib::run_command(app, command, args);
      ASSERT_TRUE(again && again->ok()) << (again ? again->error().message : "");
      EXPECT_FALSE(again->value().at("peaks").empty());
      EXPECT_EQ(testutil::tree_listing(sets), before);
      break;
    }
  }
  EXPECT_FALSE(fs::exists(t / "notes/worker")) << "a worker ran for a start told it could not";
  if (command == "start_separation") {
    // The page is told of the job as failed, and the next start goes on.
    state->job_queue->with([&](const lib::JobQueue& queue) {
      ASSERT_EQ(queue.size(), 1u);
      EXPECT_EQ(queue.front().status, lib::JobStatus::failed);
      EXPECT_EQ(queue.front().error.value_or(""), not_answering(named));
    });
    auto next = lib::run_command(app, command, args);
    ASSERT_TRUE(next && next->ok()) << (next ? next->error().message : "");
    EXPECT_TRUE(soon([&] { return fs::exists(fs::path(next->value().get<std::string>()) / "manifest.json"); }, 60s));
  }
  if (command == "export_mix" || command == "export_ni_stems") {
    // The name it would have taken is free: nothing of it stayed.
    auto next = lib::run_command(app, command, args);
    ASSERT_TRUE(next && next->ok()) << (next ? next->error().message : "");
    EXPECT_EQ(next->value(), (job / (command == "export_mix" ? "mezcla-prueba.wav" : "prueba.stem.mp4")).string());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HeldRequests,
    testing::Values(HeldRequest{"start_separation", "*", Left::nothing},
                    HeldRequest{"start_separation", "mkdir", Left::nothing},
                    HeldRequest{"export_mix", "*", Left::nothing}, HeldRequest{"export_mix", "read", Left::nothing},
                    HeldRequest{"export_mix", "create", Left::nothing},
                    HeldRequest{"export_ni_stems", "*", Left::nothing},
                    HeldRequest{"export_ni_stems", "create", Left::nothing},
                    HeldRequest{"load_waveform", "*", Left::nothing},
                    HeldRequest{"load_waveform", "read", Left::peaks_kept},
                    HeldRequest{"delete_job", "*", Left::nothing},
                    HeldRequest{"delete_job", "unlink", Left::job_removed},
                    HeldRequest{"job_disk_usage", "*", Left::nothing}, HeldRequest{"open_job", "*", Left::nothing}));

// --- a drive that errs now and then, and one that answers slowly ----------------------

// The History on a share mirrored through FUSE (tests/fixtures/flaky) that
// fails one call in some or answers every call slowly, beside the jobs
// folder.
class FlakyShares : public HungSavedFolder {
 protected:
  // Mounted at t/share; skips where the machine cannot.
  bool mount_share() {
    const std::string why = share.mount(t.mkdir("share-source"), t / "share", t / "flaky.log");
    if (!why.empty()) skipped = why;
    return why.empty();
  }
  // The listing as the page asks for it.
  lib::CommandResult listing(lib::ManagedState& on) {
    return *lib::run_command(on, "list_jobs", {{"extraDirs", OrderedJson::array()}, {"withStatus", true}});
  }

  testutil::FlakyFolder share;
  std::string skipped;
};

#define MOUNT_SHARE()                               \
  do {                                              \
    if (!mount_share()) GTEST_SKIP() << skipped;    \
  } while (false)

// A saved folder on a drive that fails one call in ten (a worn stick, a
// flaky hub), looked at ten times: never taken for an empty one. Each look
// lists its job or names the folder as not answering (an error is no
// absence), and the folder stays saved; healed and with the app started
// again, its job is listed whole.
TEST_F(FlakyShares, ASavedFolderOnADriveFailingOneCallInTenStaysSavedAndItsJobIsListed) {
  IN_PRIVATE_MOUNTS();
  MOUNT_SHARE();
  const fs::path job = testutil::write_job(t, "share/Sets/Set-1", kFour);
  saved->remember_job(job, app->jobs_dir);
  const std::string folder = (t / "share/Sets").string();
  share.fail_one_in(10);
  for (int look = 1; look <= 10; ++look) {
    auto listed = listing(state);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    const bool shown = dirs(listed->at("entries")) == std::vector<std::string>{job.string()};
    const bool named = listed->at("notAnswering") == OrderedJson::array({folder});
    EXPECT_TRUE(shown || named) << "look " << look << ": the job is gone from the History, untold: "
                                << listed->dump();
    EXPECT_EQ(saved->list(), std::vector<std::string>{folder}) << "look " << look;
  }
  EXPECT_GT(share.failed_calls(), 0) << "no call failed";

  share.heal();
  lib::ManagedState again;
  again.manage(app);
  again.manage(std::make_shared<lib::EngineManager>(app->engine_home, app));
  again.manage(std::make_shared<lib::SavedJobRoots>(t / "data"));
  auto listed = listing(again);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(dirs(listed->at("entries")), std::vector<std::string>{job.string()}) << listed->dump();
  EXPECT_EQ(listed->at("entries")[0].at("available"), true);
  EXPECT_EQ(listed->at("notAnswering"), OrderedJson::array());
}

// The jobs folder on a share whose every call takes its time (a home over
// Wi-Fi or a VPN): judged call by call, never by a whole entry's or the
// whole listing's length, so every job is listed, and one of them is
// deleted as listed (where the case says: a delete on such a share takes
// its half minute).
struct SlowCalls {
  std::chrono::milliseconds least, most;
  bool and_delete = true;
};
class SlowShares : public FlakyShares, public testing::WithParamInterface<SlowCalls> {};

TEST_P(SlowShares, ListEveryJobAndDeleteOne) {
  IN_PRIVATE_MOUNTS();
  MOUNT_SHARE();
  app->jobs_dir = t.mkdir("share/jobs");
  std::vector<std::string> jobs;
  for (int i = 0; i < 3; ++i)
    jobs.push_back(testutil::write_job(t, fmt::format("share/jobs/Song-{}", i), kFour, util::Json::object(),
                                       1'700'000'000 + i)
                       .string());
  share.slow(GetParam().least, GetParam().most);
  auto listed = listing(state);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed->at("notAnswering"), OrderedJson::array()) << listed->dump();
  ASSERT_EQ(dirs(listed->at("entries")), jobs) << listed->dump();
  for (const auto& entry : listed->at("entries")) EXPECT_EQ(entry.at("available"), true) << entry.dump();

  if (!GetParam().and_delete) return;
  auto deleted = run("delete_job", {{"dir", jobs[1]}, {"extraDirs", OrderedJson::array()}});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  share.heal();
  EXPECT_FALSE(fs::exists(jobs[1]));
  EXPECT_TRUE(fs::exists(jobs[0]) && fs::exists(jobs[2]));
}

// Sizes and deletes on a drive that fails one call in so many: a size is
// whole or said unknown, and a delete either deletes the job or says why
// not in Spanish and truly (the drive that errs, never
// the system's English words, a folder that is no job's, a refusal of
// rights, another mount or a folder that keeps changing), and a delete that
// failed leaves the job listed, unless it says the job went.
TEST_F(FlakyShares, ADeleteOnADriveThatErrsSaysWhatHappenedInSpanish) {
  IN_PRIVATE_MOUNTS();
  MOUNT_SHARE();
  app->jobs_dir = t.mkdir("share/jobs");
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  const auto english = [](const std::string& text) -> std::string {
    for (int e = 1; e < 134; ++e) {
      const std::string words = ::strerror_l(e, c_locale);
      if (!words.starts_with("Unknown error") && text.find(words) != std::string::npos) return words;
    }
    return {};
  };
  int failed = 0;
  for (int n : {3, 5, 7, 11, 13, 17, 23, 31, 41, 53}) {
    const fs::path job = testutil::write_job(t, fmt::format("share/jobs/Song-{}", n), kFour);
    std::uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(job))
      if (e.is_regular_file()) bytes += e.file_size();
    share.fail_one_in(n);
    // Its size, as the delete dialog asks for it first: whole, or said unknown.
    auto size = run("job_disk_usage", {{"dir", job.string()}, {"extraDirs", OrderedJson::array()}});
    if (size.ok())
      EXPECT_EQ(size->get<std::uint64_t>(), bytes) << "one in " << n;
    else
      EXPECT_NE(size.error().message.find("no responde (falla al leer o escribir)"), std::string::npos)
          << "one in " << n << ": " << size.error().message;
    auto deleted = run("delete_job", {{"dir", job.string()}, {"extraDirs", OrderedJson::array()}});
    share.heal();
    auto listed = listing(state);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    bool shown = false;
    for (const auto& e : listed->at("entries")) shown = shown || e.at("dir") == job.string();
    if (deleted.ok()) {
      EXPECT_FALSE(shown) << "one in " << n << ": deleted, yet listed";
      continue;
    }
    ++failed;
    const std::string& told = deleted.error().message;
    EXPECT_EQ(english(told), "") << "one in " << n << ": " << told;
    for (const char* untrue : {"no es un trabajo", "permiso", "montado", "está cambiando"})
      EXPECT_EQ(told.find(untrue), std::string::npos) << "one in " << n << ": " << told;
    EXPECT_NE(told.find("no responde (falla al leer o escribir)"), std::string::npos) << "one in " << n << ": " << told;
    if (told.starts_with("Se ha borrado el trabajo"))
      EXPECT_FALSE(shown) << "one in " << n << ": " << told;
    else
      EXPECT_TRUE(shown) << "one in " << n << ": the job went after a delete that failed: " << told;
  }
  EXPECT_GT(failed, 0) << "no delete met a failed call";
}

// A drive that answers a file's writes while a look at a folder on it waits
// (a stick busy taking an export, its daemon serving one call at a time):
// the folder's drive answers for as long as the writes are answered, each
// look within about its second; once the writes stop too, it is told
// within two seconds.
TEST_F(FlakyShares, ADriveThatAnswersWritesWhileALookWaitsStillAnswers) {
  IN_PRIVATE_MOUNTS();
  MOUNT_SHARE();
  const fs::path folder = t.mkdir("share/Sets");
  const util::UniqueFd file(::open((folder / "export.part").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file) << std::strerror(errno);
  const std::vector<util::WatchedFolder> watched = {{folder, folder}};
  ASSERT_EQ(util::silent_folder(watched, 1s), std::nullopt);

  std::atomic<bool> writing{true};
  std::atomic<Clock::rep> last_write{0};
  std::thread writer([&] {
    const std::string block(4096, 'x');
    while (writing) {
      if (::write(file.get(), block.data(), block.size()) > 0) last_write = Clock::now().time_since_epoch().count();
      std::this_thread::sleep_for(100ms);
    }
  });
  share.hold("getattr");
  const auto until = Clock::now() + 4s;
  bool answered = true;
  while (answered && Clock::now() < until) {
    const auto began = Clock::now();
    answered = !util::silent_folder(watched, 1s);
    EXPECT_TRUE(answered) << "told while its writes were answered";
    EXPECT_LT(Clock::now() - began, 3s);
  }
  EXPECT_GT(share.held("getattr"), 0) << "no look was held";

  writing = false;
  writer.join();
  const Clock::time_point stopped{Clock::duration(last_write.load())};
  const auto told = util::silent_folder(watched, 1s).has_value() || util::silent_folder(watched, 1s).has_value();
  const auto took = Clock::now() - stopped;
  share.let_go();
  EXPECT_TRUE(told) << "a look held with nothing else answered was not told";
  EXPECT_LT(took, 2s);
  ASSERT_TRUE(soon([&] { return !util::silent_folder(watched, 1s); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Shares, SlowShares,
                         testing::Values(SlowCalls{60ms, 60ms}, SlowCalls{20ms, 200ms, false}),
                         [](const testing::TestParamInfo<SlowCalls>& info) {
                           return fmt::format("calls_of_{}_to_{}_ms", info.param.least.count(),
                                              info.param.most.count());
                         });

}  // namespace
}  // namespace engine
