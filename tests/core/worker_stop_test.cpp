// SPDX-License-Identifier: MIT
#include "engine/worker_stop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/worker_monitor.h"
#include "engine_cmds/separation.h"
#include "job_road.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::JobRoad;
using testutil::StopBy;

// No process has this id: it is above the largest the system hands out.
std::uint32_t unused_pid() { return static_cast<std::uint32_t>(std::stoul(testutil::slurp("/proc/sys/kernel/pid_max"))) + 1; }

TEST(KillWorkerTree, SignalsTheChildrenAndThenTheProcess) {
  util::SpawnOptions o;
  o.out = util::Stdio::pipe;
  const std::vector<std::string> argv = {"/bin/sh", "-c", "sleep 300 & echo $!; while :; do sleep 1; done"};
  auto parent = util::Child::spawn(argv, o);
  ASSERT_TRUE(parent.ok());
  char buf[32] = {};
  ASSERT_GT(::read(parent->stdout_pipe().get(), buf, sizeof buf - 1), 0);
  const long child = std::stol(buf);

  ASSERT_TRUE(kill_worker_tree(static_cast<std::uint32_t>(parent->pid())).ok());
  EXPECT_TRUE(testutil::wait_ended(child, 5s));
  auto status = parent->wait_for(5s);
  EXPECT_TRUE(status.ok() && status->has_value()) << "the process itself was stopped too";
}

TEST(KillWorkerTree, AFailedStopSaysWhatTheCommandGave) {
  auto r = kill_worker_tree(unused_pid());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, fmt::format("kill: ({}): No such process (exit status: 1)", unused_pid()));
}

class WorkerStop : public JobRoad {};

TEST_F(WorkerStop, CancellingWhenTheStopFailsSaysSoAndClearsTheFlag) {
  state->worker_pid->with([](auto& pid) { pid = unused_pid(); });
  auto r = engine_cmds::cancel_separation(*state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            fmt::format("No se pudo detener el motor: kill: ({}): No such process (exit status: 1)", unused_pid()));
  EXPECT_FALSE(state->job_cancel_requested->load());
}

TEST_F(WorkerStop, CancellingWithNothingRunningChangesNoFlag) {
  state->job_cancel_requested->store(true);
  auto r = engine_cmds::cancel_separation(*state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No hay una separación en curso.");
  EXPECT_TRUE(state->job_cancel_requested->load());
}

TEST_F(WorkerStop, AtExitTheRunningJobEndsAsCancelledAndItsFolderGoesBeforeTheExitGoesOn) {
  fake_worker("open(os.path.join(out, 'My Song-original.wav'), 'w').close()\n"
              "made(os.path.join(out, 'My Song-original.wav'))\nemit(stage='init', pct=2)\ntime.sleep(300)\n");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(sink->wait_for_stage("init", 20s));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_worker_for_exit(*state));
  EXPECT_TRUE(state->job_cancel_requested->load());
  finish_worker_stop_for_exit(*state, asked);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kExitStopGrace) << "ended by the terminate signal itself";
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(record(*id)->error, "La separación se canceló en la app.");
  EXPECT_FALSE(running_pid());
  wait_for_end(20s);
}

TEST_F(WorkerStop, AtExitWithNothingRunningNothingHappens) {
  EXPECT_FALSE(stop_worker_for_exit(*state));
  EXPECT_FALSE(state->job_cancel_requested->load());
}

// Stops the running job by the user's cancel, or by the exit's two steps,
// which return no later than the grace and its wait.
void stop_job(const lib::AppState& state, StopBy by) {
  if (by == StopBy::cancel) {
    ASSERT_TRUE(engine_cmds::cancel_separation(state).ok());
    return;
  }
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_worker_for_exit(state));
  finish_worker_stop_for_exit(state, asked);
  EXPECT_LE(std::chrono::steady_clock::now() - asked, kExitStopGrace + kExitEndWait);
}

// --- the whole tree of the worker goes, whatever ignores SIGTERM ------------

struct TreeCase {
  const char* name;
  // Notes "worker" and "child" (the process that ignores SIGTERM), then emits init.
  const char* worker;
  StopBy by;
  // From the request until nothing of the tree is left: the grace and a second.
  std::chrono::milliseconds within;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// The worker ends on SIGTERM; its child ignores it, as FFmpeg does while it
// waits to reload a live playlist, and outlives it.
constexpr const char* kChildIgnoresTerm = R"(
child = subprocess.Popen(["sleep", "300"], preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
note("worker", os.getpid())
note("child", child.pid)
emit(stage="init", pct=2)
time.sleep(300)
)";
// A grandchild that ignores SIGTERM, below a shell that ignores it too.
constexpr const char* kGrandchildIgnoresTerm = R"(
subprocess.Popen(["sh", "-c", "trap '' TERM; sleep 300 & echo $! > \"$FAKE_NOTES/child.tmp\"; "
                  "mv \"$FAKE_NOTES/child.tmp\" \"$FAKE_NOTES/child\"; wait"])
note("worker", os.getpid())
while not os.path.exists(os.path.join(os.environ["FAKE_NOTES"], "child")):
    time.sleep(0.02)
emit(stage="init", pct=2)
time.sleep(300)
)";

