// SPDX-License-Identifier: MIT
// Waveform peaks: the reduction itself, then load_waveform with the real
// FFmpeg on generated files, and requests of one slot superseding each other.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "flaky_folder.h"
#include "job_road.h"
#include "lib/command_table.h"
#include "private_mounts.h"
#include "util/child_process.h"
#include "waveform/cache.h"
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
    const std::string stat = testutil::process_file(entry.path() / "stat");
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

// The command as the app runs it: its peaks kept in a data folder.
class LoadWaveform : public testing::Test {
 protected:
  explicit LoadWaveform(std::size_t decode_slots = lib::default_decode_slots(),
                        std::size_t left_over = lib::kLeftOverDecodes)
      : decoder(std::make_shared<lib::WaveformDecoder>(decode_slots, left_over)) {
    app->ffmpeg = fs::path(TRAKO_TEST_FFMPEG);
    app->jobs_dir = t.mkdir("jobs");
    t.mkdir("data");
    decoder->cache_dir->with([&](fs::path& dir) { dir = cache_dir(); });
    state.manage(std::make_shared<lib::EngineManager>(t / "home", app));
    state.manage(decoder);
    state.manage(app);
  }

  fs::path cache_dir() const { return t / "data" / "waveforms"; }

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
  std::shared_ptr<lib::WaveformDecoder> decoder;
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

// --- superseding and turns ------------------------------------------------------

// Whether `holds` comes true within `timeout`, looked at every 10 ms.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An FFmpeg child of this process: its state letter ('T' once stopped), its
// nice value, its arguments and the bytes it has written.
struct FfmpegChild {
  char state = '?';
  int nice = 0;
  std::string args;
  std::uint64_t written = 0;
};

std::vector<FfmpegChild> ffmpeg_children() {
  std::vector<FfmpegChild> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testutil::process_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ffmpeg)") == std::string::npos) continue;
    // After ") ": state, parent, then 15 more fields up to the nice value.
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields(17);
    for (auto& f : fields) rest >> f;
    if (fields[1] != me || fields[16].empty()) continue;
    FfmpegChild child{fields[0].front(), std::stoi(fields[16]), testutil::process_file(entry.path() / "cmdline"), 0};
    std::replace(child.args.begin(), child.args.end(), '\0', ' ');
    std::istringstream io(testutil::process_file(entry.path() / "io"));
    for (std::string key; io >> key;) {
      if (key == "wchar:") io >> child.written;
    }
    out.push_back(std::move(child));
  }
  return out;
}

// The FFmpeg child reading `file`; none when there is none.
std::optional<FfmpegChild> ffmpeg_reading(const fs::path& file) {
  for (auto& c : ffmpeg_children())
    if (c.args.find(" " + file.string() + " ") != std::string::npos) return c;
  return std::nullopt;
}

// FFmpeg reading its input no faster than it plays, so that a decode lasts
// as long as the song; every start is noted with its arguments.
class Superseding : public LoadWaveform {
 protected:
  // One decode at a time, so that a newer request takes an older one's turn.
  explicit Superseding(std::size_t decode_slots = 1, std::size_t left_over = lib::kLeftOverDecodes)
      : LoadWaveform(decode_slots, left_over) {
    const auto wrapper = t.write("slow-ffmpeg", "#!/bin/sh\necho \"$@\" >> " + (t / "starts.log").string() +
                                                    "\nexec " + TRAKO_TEST_FFMPEG + " -re \"$@\"\n");
    testutil::make_executable(wrapper);
    app->ffmpeg = wrapper;
  }

  std::future<lib::CommandResult> load_async(const fs::path& file, std::string slot) {
    return std::async(std::launch::async, [this, file, slot] { return load(file.string(), slot); });
  }

