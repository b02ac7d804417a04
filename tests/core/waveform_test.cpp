// SPDX-License-Identifier: MIT
// Waveform peaks: the reduction itself, then load_waveform with the real
// FFmpeg on generated files, and requests of one slot superseding each other.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "job_road.h"
#include "lib/command_table.h"
#include "util/child_process.h"
#include "waveform/decoder.h"

namespace waveform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempTree;

// --- the reduction ----------------------------------------------------------

// `frames` frames whose both samples are `value`.
void add_constant(PeakAccumulator& a, std::size_t frames, float value) {
  std::vector<float> samples(frames * 2, value);
  a.add_frames(samples.data(), frames);
}

TEST(Peaks, ABucketIsTheLoudestFiniteSampleOfEitherChannel) {
  PeakAccumulator a;
  std::vector<float> bucket(256 * 2, 0.1f);
  bucket[7] = -0.5f;                                       // right channel of frame 3
  bucket[8] = std::numeric_limits<float>::quiet_NaN();    // skipped
  bucket[9] = std::numeric_limits<float>::infinity();     // skipped
  a.add_frames(bucket.data(), 256);
  add_constant(a, 10, -0.25f);
  auto p = finish_peaks(std::move(a));
  ASSERT_TRUE(p.ok());
  // Peaks 0.5 and 0.25 (the partial last bucket), normalised by 0.5.
  EXPECT_EQ(p->peaks, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_DOUBLE_EQ(p->duration, 266 / 44100.0);
  EXPECT_DOUBLE_EQ(p->seconds_per_peak, 256 / 44100.0);
}

TEST(Peaks, FourThousandNinetySixBucketsFoldIntoPairs) {
  PeakAccumulator a;
  // Bucket i holds i / 4096; after the fold peak j is bucket 2j + 1's value.
  for (int i = 0; i < 4096; ++i) add_constant(a, 256, static_cast<float>(i) / 4096.0f);
  add_constant(a, 512, 0.5f);  // one bucket of the doubled size
  auto p = finish_peaks(std::move(a));
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->peaks.size(), 2049u);
  const float loudest = 4095.0f / 4096.0f;
  EXPECT_FLOAT_EQ(p->peaks[0], (1.0f / 4096.0f) / loudest);
  EXPECT_FLOAT_EQ(p->peaks[2047], 1.0f);
  EXPECT_FLOAT_EQ(p->peaks[2048], 0.5f / loudest);
  EXPECT_DOUBLE_EQ(p->seconds_per_peak, 512 / 44100.0);
}

TEST(Peaks, SilenceGivesZerosAndNothingGivesAnError) {
  PeakAccumulator silent;
  add_constant(silent, 300, 0.0f);
  auto p = finish_peaks(std::move(silent));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->peaks, (std::vector<float>{0.0f, 0.0f}));
  auto none = finish_peaks(PeakAccumulator{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "El archivo no contiene audio legible.");
}

TEST(Peaks, AreWrittenInTheirShortestFormWithTheKeysInOrder) {
  const WaveformPeaks p{{1.0f, 0.1f, 0.0f}, 1.5, 256 / 44100.0};
  EXPECT_EQ(peaks_json(p).dump(), R"({"peaks":[1.0,0.1,0.0],"duration":1.5,"secondsPerPeak":0.005804988662131519})");
}

// --- load_waveform with FFmpeg ------------------------------------------------

// Processes whose parent is this one (zombies included).
std::vector<std::string> child_processes() {
  std::vector<std::string> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testutil::slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") ": state, then the parent's id.
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) out.push_back(stat.substr(0, close + 1) + " " + state);
  }
  return out;
}

class LoadWaveform : public testing::Test {
 protected:
  LoadWaveform() {
    app->ffmpeg = fs::path(TRAKO_TEST_FFMPEG);
    state.manage(std::make_shared<lib::EngineManager>(t / "home", app));
    state.manage(decoder);
    state.manage(app);
  }

  // A stereo 44.1 kHz sine of exactly `frames` frames, written by FFmpeg.
  fs::path tone(const std::string& name, std::size_t frames) {
    const fs::path file = t / name;
    const std::vector<std::string> argv = {
        TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=44100,atrim=end_sample=" + std::to_string(frames), "-ac", "2",
        file.string()};
    auto made = util::run_captured(argv, {}, 120s);
    EXPECT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error().message);
    return file;
  }

  lib::CommandResult load(const std::string& path, std::optional<std::string> slot = std::nullopt) {
    util::OrderedJson args = {{"path", path}};
    if (slot) args["slot"] = *slot;
    return *lib::run_command(state, "load_waveform", args);
  }

  std::uint64_t counter() { return decoder->slots->with([](lib::WaveformSlots& s) { return s.counter; }); }

  TempTree t;
  std::shared_ptr<lib::AppState> app = std::make_shared<lib::AppState>();
  std::shared_ptr<lib::WaveformDecoder> decoder = std::make_shared<lib::WaveformDecoder>();
  lib::ManagedState state;
};

