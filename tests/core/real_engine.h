// SPDX-License-Identifier: MIT
// The job road with the development engine's real worker: tiny HTDemucs
// weights in the engine's model cache, a generated song, the network
// blocked. Shared by the tests that need real jobs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "job_road.h"
#include "util/child_process.h"
#include "worker_reach.h"

namespace testutil {

// A running worker's process group held stopped (SIGSTOP) while a test
// changes the world around it, and let go (SIGCONT) however the scope ends.
class StoppedGroup {
 public:
  explicit StoppedGroup(pid_t leader) : group_(-leader) { ::kill(group_, SIGSTOP); }
  ~StoppedGroup() { ::kill(group_, SIGCONT); }
  StoppedGroup(const StoppedGroup&) = delete;
  StoppedGroup& operator=(const StoppedGroup&) = delete;
  // The group's id, as kill() takes it.
  pid_t group() const { return group_; }

 private:
  pid_t group_;
};

class RealSeparation : public JobRoad {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_THE_WORKER();
    state->worker_script = std::filesystem::path(TRAKO_ENGINE_DIR) / "worker" / "separate.py";
    state->ffmpeg = TRAKO_TEST_FFMPEG;
    // The engine data home, which a test may have moved.
    const std::string home = std::filesystem::relative(state->engine_home, t.root()).string();
    // The downloaded engine's interpreter: the worker environment's Python,
    // with the network blocked and a model cache of this test's own.
    const std::filesystem::path python = t.write(home + "/engine/bin/python3", t.expand(std::string(R"(#!/bin/sh
export PYTHONPATH=)") + TRAKO_WORKER_TEST_DIR + R"(/netblock
export TRAKO_TEST_NETLOG={root}/network-attempts.log
export TORCH_HOME={root}/torch
export PYTHONDONTWRITEBYTECODE=1
exec )" + TRAKO_WORKER_PYTHON + " \"$@\"\n"));
    make_executable(python);
    t.mkdir(home + "/models");

    // Tiny HTDemucs weights where the engine's model cache lives (hf-home/hub).
    const std::vector<std::string> build = {
        TRAKO_WORKER_PYTHON, "-c",
        std::string("import sys; sys.path.insert(0, sys.argv[1]); from tiny_models import build_demucs_hub; "
                    "build_demucs_hub(sys.argv[2], names=('htdemucs',))"),
        TRAKO_WORKER_TEST_DIR, (state->engine_home / "hf-home").string()};
    auto built = util::run_captured(build, {}, std::chrono::seconds(120));
    ASSERT_TRUE(built.ok() && built->status.success()) << (built ? built->err : built.error().message);

    song = (t / "music/Demo Song.wav").string();
    const std::vector<std::string> tone = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error",
                                           "-f", "lavfi", "-i", "sine=frequency=220:duration=3",
                                           "-ac", "2", "-ar", "44100", song};
    t.mkdir("music");
    auto made = util::run_captured(tone, {}, std::chrono::seconds(60));
    ASSERT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error().message);
  }

  // The test-only command runner started as a process of its own (the app
  // as a user's run would be), on this test's engine with the network
  // blocked; its output is not kept.
  util::SpawnOptions runner_options() {
    util::SpawnOptions o;
    o.env = std::vector<std::string>{
        "PATH=/usr/bin:/bin", "HOME=" + (t / "home").string(), "TRAKO_KOVI_HOME=" + std::string(TRAKO_ENGINE_DIR),
        "TRAKO_ENGINE_HOME=" + (t / "engine-home").string(), "HF_HOME=" + (t / "engine-home/hf-home").string(),
        "HUGGINGFACE_HUB_CACHE=" + (t / "engine-home/hf-home/hub").string(), "HF_HUB_OFFLINE=1",
        "TORCH_HOME=" + (t / "torch").string(), "PYTHONPATH=" + std::string(TRAKO_WORKER_TEST_DIR) + "/netblock",
        "TRAKO_TEST_NETLOG=" + (t / "network-attempts.log").string(), "PYTHONDONTWRITEBYTECODE=1"};
    o.out = util::Stdio::null;
    o.err = util::Stdio::null;
    if (!std::filesystem::exists(t / "home")) t.mkdir("home");
    return o;
  }
};

}  // namespace testutil