  std::size_t starts() {
    const std::string log = testutil::slurp(t / "starts.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Waits until `n` FFmpeg processes have been started.
  bool wait_starts(std::size_t n) {
    return eventually([&] { return starts() >= n; });
  }

  bool kept(const fs::path& file) const {
    return fs::exists(PeakCache(cache_dir()).entry_path(fs::canonical(file)));
  }
};

TEST_F(Superseding, WithNothingToKeepANewerRequestOfTheSlotEndsTheOlderAndItsFfmpegAtOnce) {
  decoder->cache_dir->with([](fs::path& dir) { dir.clear(); });
  const auto long_song = tone("long.wav", 44100 * 30);   // 30 s at playing speed
  const auto short_stem = tone("short.wav", 44100 / 2);  // 0.5 s
  const auto other_song = tone("other.wav", 44100 / 2);

  auto older = load_async(long_song, "stems");
  ASSERT_TRUE(wait_starts(1));
  auto song = load_async(other_song, "song");
  ASSERT_TRUE(wait_starts(2));
  const auto replaced_at = std::chrono::steady_clock::now();
  auto newer = load_async(short_stem, "stems");

  const auto older_result = older.get();
  const auto older_took = std::chrono::steady_clock::now() - replaced_at;
  ASSERT_FALSE(older_result.ok());
  EXPECT_EQ(older_result.error().message, "Lectura de onda sustituida por otro archivo.");
  EXPECT_LT(older_took, 2s) << "the 30-second decode was cut short";
  EXPECT_TRUE(eventually([&] { return !ffmpeg_reading(long_song); })) << "and its FFmpeg with it";

  const auto newer_result = newer.get();
  ASSERT_TRUE(newer_result.ok()) << newer_result.error().message;
  EXPECT_DOUBLE_EQ(newer_result->at("duration").get<double>(), 22050 / 44100.0);
  const auto song_result = song.get();
  ASSERT_TRUE(song_result.ok()) << "another slot is not affected: " << song_result.error().message;
  EXPECT_TRUE(child_processes().empty()) << "no FFmpeg left running or unreaped";
}

TEST_F(Superseding, AReplacedRequestsDecodeWaitsForTheNewerOneThenEndsAndIsKept) {
  const auto older = tone("older.wav", 44100 * 2);  // 2 s at playing speed
  const auto newer = tone("newer.wav", 44100);
  auto first = load_async(older, "stems:vocals");
  ASSERT_TRUE(wait_starts(1));
  const auto replaced_at = std::chrono::steady_clock::now();
  auto second = load_async(newer, "stems:vocals");
  const auto first_result = first.get();
  EXPECT_LT(std::chrono::steady_clock::now() - replaced_at, 2s);
  ASSERT_FALSE(first_result.ok());
  EXPECT_EQ(first_result.error().message, "Lectura de onda sustituida por otro archivo.");

  // The newer request has the one turn; the older decode waits, stopped.
  ASSERT_TRUE(wait_starts(2));
  EXPECT_TRUE(eventually([&] {
    auto paused = ffmpeg_reading(older);
    return paused && paused->state == 'T';
  }));
  const auto second_result = second.get();
  ASSERT_TRUE(second_result.ok()) << second_result.error().message;

  // Nobody asks for the older file again: its decode ends all the same, and
  // its peaks are kept.
  ASSERT_TRUE(eventually([&] { return kept(older); }));
  ASSERT_TRUE(eventually([&] { return child_processes().empty(); }));
  const auto reopened = load(older.string(), "stems:vocals");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_EQ(starts(), 2u) << "answered from what was kept";

  // Nothing was lost while it was stopped: the same peaks as a decode of a
  // copy that nothing interrupted.
  fs::copy_file(older, t / "copy.wav");
  const auto fresh = load((t / "copy.wav").string(), "song");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(reopened->dump(), fresh->dump());
  EXPECT_DOUBLE_EQ(reopened->at("duration").get<double>(), 2.0);
}

// A stem on a drive that fails its reads midway: FFmpeg ends its decode
// there as it ends a file (status 0, the drive's error in its error
// output). The waveform is that error, never the peaks of the part read,
// and nothing of it is kept: once the drive answers, the whole is read.
TEST_F(Superseding, ADriveThatFailsAReadMidwayGivesItsErrorNeverPartOfTheWaveform) {
  IN_PRIVATE_MOUNTS();
  const fs::path source = t.mkdir("source");
  testutil::FlakyFolder drive;
  if (const auto why = drive.mount(source, t / "drive", t / "flaky.log"); !why.empty()) GTEST_SKIP() << why;
  // A stem of its own each round: on a busy machine FFmpeg, kept from a
  // processor, may catch up and read the whole before the drive fails.
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 5) << "the drive never failed a decode midway";
    const std::string name = fmt::format("stem-{}.wav", round);
    fs::rename(tone(name, 4 * 44100), source / name);
    const fs::path stem = t / "drive" / name;
    auto pending = load_async(stem, "vocals");
    // A second of its sound decoded (8 bytes a frame), then the drive fails.
    ASSERT_TRUE(eventually(
        [&] {
          const auto c = ffmpeg_reading(stem);
          return c && c->written >= 44100 * 8;
        },
        60s));
    drive.fail_reads(60s);
    const auto failed = pending.get();
    drive.fail_reads(0s);  // it answers again
    if (failed.ok()) {
      ASSERT_DOUBLE_EQ((*failed)["duration"].get<double>(), 4.0) << "a waveform of part of the sound";
      continue;
    }
    EXPECT_EQ(failed.error().message, "No se pudo leer la onda: Input/output error");
    EXPECT_EQ(failed.error().errnum, EIO);
    EXPECT_FALSE(kept(stem));

    const auto whole = load(stem.string(), "vocals");
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_DOUBLE_EQ((*whole)["duration"].get<double>(), 4.0);
    EXPECT_TRUE(kept(stem));
    break;
  }
}

