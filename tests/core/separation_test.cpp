// SPDX-License-Identifier: MIT
// A real separation through the core library: the development engine's
// worker with tiny Demucs models, on a generated song, offline.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "engine/worker_monitor.h"
#include "engine/worker_stop.h"
#include "diagnostic_file.h"
#include "engine_cmds/separation.h"
#include "lib/command_table.h"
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

// --- a corrupt song whose name would forge a recent error ---------------------

// Started from the window as any song. Its failure is one recent error on
// one line, with FFmpeg's words ("[mp3 @ 0x…]" is no address) and nothing
// of its name, though FFmpeg writes the name's escapes as "?": in the
// account file and in the diagnostic file alike.
TEST_F(RealSeparation, ACorruptSongNamedLikeAnEntryLeavesOneEntryOnOneLineWithoutItsName) {
  sign_in_with_service();
  const std::string name = "x\n[2026-12-15 10:00:00Z] FAKE ENTRY\x1b[2J\x1b]0;PWNED\x07.mp3";
  // An ID3 head, then bytes that hold no MP3 frame.
  std::string bytes("ID3\x03\0\0\0\0\0\0", 10);
  std::uint32_t x = 20261215;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(x >> 16));
  }
  const std::string path = t.write("music/" + name, bytes).string();
  auto reply = lib::run_command(app, "start_separation", util::OrderedJson{{"request", {{"input", path}}}});
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error().message;
  ASSERT_TRUE(util::TaskRunner::process().wait_idle(180s));
  ASSERT_EQ(sink->events().back().payload.at("stage"), "error");

  const auto saved = saved_account();
  ASSERT_EQ(saved.recent_errors.size(), 1u);
  const std::string& entry = saved.recent_errors[0];
  ASSERT_EQ(saved.recent_jobs.size(), 1u);
  const std::string detail = saved.recent_jobs[0].error_detail.value_or("");
  EXPECT_NE(entry.find("] La separación no pudo completarse: [mp3 @ 0x"), std::string::npos) << entry;
  EXPECT_TRUE(detail.starts_with("[mp3 @ 0x")) << detail;
  // FFmpeg's next line after its own: the song's whole path, hidden whole;
  // the entry on one line.
  EXPECT_NE(entry.find("\u240A<ruta>: Invalid argument"), std::string::npos) << entry;
  EXPECT_NE(detail.find("\n<ruta>: Invalid argument"), std::string::npos) << detail;
  EXPECT_EQ(entry.find_first_of("\n\r\x1b\x07"), std::string::npos) << entry;
  for (const std::string& text : {entry, detail}) EXPECT_EQ(text.find("<correo>"), std::string::npos) << text;

  const std::string diagnostic = testutil::exported_diagnostic(t, t / "data" / "account.json");
  const auto errors = testutil::diagnostic_section(diagnostic, "Errores recientes:");
  ASSERT_EQ(errors.size(), 1u) << diagnostic;
  EXPECT_EQ(errors[0], "- " + entry);
  const auto jobs = testutil::diagnostic_section(diagnostic, "Últimos trabajos:");
  ASSERT_EQ(jobs.size(), 1u) << diagnostic;
  EXPECT_NE(jobs[0].find(" · error - [mp3 @ 0x"), std::string::npos) << jobs[0];
  EXPECT_NE(jobs[0].find("\u240A<ruta>: Invalid argument · etapas: "), std::string::npos) << jobs[0];
  for (const char* piece : {"FAKE", "ENTRY", "PWNED", "[2J", "]0;", "\x1b", "\x07", "music/"})
    EXPECT_EQ(diagnostic.find(piece), std::string::npos) << piece << " in\n" << diagnostic;
}

// --- a song on which FFmpeg never ends ---------------------------------------

// The processes whose program is FFmpeg and whose arguments name `file`.
std::vector<long> ffmpeg_reading(const fs::path& file) {
  std::vector<long> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = testutil::process_file(entry.path() / "cmdline");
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
    if (IsSkipped()) return;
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
