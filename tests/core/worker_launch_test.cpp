// SPDX-License-Identifier: MIT
#include "engine/worker_launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine_cmds/separation.h"
#include "job_road.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::JobRoad;
using testutil::slurp;

// Splits text at each line feed and drops the feeds, e.g. "a\nb\n" gives {"a", "b"}; text after
// the last line feed is dropped, so "a\nb" gives only {"a"} and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Returns the text after "name=" in the first entry that starts with it, e.g. "KEEP=1" gives "1";
// the '=' in the prefix keeps "KEEPER=2" from matching "KEEP", and std::nullopt comes back when no
// entry matches.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.starts_with(std::string(name) + "=")) return entry.substr(name.size() + 1);
  return std::nullopt;
}

class WorkerLaunch : public JobRoad {
 protected:
  // Each field maps to one command-line option, and the input path holds a space so the test can
  // show it stays a single argument.
  PreparedJob job() {
    PreparedJob j;
    j.input = "/m/a b.wav";
    j.output_dir = "/jobs/a-b-1";
    j.name = "a-b";
    j.folder_name = "a-b-1";
    j.model = "htdemucs_6s";
    j.format = "flac";
    j.device = "cpu";
    j.profile = "six";
    j.shifts = 10;
    return j;
  }
  // A worker that only sleeps until it is stopped.
  void sleeping_worker() { fake_worker("emit(stage='init', pct=2)\ntime.sleep(300)\n"); }
};

TEST_F(WorkerLaunch, TheCommandIsTheInterpreterTheLauncherAndTheSevenOptionsInOrder) {
  // The options follow in a fixed order (input, out, profile, model, format, device, shifts), with
  // the numeric shifts written as "10".
  const auto cmd = worker_command(*state, job(), platform::Environment());
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{TRAKO_TEST_PYTHON, "-X", "utf8", state->worker_script.string(),
                                                "--input", "/m/a b.wav", "--out", "/jobs/a-b-1", "--profile", "six",
                                                "--model", "htdemucs_6s", "--format", "flac", "--device", "cpu",
                                                "--shifts", "10"}));
}

TEST_F(WorkerLaunch, TheWorkerNeverInheritsTheApplicationsOwnFfmpegVariable) {
  // PATH points at the test's "empty" folder and state->ffmpeg is unset, so the inherited
  // TRAKO_FFMPEG must be dropped rather than passed on; KEEP shows that other variables still pass
  // through.
  const platform::Environment base({{"TRAKO_FFMPEG", "/elsewhere/ffmpeg"}, {"PATH", (t / "empty").string()}, {"KEEP", "1"}});
  auto cmd = worker_command(*state, job(), base);
  EXPECT_EQ(env_value(cmd.env, "TRAKO_FFMPEG"), std::nullopt) << "no FFmpeg found: none at all";
  EXPECT_EQ(env_value(cmd.env, "KEEP"), "1");

  // Once the state names an FFmpeg, its path is what the worker gets, not the inherited
  // "/elsewhere/ffmpeg".
  state->ffmpeg = t.write("tools/ffmpeg");
  cmd = worker_command(*state, job(), base);
  EXPECT_EQ(env_value(cmd.env, "TRAKO_FFMPEG"), (t / "tools/ffmpeg").string());
}