TEST_F(Superseding, ARequestForAFileBeingDecodedJoinsThatDecode) {
  const auto older = tone("older.wav", 44100 * 2);
  const auto newer = tone("newer.wav", 44100 / 2);
  auto first = load_async(older, "stems:vocals");
  ASSERT_TRUE(wait_starts(1));
  auto second = load_async(newer, "stems:vocals");
  EXPECT_EQ(first.get().error().message, "Lectura de onda sustituida por otro archivo.");
  // The first job opened again, in another lane, while its decode is under way.
  ASSERT_TRUE(ffmpeg_reading(older));
  auto reopened = load_async(older, "stems:guitar");
  const auto r = reopened.get();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_DOUBLE_EQ(r->at("duration").get<double>(), 2.0);
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(starts(), 2u) << "one FFmpeg per file";
  EXPECT_TRUE(child_processes().empty());
}

// One decode nobody waits for may wait for a turn.
class TightBound : public Superseding {
 protected:
  TightBound() : Superseding(1, 1) {}
};

TEST_F(TightBound, OfTheDecodesNobodyWaitsForBeyondTheBoundTheOneThatReadLeastIsStopped) {
  const auto a = tone("a.wav", 44100 * 3);
  const auto b = tone("b.wav", 44100 * 3);
  const auto c = tone("c.wav", 44100 / 2);
  auto first = load_async(a, "stems:vocals");
  // A has written some 0.85 s of its audio when B replaces it, and B next
  // to nothing when C replaces B: two decodes nobody waits for, one more
  // than the one turn allows.
  ASSERT_TRUE(eventually([&] { return ffmpeg_reading(a).value_or(FfmpegChild{}).written >= 300'000; }));
  auto second = load_async(b, "stems:vocals");
  ASSERT_TRUE(wait_starts(2));
  auto third = load_async(c, "stems:vocals");
  EXPECT_EQ(first.get().error().message, "Lectura de onda sustituida por otro archivo.");
  EXPECT_EQ(second.get().error().message, "Lectura de onda sustituida por otro archivo.");
  EXPECT_TRUE(eventually([&] { return !ffmpeg_reading(b); })) << "B stopped";
  ASSERT_TRUE(third.get().ok());
  ASSERT_TRUE(eventually([&] { return kept(a); })) << "A went on after C, and was kept";
  ASSERT_TRUE(eventually([&] { return child_processes().empty(); }));
  EXPECT_FALSE(kept(b));
  EXPECT_EQ(starts(), 3u);
}

TEST_F(Superseding, ADecoderThatEndsStopsTheDecodesLeftRunning) {
  const auto long_song = tone("long.wav", 44100 * 30);
  const auto short_stem = tone("short.wav", 44100 / 2);
  auto local = std::make_shared<lib::WaveformDecoder>(1);
  local->cache_dir->with([&](fs::path& dir) { dir = cache_dir(); });
  const lib::EngineManager engine(t / "home", app);
  auto first = std::async(std::launch::async,
                          [&] { return waveform::load_waveform(engine, *local, long_song.string(), "stems"); });
  ASSERT_TRUE(wait_starts(1));
  ASSERT_TRUE(waveform::load_waveform(engine, *local, short_stem.string(), "stems").ok());
  EXPECT_EQ(first.get().error().message, "Lectura de onda sustituida por otro archivo.");
  EXPECT_TRUE(ffmpeg_reading(long_song)) << "the older decode runs on";
  local.reset();
  EXPECT_TRUE(child_processes().empty()) << "stopped and reaped";
  EXPECT_FALSE(kept(long_song));
}

// Up to the decoder's number of decodes run at once, their FFmpeg at a
// lower priority; a newer request takes the oldest one's turn.
class AtOnce : public Superseding {
 protected:
  AtOnce() : Superseding(2) {}
};

TEST_F(AtOnce, TwoDecodesRunTogetherAndANewerRequestPausesTheOldestUntilATurnIsFree) {
  const auto a = tone("a.wav", 44100 * 2);  // 2 s each, read at playing speed
  const auto b = tone("b.wav", 44100 * 2);
  const auto c = tone("c.wav", 44100 * 2);
  auto first = load_async(a, "stems:vocals");
  ASSERT_TRUE(wait_starts(1));
  auto second = load_async(b, "stems:drums");
  ASSERT_TRUE(eventually([&] { return ffmpeg_children().size() == 2; }));
  for (const auto& child : ffmpeg_children()) {
    EXPECT_EQ(child.nice, kDecodeNice);
    EXPECT_NE(child.state, 'T');
  }
  auto third = load_async(c, "stems:bass");
  ASSERT_TRUE(wait_starts(3)) << "the newest starts at once";
  EXPECT_TRUE(eventually([&] {
    auto oldest = ffmpeg_reading(a);
    return oldest && oldest->state == 'T';
  })) << "and the oldest waits, stopped";
  const auto r3 = third.get(), r2 = second.get(), r1 = first.get();
  for (const auto* r : {&r1, &r2, &r3}) ASSERT_TRUE(r->ok()) << r->error().message;
  // The same audio: the stopped decode lost nothing.
  EXPECT_EQ(r1->dump(), r2->dump());
  EXPECT_EQ(r3->dump(), r2->dump());
  EXPECT_EQ(starts(), 3u);
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(AtOnce, ReleasedLanesEndAtOnceAndTheirDecodesGiveWayToTheOpenJobsThenAreKept) {
  const auto earlier = tone("earlier.wav", 44100 * 2);  // a lane of the job left
  const auto open = tone("open.wav", 44100);            // a lane of the job opened
  auto left = load_async(earlier, "stems:guitar");
  ASSERT_TRUE(wait_starts(1));
  const auto released_at = std::chrono::steady_clock::now();
  auto r = *lib::run_command(state, "release_waveforms", {{"slots", {"stems:guitar", "stems:never-asked"}}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->is_null());
  const auto left_result = left.get();
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, 2s);
  ASSERT_FALSE(left_result.ok());
  EXPECT_EQ(left_result.error().message, "Lectura de onda sustituida por otro archivo.");

  // A turn is free, but the open job's lane is asked for: the earlier
  // lane's decode waits, stopped, until nobody waits for anything.
  auto opened = load_async(open, "stems:vocals");
  ASSERT_TRUE(wait_starts(2));
  EXPECT_TRUE(eventually([&] {
    auto paused = ffmpeg_reading(earlier);
    return paused && paused->state == 'T';
  }));
  ASSERT_TRUE(opened.get().ok());
  ASSERT_TRUE(eventually([&] { return kept(earlier); }));
  ASSERT_TRUE(eventually([&] { return child_processes().empty(); }));

  // The released slot takes new requests as before.
  const auto again = load(earlier.string(), "stems:guitar");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_DOUBLE_EQ(again->at("duration").get<double>(), 2.0);
  EXPECT_EQ(starts(), 2u);
}

// --- kept peaks ------------------------------------------------------------------

// FFmpeg through a wrapper that notes each start.
class KeptPeaks : public LoadWaveform {
 protected:
  KeptPeaks() {
    const auto wrapper = t.write("counting-ffmpeg", "#!/bin/sh\necho \"$@\" >> " + (t / "starts.log").string() +
                                                        "\nexec " + TRAKO_TEST_FFMPEG + " \"$@\"\n");
    testutil::make_executable(wrapper);
    app->ffmpeg = wrapper;
  }

  std::size_t starts() {
    const std::string log = testutil::slurp(t / "starts.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // 2 s of stereo WAV from an FFmpeg source filter: the same length, the
  // same size.
  fs::path audio(const std::string& rel, const std::string& source) {
    const fs::path file = t / rel;
    fs::create_directories(file.parent_path());
    const std::vector<std::string> argv = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                           "-i", source + ",atrim=end_sample=88200", "-ac", "2", "-ar", "44100",
                                           file.string()};
    auto made = util::run_captured(argv, {}, 120s);
    EXPECT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error().message);
    return file;
  }

  std::string peaks_of(const fs::path& file) {
    auto r = load(file.string(), "stems:vocals");
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r ? r->dump() : std::string();
  }

  fs::path entry(const fs::path& file) const { return PeakCache(cache_dir()).entry_path(fs::canonical(file)); }
};

// Sets a file's modification time to `stamp`'s.
void set_mtime(const fs::path& file, const FileStamp& stamp) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(stamp.mtime_ns / 1'000'000'000),
                              static_cast<long>(stamp.mtime_ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(KeptPeaks, AReopenIsAnsweredFromThePeaksKeptInTheDataFolder) {
  const auto stem = audio("jobs/Set-1/stems/vocals.wav", "sine=frequency=440");
  const std::string first = peaks_of(stem);
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(fs::is_regular_file(entry(stem)));
  EXPECT_TRUE(entry(stem).string().starts_with(cache_dir().string())) << "kept in the data folder";
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "jobs" / "Set-1" / "stems"), fs::directory_iterator()), 1)
      << "nothing written into the job folder";

  // Another run of the app: a new decoder on the same folder.
  const auto again = std::make_shared<lib::WaveformDecoder>();
  again->cache_dir->with([&](fs::path& dir) { dir = cache_dir(); });
  lib::ManagedState restarted;
  restarted.manage(std::make_shared<lib::EngineManager>(t / "home", app));
  restarted.manage(again);
  restarted.manage(app);
  const auto reopened =
      *lib::run_command(restarted, "load_waveform", {{"path", stem.string()}, {"slot", "stems:vocals"}});
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_EQ(reopened->dump(), first);
  EXPECT_EQ(peaks_of(stem), first);
  EXPECT_EQ(starts(), 1u) << "FFmpeg ran only for the first open";
}

// What a change of the stem leaves: audio of another length, the same
// audio, or other audio of the same size and modification time.
enum class Audio { longer, same, other };

struct ChangeCase {
  std::string name;
  // Changes `stem`, whose stamp was `before`; `other` is other audio of the
  // same length (and so size) as the stem.
  std::function<void(const fs::path& stem, const FileStamp& before, const fs::path& other)> change;
  Audio audio;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedStem : public KeptPeaks, public testing::WithParamInterface<ChangeCase> {};

void run_or_fail(const std::vector<std::string>& argv) {
  auto r = util::run_captured(argv, {}, 60s);
  ASSERT_TRUE(r.ok() && r->status.success()) << argv[0] << ": " << (r ? r->err : r.error().message);
}

TEST_P(ChangedStem, IsDecodedAgain) {
  const auto stem = audio("jobs/Set-1/stems/vocals.wav", "sine=frequency=440");
  const std::string before = peaks_of(stem);
  const auto stamp = stamp_of(stem);
  ASSERT_TRUE(stamp);
  // Half silent, then given the stem's modification time.
  const fs::path other = audio("other.wav", "sine=frequency=440,volume=enable='gte(t,1)':volume=0");
  set_mtime(other, *stamp);
  ASSERT_EQ(fs::file_size(other), stamp->size);
  GetParam().change(stem, *stamp, other);
  const auto now = stamp_of(stem);
  ASSERT_TRUE(now);
  if (GetParam().audio == Audio::other) {
    ASSERT_EQ(now->size, stamp->size);
    ASSERT_EQ(now->mtime_ns, stamp->mtime_ns) << "only the inode or the change time tells";
  }
  const std::string after = peaks_of(stem);
  EXPECT_EQ(starts(), 2u);
  switch (GetParam().audio) {
    case Audio::longer:
      EXPECT_NE(after, before);
      EXPECT_NE(after.find(R"("duration":3.0)"), std::string::npos) << after.substr(after.size() - 80);
      break;
    case Audio::same:
      EXPECT_EQ(after, before);
      break;
    case Audio::other:
      EXPECT_NE(after, before);
      EXPECT_NE(after.find(R"("duration":2.0)"), std::string::npos) << after.substr(after.size() - 80);
      break;
  }
  EXPECT_EQ(peaks_of(stem), after) << "and the new peaks are kept";
  EXPECT_EQ(starts(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedStem,
    testing::Values(
        // Written again 1 s longer, then the old modification time back, so
        // that only the size tells.
        ChangeCase{"size",
                   [](const fs::path& stem, const FileStamp& before, const fs::path& other) {
                     run_or_fail({TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-i", other.string(),
                                  "-af", "apad=pad_dur=1", stem.string()});
                     set_mtime(stem, before);
                   },
                   Audio::longer},
        ChangeCase{"modification_time",
                   [](const fs::path& stem, const FileStamp& before, const fs::path&) {
                     set_mtime(stem, FileStamp{0, before.mtime_ns + 1'000'000'000});
                   },
                   Audio::same},
        // cp -p onto the stem rewrites it in place: the same inode, a later
        // change time.
        ChangeCase{"copied_over_keeping_times",
                   [](const fs::path& stem, const FileStamp& before, const fs::path& other) {
                     run_or_fail({"cp", "-p", other.string(), stem.string()});
                     EXPECT_EQ(stamp_of(stem)->inode, before.inode);
                   },
                   Audio::other},
        // As rsync -t does it: a copy beside it, renamed over it.
        ChangeCase{"replaced_by_a_copy_keeping_times",
                   [](const fs::path& stem, const FileStamp& before, const fs::path& other) {
                     const fs::path part = stem.parent_path() / ".vocals.wav.part";
                     run_or_fail({"cp", "-p", other.string(), part.string()});
                     fs::rename(part, stem);
                     EXPECT_NE(stamp_of(stem)->inode, before.inode);
                   },
                   Audio::other}),
    [](const auto& info) { return info.param.name; });

struct DamageCase {
  std::string name;
  std::function<void(const fs::path& entry)> damage;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Rewrites the entry's JSON through `change`.
std::function<void(const fs::path&)> edit(std::function<void(util::OrderedJson&)> change) {
  return [change](const fs::path& entry) {
    auto j = util::OrderedJson::parse(testutil::slurp(entry));
    change(j);
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << j.dump();
  };
}
std::function<void(const fs::path&)> replace_with(std::string text) {
  return [text](const fs::path& entry) { std::ofstream(entry, std::ios::binary | std::ios::trunc) << text; };
}

class DamagedEntry : public KeptPeaks, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedEntry, CountsAsAbsent) {
  const auto stem = audio("jobs/Set-1/stems/vocals.wav", "sine=frequency=440");
  const std::string first = peaks_of(stem);
  GetParam().damage(entry(stem));
  EXPECT_EQ(peaks_of(stem), first);
  EXPECT_EQ(starts(), 2u) << "decoded again";
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedEntry,
    testing::Values(
        DamageCase{"empty", replace_with("")},
        DamageCase{"cut_short", [](const fs::path& e) { fs::resize_file(e, fs::file_size(e) / 2); }},
        DamageCase{"not_an_object", replace_with("[1, 2, 3]")},
        DamageCase{"other_version", edit([](auto& j) { j["v"] = 2; })},
        DamageCase{"other_file", edit([](auto& j) { j["path"] = "/elsewhere/vocals.wav"; })},
        DamageCase{"size_as_text", edit([](auto& j) { j["size"] = j["size"].dump(); })},
        // Entries written before the inode and change time were noted.
        DamageCase{"no_inode", edit([](auto& j) { j.erase("ino"); })},
        DamageCase{"no_change_time", edit([](auto& j) { j.erase("ctime_ns"); })},
        DamageCase{"other_inode", edit([](auto& j) { j["ino"] = j["ino"].template get<std::uint64_t>() + 1; })},
        DamageCase{"no_peaks", edit([](auto& j) { j["peaks"] = util::OrderedJson::array(); })},
        DamageCase{"peak_above_one", edit([](auto& j) { j["peaks"][0] = 1.5; })},
        DamageCase{"peak_as_text", edit([](auto& j) { j["peaks"][0] = "0.5"; })},
        DamageCase{"too_many_peaks", edit([](auto& j) { j["peaks"] = std::vector<double>(4097, 0.5); })},
        DamageCase{"no_duration", edit([](auto& j) { j.erase("duration"); })},
        DamageCase{"zero_seconds_per_peak", edit([](auto& j) { j["seconds_per_peak"] = 0; })},
        DamageCase{"key_twice", [](const fs::path& e) {
                     std::string text = testutil::slurp(e);
                     text.insert(1, R"("v":1,)");
                     std::ofstream(e, std::ios::binary | std::ios::trunc) << text;
                   }},
        DamageCase{"oversized", [](const fs::path& e) {
                     const std::string text = testutil::slurp(e);
                     std::ofstream(e, std::ios::binary | std::ios::trunc) << std::string(300 * 1024, ' ') << text;
                   }},
        DamageCase{"a_folder", [](const fs::path& e) {
                     fs::remove(e);
                     fs::create_directory(e);
                   }}),
    [](const auto& info) { return info.param.name; });

TEST_F(KeptPeaks, TwoJobsWithStemsOfTheSameNameSizeAndTimeNeverShareAnEntry) {
  const auto a = audio("jobs/Set-1/stems/vocals.wav", "sine=frequency=440");
  const auto b = audio("jobs/Set-2/stems/vocals.wav", "sine=frequency=440,volume=enable='gte(t,1)':volume=0");
  set_mtime(b, *stamp_of(a));
  ASSERT_EQ(stamp_of(a)->size, stamp_of(b)->size);
  ASSERT_EQ(stamp_of(a)->mtime_ns, stamp_of(b)->mtime_ns);
  const std::string peaks_a = peaks_of(a);
  const std::string peaks_b = peaks_of(b);
  EXPECT_NE(peaks_a, peaks_b);
  EXPECT_EQ(peaks_of(a), peaks_a);
  EXPECT_EQ(peaks_of(b), peaks_b);
  EXPECT_EQ(starts(), 2u);
}

TEST_F(KeptPeaks, DeletingAJobDropsItsKeptPeaksAndNoOther) {
  std::vector<fs::path> stems;
  for (const std::string job : {"Set-1", "Set-2"}) {
    stems.push_back(audio("jobs/" + job + "/stems/vocals.wav", "sine=frequency=440"));
    t.write("jobs/" + job + "/manifest.json",
            util::OrderedJson({{"input", "/music/set.wav"}, {"stems", {{"vocals", stems.back().string()}}}}).dump());
    peaks_of(stems.back());
  }
  const fs::path dropped = entry(stems[0]);
  const fs::path kept = entry(stems[1]);
  ASSERT_TRUE(fs::exists(dropped) && fs::exists(kept));

  auto refused = *lib::run_command(state, "delete_job",
                                   {{"dir", (t / "elsewhere").string()}, {"extraDirs", util::OrderedJson::array()}});
  ASSERT_FALSE(refused.ok());
  auto r = *lib::run_command(state, "delete_job",
                             {{"dir", (t / "jobs" / "Set-1").string()}, {"extraDirs", util::OrderedJson::array()}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(fs::exists(t / "jobs" / "Set-1"));
  EXPECT_FALSE(fs::exists(dropped.parent_path())) << "the job's kept peaks went with it";
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(peaks_of(stems[1]).empty());
  EXPECT_EQ(starts(), 2u) << "the other job is still answered from its kept peaks";
}

TEST(PeakCacheBound, RemovesTheEntriesUsedLongestAgo) {
  TempTree t;
  const PeakCache cache(t / "waveforms", 3);
  const WaveformPeaks peaks{{1.0f, 0.5f}, 1.0, 0.5};
  const FileStamp stamp{100, 1};
  const auto file = [&](int i) { return t / "music" / ("song-" + std::to_string(i) + ".flac"); };
  const auto age = [&](int i, int seconds_ago) {
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
    fs::last_write_time(cache.entry_path(file(i)), when);
  };
  for (int i = 1; i <= 3; ++i) {
    cache.keep(file(i), stamp, peaks);
    age(i, 400 - 100 * i);  // 1 oldest, 3 newest
  }
  ASSERT_TRUE(cache.find(file(1), stamp));  // used now
  cache.keep(file(4), stamp, peaks);
  EXPECT_FALSE(fs::exists(cache.entry_path(file(2)))) << "the one used longest ago";
  for (int i : {1, 3, 4}) EXPECT_TRUE(cache.find(file(i), stamp)) << i;
  EXPECT_FALSE(cache.find(file(1), FileStamp{101, 1})) << "another size";
}

}  // namespace
}  // namespace waveform