struct LengthCase {
  std::size_t frames;
  std::size_t peaks;
  double bucket_frames;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.frames << " frames"; }

class PeakCount : public LoadWaveform, public testing::WithParamInterface<LengthCase> {};

TEST_P(PeakCount, FollowsTheBucketsOfTheSongsLength) {
  const auto file = tone("tone.wav", GetParam().frames);
  auto r = load(file.string());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->at("peaks").size(), GetParam().peaks);
  EXPECT_DOUBLE_EQ(r->at("duration").get<double>(), GetParam().frames / 44100.0);
  EXPECT_DOUBLE_EQ(r->at("secondsPerPeak").get<double>(), GetParam().bucket_frames / 44100.0);
  float loudest = 0;
  for (const auto& p : r->at("peaks")) loudest = std::max(loudest, p.get<float>());
  EXPECT_EQ(loudest, 1.0f);
  EXPECT_TRUE(child_processes().empty());
}

// 256 frames fill one bucket; 257 add a partial second. 1,048,575 frames
// are 4,095 full buckets of 256 and one of 255: 4,096 peaks. 1,048,576 =
// 4,096 x 256 closes the 4,096th bucket, which folds the list to 2,048
// peaks of 512 frames.
INSTANTIATE_TEST_SUITE_P(Lengths, PeakCount,
                         testing::Values(LengthCase{256, 1, 256}, LengthCase{257, 2, 256},
                                         LengthCase{1'048'575, 4096, 256}, LengthCase{1'048'576, 2048, 512}));

TEST_F(LoadWaveform, WithoutFfmpegFailsBeforeTouchingTheSlots) {
  app->ffmpeg = t.mkdir("no-ffmpeg-here");
  testutil::ScopedEnv path("PATH", t.mkdir("empty").string());
  auto r = load(tone("a.wav", 300).string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No se encuentra FFmpeg para leer la onda.");
  EXPECT_EQ(counter(), 0u);
}

TEST_F(LoadWaveform, AConfiguredFolderHoldingFfmpegIsUsed) {
  t.mkdir("tools");
  fs::create_symlink(TRAKO_TEST_FFMPEG, t / "tools/ffmpeg");
  app->ffmpeg = t / "tools";
  testutil::ScopedEnv path("PATH", t.mkdir("empty").string());
  EXPECT_TRUE(load(tone("a.wav", 300).string()).ok());
}

TEST_F(LoadWaveform, FilesThatAreNotThereOrNotAudioFailWithTheirText) {
  const auto missing = load((t / "missing.wav").string());
  EXPECT_EQ(missing.error().message, "No se encuentra el archivo de audio.");
  t.mkdir("folder.wav");
  EXPECT_EQ(load((t / "folder.wav").string()).error().message, "No se encuentra el archivo de audio.");
  tone("relative.wav", 300);
  fs::current_path(t.root());
  const auto relative = load("relative.wav");
  fs::current_path("/");
  EXPECT_EQ(relative.error().message, "No se encuentra el archivo de audio.");

  const auto text = load(t.write("notes.wav", "not audio at all").string());
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().message.starts_with("No se pudo leer la onda de audio. ")) << text.error().message;
  EXPECT_GT(text.error().message.size(), std::string("No se pudo leer la onda de audio. ").size());

  // A video stream and no audio: "-map 0:a:0" matches nothing.
  const fs::path video = t / "video.mkv";
  const std::vector<std::string> argv = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "color=c=black:s=16x16:d=0.2", "-c:v", "ffv1", video.string()};
  ASSERT_TRUE(util::run_captured(argv, {}, 60s)->status.success());
  const auto silent_video = load(video.string());
  ASSERT_FALSE(silent_video.ok());
  EXPECT_TRUE(silent_video.error().message.starts_with("No se pudo leer la onda de audio. "))
      << silent_video.error().message;
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(LoadWaveform, AnFfmpegThatCannotStartOrStopsMidFrameFailsWithItsText) {
  const auto song = tone("a.wav", 300);
  app->ffmpeg = t.write("ffmpeg-without-permission", "#!/bin/sh\n");  // mode 0644
  EXPECT_EQ(load(song.string()).error().message, "No se pudo leer la onda: Permission denied");

  // 9 bytes: one frame and one byte of the next.
  const auto partial = t.write("ffmpeg-partial", "#!/bin/sh\nprintf '123456789'\n");
  testutil::make_executable(partial);
  app->ffmpeg = partial;
  EXPECT_EQ(load(song.string()).error().message, "Audio incompleto al leer la onda.");

  const auto failing = t.write("ffmpeg-failing", "#!/bin/sh\necho '  no codec for this  ' >&2\nexit 1\n");
  testutil::make_executable(failing);
  app->ffmpeg = failing;
  EXPECT_EQ(load(song.string()).error().message, "No se pudo leer la onda de audio. no codec for this");
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(LoadWaveform, DigitalSilenceGivesZeroPeaks) {
  const fs::path file = t / "silence.wav";
  const std::vector<std::string> argv = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "anullsrc=r=44100:cl=stereo,atrim=end_sample=1000", file.string()};
  ASSERT_TRUE(util::run_captured(argv, {}, 60s)->status.success());
  auto r = load(file.string());
  ASSERT_TRUE(r.ok()) << r.error().message;
  // 1,000 frames: three full buckets of 256 and a partial one.
  EXPECT_EQ(*r->find("peaks"), util::OrderedJson({0.0, 0.0, 0.0, 0.0}));
}