TEST_F(WorkerLaunch, ARunningWorkerGetsExactlyThatCommandLineAndTheDownloadedEnginesVariables) {
  // The downloaded engine's "interpreter" notes what it was given and ends the job.
  const fs::path python = t.write("engine-home/engine/bin/python3", R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_NOTES/argv"
env > "$FAKE_NOTES/env"
while [ $# -gt 0 ]; do [ "$1" = --out ] && out=$2; shift; done
echo '{}' > "$out/manifest.json"
# Listed in the job's record, as the worker lists what it makes where the
# file system gives no handles: by its identity, then by its name, size
# and times (in ns).
set -- $(stat -c '%Hd %Ld %i %s %.9Y %.9Z' "$out/manifest.json" | tr -d .)
id="$(( ($1 << 32) | $2 )) $3 0 -"
printf 'f %s\nn %s %s %s %s 6d616e69666573742e6a736f6e\n' "$id" "$id" "$4" "$5" "$6" >&"$TRAKO_JOB_RECORD"
)");
  // The script only runs as the interpreter once it is executable; the models and hf-home/hub
  // folders are made so their paths can show up in the worker's environment.
  testutil::make_executable(python);
  t.mkdir("engine-home/models");
  t.mkdir("engine-home/hf-home/hub");
  state->ffmpeg = t.write("tools/ffmpeg");
  // The process itself carries a TRAKO_FFMPEG, so the check below shows the state's FFmpeg path
  // takes its place.
  testutil::ScopedEnv inherited("TRAKO_FFMPEG", "/elsewhere/ffmpeg");
  // The user's own heap settings, which end with the web view's: the
  // application added nothing, and the worker gets them whole.
  const std::string tunables = "glibc.pthread.rseq=0:glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=2";
  testutil::ScopedEnv users("GLIBC_TUNABLES", tunables);
  // The starting environment is kept before the check, so the empty result shows the application
  // added no heap settings of its own to GLIBC_TUNABLES.
  platform::keep_start_environment(platform::Environment::from_process());
  ASSERT_TRUE(platform::web_heap_environment(platform::Environment::from_process()).empty());
  fake_worker("");

  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end();

  // "$@" leaves out the interpreter itself, so the list starts at "-X"; the values are those a
  // request holding only the song gets.
  EXPECT_EQ(lines_of(slurp(t / "notes/argv")),
            (std::vector<std::string>{"-X", "utf8", state->worker_script.string(), "--input", song, "--out",
                                      folder.string(), "--profile", "fast", "--model", "htdemucs", "--format", "wav",
                                      "--device", "auto", "--shifts", "1"}));
  const auto env = lines_of(slurp(t / "notes/env"));
  EXPECT_EQ(env_value(env, "TRAKO_FFMPEG"), (t / "tools/ffmpeg").string());
  EXPECT_EQ(env_value(env, "TRAKO_MODELS_DIR"), (t / "engine-home/models").string());
  EXPECT_EQ(env_value(env, "HF_HOME"), (t / "engine-home/hf-home").string());
  EXPECT_EQ(env_value(env, "HUGGINGFACE_HUB_CACHE"), (t / "engine-home/hf-home/hub").string());
  EXPECT_EQ(env_value(env, "HF_HUB_OFFLINE"), "1");
  // FAKE_NOTES is set for the test process, so finding it here shows the worker inherits the
  // application's environment.
  EXPECT_EQ(env_value(env, "FAKE_NOTES"), (t / "notes").string()) << "the application's own environment";
  EXPECT_EQ(env_value(env, "GLIBC_TUNABLES"), tunables);
  // The manifest the script writes and lists in the job record lets the job end as done.
  EXPECT_EQ(record(*id)->status, lib::JobStatus::done);
  util::keep_user_values({});
}

// The sleeping worker stays alive, so the record can be read while it is still running; cancelling
// and waiting afterwards must clear the recorded process id.
TEST_F(WorkerLaunch, TheLaunchMarksTheJobRunningWithItsFolderAndRecordsTheProcess) {
  sleeping_worker();
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  const auto r = record(*id);
  EXPECT_EQ(r->status, lib::JobStatus::running);
  EXPECT_EQ(r->output_dir, folder.string());
  EXPECT_TRUE(running_pid().has_value());
  EXPECT_FALSE(state->job_cancel_requested->load());
  ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
  wait_for_end();
  EXPECT_FALSE(running_pid());
}

TEST_F(WorkerLaunch, ASecondJobWhileOneRunsIsRefusedWithTheBusyText) {
  sleeping_worker();
  ASSERT_TRUE(start());
  // The second start fails while the first worker still holds the slot; the cancel below can only
  // succeed because that first worker is still the one recorded.
  EXPECT_FALSE(start());
  EXPECT_EQ(failure, "Ya hay una separación en curso.");
  // Refused before anything changed: the first worker is still the one recorded.
  ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
  wait_for_end();
}

TEST_F(WorkerLaunch, TheBusyTextNamesTheAssistantWhoseJobRuns) {
  sleeping_worker();
  // The first start carries a requester, which turns the refusal into the longer text about the AI
  // assistant.
  ASSERT_TRUE(start(lib::SeparateRequest{song}, std::string("Claude")));
  EXPECT_FALSE(start());
  EXPECT_EQ(failure, "Ya hay una separación en curso, iniciada desde el asistente de IA. Espera a que termine.");
  ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
  wait_for_end();
}

TEST_F(WorkerLaunch, OfTwoRacingStartsExactlyOneRecordsItsWorker) {
  sleeping_worker();
  // Both jobs are prepared before either launch, so the only race left is inside launch_worker;
  // EXPECT_NE below holds only when exactly one of the two succeeds.
  auto a = prepare_job(app, *state, lib::SeparateRequest{song});
  auto b = prepare_job(app, *state, lib::SeparateRequest{song});
  ASSERT_TRUE(a.ok() && b.ok());
  std::optional<util::Result<std::string>> ra, rb;
  std::thread ta([&] { ra.emplace(launch_worker(app, *state, *a, "sep-a", tasks)); });
  std::thread tb([&] { rb.emplace(launch_worker(app, *state, *b, "sep-b", tasks)); });
  ta.join();
  tb.join();
  EXPECT_NE(ra->ok(), rb->ok());
  const auto& refused = ra->ok() ? *rb : *ra;
  EXPECT_EQ(refused.error().message, "Ya hay una separación en curso.");
  ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
  wait_for_end();
}

TEST_F(WorkerLaunch, AMissingInterpreterFailsAndLeavesTheSlotFree) {
  state->python = t / "no/python3";
  sleeping_worker();
  EXPECT_FALSE(start());
  // The text after the colon is the system's own message for the failed start.
  EXPECT_EQ(failure, "No se pudo lanzar worker: No such file or directory");
  EXPECT_FALSE(running_pid());
  // The record is untouched: still queued, no folder.
  const auto queued = state->job_queue->with([](lib::JobQueue& q) { return q.back(); });
  EXPECT_EQ(queued.status, lib::JobStatus::queued);
  EXPECT_FALSE(queued.output_dir);

  // With a working interpreter back, an immediate start succeeds, which shows the failed launch
  // left nothing holding the slot.
  state->python = TRAKO_TEST_PYTHON;
  EXPECT_TRUE(start()) << "a new start is possible at once: " << failure;
  ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
  wait_for_end();
}

}  // namespace
}  // namespace engine