class WorkerTreeStop : public JobRoad, public testing::WithParamInterface<TreeCase> {};

TEST_P(WorkerTreeStop, NothingOfTheTreeOutlivesTheGraceAndTheFolderGoes) {
  const TreeCase& c = GetParam();
  fake_worker(c.worker);
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(sink->wait_for_stage("init", 20s));
  const long worker = noted_pid("worker");
  const long child = noted_pid("child");

  const auto asked = std::chrono::steady_clock::now();
  stop_job(*state, c.by);
  // The exit goes on once the job has ended, its folder removed.
  if (c.by == StopBy::exit) {
    EXPECT_FALSE(fs::exists(folder));
  }
  const auto left = c.within - std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - asked);
  EXPECT_TRUE(testutil::wait_ended(child, left)) << "the process that ignores SIGTERM";
  EXPECT_TRUE(testutil::wait_ended(worker, 1s));
  wait_for_end(30s);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(record(*id)->error, "La separación se canceló en la app.");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerTreeStop,
    testing::Values(TreeCase{"cancel_a_child_that_ignores_sigterm", kChildIgnoresTerm, StopBy::cancel, kStopGrace + 1s},
                    TreeCase{"cancel_a_grandchild_that_ignores_sigterm", kGrandchildIgnoresTerm, StopBy::cancel,
                             kStopGrace + 1s},
                    TreeCase{"exit_a_child_that_ignores_sigterm", kChildIgnoresTerm, StopBy::exit,
                             kExitStopGrace + 1s},
                    TreeCase{"exit_a_grandchild_that_ignores_sigterm", kGrandchildIgnoresTerm, StopBy::exit,
                             kExitStopGrace + 1s},
                    TreeCase{"exit_a_tree_that_ignores_sigterm", testutil::kTreeIgnoringTerm, StopBy::exit,
                             kExitStopGrace + 1s}));

// --- a stop after the worker wrote its result keeps the job ----------------

struct LateStopCase {
  const char* name;
  // After the stems and the manifest: notes "written", then lingers.
  std::string_view then;
  StopBy by;
};

void PrintTo(const LateStopCase& c, std::ostream* os) { *os << c.name; }

// What the real worker has done when its manifest appears: the stems and
// the full mix written, its scratch folder (the one the app made for it)
// still there.
constexpr std::string_view kResultWritten = R"(
scratch = os.environ["TRAKO_WORK_DIR"]
open(os.path.join(scratch, "input.wav"), "w").close()
os.makedirs(os.path.join(out, "stems"))
for stem in ("vocals", "drums"):
    with open(os.path.join(out, "stems", stem + ".wav"), "w") as f:
        f.write(stem)
manifest()
)";
// Stopped before it reported its end, while it tidies up.
constexpr std::string_view kBeforeDone = R"(
note("written", 1)
time.sleep(300)
)";
// Reported its end, then stopped.
constexpr std::string_view kAfterDone = R"(
emit(stage="done", pct=100, stems={"vocals": "v", "drums": "d"})
note("written", 1)
time.sleep(300)
)";
// Deaf to SIGTERM after its result: killed at the end of the grace.
constexpr std::string_view kDeafAfterResult = R"(
signal.signal(signal.SIGTERM, signal.SIG_IGN)
note("written", 1)
time.sleep(300)
)";

class LateStop : public JobRoad, public testing::WithParamInterface<LateStopCase> {};

TEST_P(LateStop, AJobWhoseResultIsWrittenFinishesAndKeepsItsFolder) {
  const LateStopCase& c = GetParam();
  sign_in_with_service();
  fake_worker(std::string(kResultWritten) + std::string(c.then));
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(t / "notes" / "written") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(t / "notes" / "written"));

  stop_job(*state, c.by);
  wait_for_end(30s);

  const auto r = record(*id);
  EXPECT_EQ(r->status, lib::JobStatus::done) << r->error.value_or("");
  EXPECT_EQ(sink->stages().back(), "finished");
  EXPECT_TRUE(fs::is_regular_file(folder / "manifest.json"));
  EXPECT_EQ(testutil::slurp(folder / "stems" / "vocals.wav"), "vocals");
  EXPECT_EQ(testutil::slurp(folder / "stems" / "drums.wav"), "drums");
  // Only the stems, the manifest and the song's copy stay: no marker, no scratch folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "stems"}));
  const auto saved = saved_account();
  ASSERT_EQ(saved.recent_jobs.size(), 1u);
  EXPECT_TRUE(saved.recent_jobs[0].ok);
  EXPECT_TRUE(saved.recent_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateStop,
    testing::Values(
        LateStopCase{"cancel_before_the_done_line", kBeforeDone, StopBy::cancel},
        LateStopCase{"exit_before_the_done_line", kBeforeDone, StopBy::exit},
        LateStopCase{"cancel_after_the_done_line", kAfterDone, StopBy::cancel},
        LateStopCase{"exit_after_the_done_line", kAfterDone, StopBy::exit},
        LateStopCase{"exit_of_a_worker_deaf_to_sigterm", kDeafAfterResult, StopBy::exit}));

}  // namespace
}  // namespace engine