// --- superseding ----------------------------------------------------------------

// FFmpeg reading its input no faster than it plays, so that a decode lasts
// as long as the song; every start is noted with its arguments.
class Superseding : public LoadWaveform {
 protected:
  Superseding() {
    const auto wrapper = t.write("slow-ffmpeg", "#!/bin/sh\necho \"$@\" >> " + (t / "starts.log").string() +
                                                    "\nexec " + TRAKO_TEST_FFMPEG + " -re \"$@\"\n");
    testutil::make_executable(wrapper);
    app->ffmpeg = wrapper;
  }

  std::future<lib::CommandResult> load_async(const fs::path& file, std::string slot) {
    return std::async(std::launch::async, [this, file, slot] { return load(file.string(), slot); });
  }

  // Waits until `n` FFmpeg processes have been started.
  bool wait_starts(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = testutil::slurp(t / "starts.log");
      if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(Superseding, ANewerRequestOfTheSlotEndsTheOlderAndItsFfmpegAtOnce) {
  const auto long_song = tone("long.wav", 44100 * 30);   // 30 s at playing speed
  const auto short_stem = tone("short.wav", 44100 / 2);  // 0.5 s
  const auto other_song = tone("other.wav", 44100 / 2);

  auto older = load_async(long_song, "stems");
  ASSERT_TRUE(wait_starts(1));
  auto song = load_async(other_song, "song");  // waits at the gate
  std::this_thread::sleep_for(100ms);
  const auto replaced_at = std::chrono::steady_clock::now();
  auto newer = load_async(short_stem, "stems");

  const auto older_result = older.get();
  const auto older_took = std::chrono::steady_clock::now() - replaced_at;
  ASSERT_FALSE(older_result.ok());
  EXPECT_EQ(older_result.error().message, "Lectura de onda sustituida por otro archivo.");
  EXPECT_LT(older_took, 2s) << "the 30-second decode was cut short";

  const auto newer_result = newer.get();
  ASSERT_TRUE(newer_result.ok()) << newer_result.error().message;
  EXPECT_DOUBLE_EQ(newer_result->at("duration").get<double>(), 22050 / 44100.0);
  const auto song_result = song.get();
  ASSERT_TRUE(song_result.ok()) << "another slot is not affected: " << song_result.error().message;
  EXPECT_TRUE(child_processes().empty()) << "no FFmpeg left running or unreaped";
}

TEST_F(Superseding, ARequestReplacedWhileWaitingNeverStartsFfmpeg) {
  const auto long_song = tone("long.wav", 44100 * 30);
  const auto first = tone("first.wav", 44100 / 2);
  const auto second = tone("second.wav", 44100 / 2);
  const auto stem = tone("stem.wav", 44100 / 2);

  auto running = load_async(long_song, "stems");
  ASSERT_TRUE(wait_starts(1));
  auto waiting = load_async(first, "song");
  std::this_thread::sleep_for(100ms);
  auto replacing = load_async(second, "song");

  // Ends while the 30-second decode still holds the gate.
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().message, "Lectura de onda sustituida por otro archivo.");
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);

  auto ending = load_async(stem, "stems");  // lets the long decode go
  EXPECT_EQ(running.get().error().message, "Lectura de onda sustituida por otro archivo.");
  EXPECT_TRUE(replacing.get().ok());
  EXPECT_TRUE(ending.get().ok());
  const std::string log = testutil::slurp(t / "starts.log");
  EXPECT_EQ(log.find(first.string()), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_TRUE(child_processes().empty());
}

}  // namespace
}  // namespace waveform
