// SPDX-License-Identifier: MIT
// A real separation through the core library: the development engine's
// worker with tiny Demucs models, on a generated song, offline.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "engine/worker_monitor.h"
#include "engine/worker_stop.h"
#include "engine_cmds/separation.h"
#include "real_engine.h"
#include "util/child_process.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::RealSeparation;
using testutil::slurp;
using testutil::StopBy;

TEST_F(RealSeparation, ASongBecomesAFinishedJobWithTheManifestsStems) {
  sign_in_with_service();
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end(180s);

  const auto r = record(*id);
  ASSERT_EQ(r->status, lib::JobStatus::done) << r->error.value_or("");
  EXPECT_EQ(r->pct, 100u);
  auto manifest = util::read_json_sorted(slurp(folder / "manifest.json"));
  ASSERT_TRUE(manifest.ok());
  ASSERT_TRUE(r->stems);
  EXPECT_EQ(*r->stems, manifest->at("stems"));
  std::set<std::string> stems;
  for (const auto& [name, path] : r->stems->items()) {
    stems.insert(name);
    EXPECT_TRUE(fs::is_regular_file(path.get<std::string>())) << path;
  }
  EXPECT_EQ(stems, (std::set<std::string>{"bass", "drums", "other", "vocals"}));
  EXPECT_EQ(r->files, (std::vector<std::string>{(folder / "Demo Song-original.wav").string(),
                                                (folder / "manifest.json").string()}));

  // Every event of the job, in the order of the worker's stages, then the end.
  std::vector<std::string> order;
  for (const auto& e : sink->events()) {
    EXPECT_EQ(e.name, "separation-progress");
    EXPECT_EQ(e.payload.at("jobId"), *id);
    const std::string stage = e.payload.at("stage");
    if (std::find(order.begin(), order.end(), stage) == order.end()) order.push_back(stage);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"init", "decode", "analyze", "write", "load", "separate", "done",
                                             "finished"}));
  const auto events = sink->events();
  EXPECT_EQ(events[events.size() - 2].payload.at("stems"), manifest->at("stems"));

  const auto jobs = saved_account().recent_jobs;
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].ok);
  EXPECT_EQ(jobs[0].kind, "separation");
  EXPECT_EQ(jobs[0].mode, "fast");
  EXPECT_EQ(jobs[0].stems, 4u);
  EXPECT_EQ(jobs[0].device, "cpu");
  std::vector<std::string> stage_names;
  for (const auto& s : jobs[0].stages) stage_names.push_back(s.name);
  EXPECT_EQ(stage_names, (std::vector<std::string>{"init", "decode", "analyze", "write", "load", "separate"}));

  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(util::read_json_sorted(requests[0].body)->at("events")[0].at("event_name"), "song_separated");
  EXPECT_FALSE(fs::exists(t / "network-attempts.log")) << slurp(t / "network-attempts.log");
}

// --- a home whose name holds "$HOME" ------------------------------------------

// The name typed as it is, "$" included: the engine's data home, its model
// cache with it, lies in that home. The model hub library expands "$HOME"
// in its cache folder's path, and looked for the models elsewhere.
class DollarHome : public RealSeparation {
 protected:
  DollarHome() : home_("HOME", (t / "home/mi $HOME").string()) {
    t.mkdir("home/mi $HOME");
    state->engine_home = t / "home/mi $HOME/.local/share/TRAKO KOVI DJ";
  }

 private:
  testutil::ScopedEnv home_;
};

TEST_F(DollarHome, TheWorkerFindsTheModelsOfTheEnginesCache) {
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end(180s);
  const auto r = record(*id);
  ASSERT_EQ(r->status, lib::JobStatus::done) << r->error.value_or("");
  ASSERT_TRUE(r->stems);
  EXPECT_EQ(r->stems->size(), 4u);
  EXPECT_FALSE(fs::exists(t / "network-attempts.log")) << slurp(t / "network-attempts.log");
}

// --- a song on which FFmpeg never ends ---------------------------------------

// The processes whose program is FFmpeg and whose arguments name `file`.
std::vector<long> ffmpeg_reading(const fs::path& file) {
  std::vector<long> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = slurp(entry.path() / "cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size();) {
      const auto end = cmdline.find('\0', at);
      args.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    if (args.empty() || fs::path(args[0]).filename() != "ffmpeg") continue;
    if (std::find(args.begin(), args.end(), file.string()) != args.end() && !testutil::process_ended(std::stol(name)))
      out.push_back(std::stol(name));
  }
  return out;
}

// A "song" that is an HLS live playlist saved as .mp3 beside its one
// segment: with no end mark, FFmpeg waits to reload it for the playlist's
// target duration (600 s), local files only, and ignores SIGTERM meanwhile.
class LivePlaylist : public RealSeparation, public testing::WithParamInterface<StopBy> {
 protected:
  void SetUp() override {
    RealSeparation::SetUp();
    const std::vector<std::string> segment = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error",
                                              "-f", "lavfi", "-i", "sine=frequency=220:duration=2",
                                              "-c:a", "aac", "-f", "mpegts", (t / "music/seg0.ts").string()};
    auto made = util::run_captured(segment, {}, std::chrono::seconds(60));
    ASSERT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error().message);
    song = t.write("music/En vivo.mp3",
                   "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:600\n#EXT-X-MEDIA-SEQUENCE:0\n"
                   "#EXTINF:2.0,\nseg0.ts\n")
               .string();
  }
};

TEST_P(LivePlaylist, NoFFmpegOutlivesTheGraceAfterACancelOrTheExit) {
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(sink->wait_for_stage("decode", 120s));
  std::vector<long> ffmpeg;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((ffmpeg = ffmpeg_reading(song)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(ffmpeg.size(), 1u) << "the worker's FFmpeg reads the playlist";
  // It keeps waiting for the playlist rather than ending.
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(testutil::process_ended(ffmpeg[0]));

  const auto asked = std::chrono::steady_clock::now();
  std::chrono::milliseconds grace = kStopGrace;
  if (GetParam() == StopBy::cancel) {
    ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
  } else {
    grace = kExitStopGrace;
    ASSERT_TRUE(stop_worker_for_exit(*state));
    finish_worker_stop_for_exit(*state, asked);
    EXPECT_FALSE(fs::exists(folder)) << "removed before the exit goes on";
  }
  const auto left = grace + 1s - std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - asked);
  EXPECT_TRUE(testutil::wait_ended(ffmpeg[0], left)) << "FFmpeg outlived the grace";
  wait_for_end(30s);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(record(*id)->error, "La separación se canceló en la app.");
}

INSTANTIATE_TEST_SUITE_P(Stops, LivePlaylist, testing::Values(StopBy::cancel, StopBy::exit),
                         [](const testing::TestParamInfo<StopBy>& i) { return testutil::stop_by_name(i.param); });

}  // namespace
}  // namespace engine
