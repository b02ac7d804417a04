// SPDX-License-Identifier: MIT
#include "engine/worker_stop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_cmds/separation.h"
#include "job_road.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::JobRoad;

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

TEST_F(WorkerStop, AtExitTheRunningJobEndsAsCancelled) {
  fake_worker("emit(stage='init', pct=2)\ntime.sleep(300)\n");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(sink->wait_for_stage("init", 20s));
  stop_worker_for_exit(*state);
  EXPECT_TRUE(state->job_cancel_requested->load());
  wait_for_end(20s);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(record(*id)->error, "La separación se canceló en la app.");
  EXPECT_FALSE(running_pid());
}

TEST_F(WorkerStop, AtExitWithNothingRunningNothingHappens) {
  stop_worker_for_exit(*state);
  EXPECT_FALSE(state->job_cancel_requested->load());
}

}  // namespace
}  // namespace engine
