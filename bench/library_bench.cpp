// SPDX-License-Identifier: MIT
// Benchmarks of the job library, each a ratio measured in this one run:
//   - load_waveform of a 6-minute stereo song against the bare FFmpeg
//     decode of the same file to raw float on a pipe that is only drained;
//   - the Studio's waveforms of a set of 8 stems of 60 minutes, asked for
//     all at once as the page does, on a first open (nothing kept yet) and
//     on a reopen (the peaks kept from the first), against one bare FFmpeg
//     decode of one stem;
//   - another job opened in the middle of that first open: the set's song
//     and 8 stems asked for, then, half a decode later, a job of a song and
//     4 stems of 60 minutes whose lanes share the set's slots, then the set
//     opened again; the second job's lanes and the reopen, against one bare
//     decode, and the FFmpeg runs it all took;
//   - list_jobs over 1,000 job folders against a plain reading of the same
//     manifest files (list the folder, read each manifest, parse it).
// Each side runs several times, interleaved, and the medians are compared.
// Prints whether each goal is met; fails only when a benchmark cannot run.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/job_folders.h"
#include "history/job_library.h"
#include "lib/state.h"
#include "temp_dir.h"
#include "timing.h"
#include "util/child_process.h"
#include "waveform/cache.h"
#include "waveform/decoder.h"

namespace fs = std::filesystem;

namespace {

constexpr double kWaveformGoal = 1.15;
constexpr double kFirstOpenGoal = 2.5;    // times one bare decode of one stem
constexpr double kSecondJobGoal = 2.5;    // the same
constexpr double kReopenGoalSeconds = 0.5;
constexpr int kSetStems = 8;
constexpr int kSetMinutes = 60;
constexpr int kSetRounds = 3;
constexpr double kHistoryGoal = 2.0;
constexpr int kRounds = 7;
constexpr int kJobFolders = 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "library_bench: %s\n", what.c_str());
  std::exit(1);
}



// Both sides `kRounds` times, one after the other; their medians.
std::pair<double, double> compare(const std::function<void()>& ours, const std::function<void()>& bare) {
  std::vector<double> a, b;
  ours();  // warm the page cache and the program's pages
  bare();
  for (int i = 0; i < kRounds; ++i) {
    a.push_back(bench::seconds(ours));
    b.push_back(bench::seconds(bare));
  }
  return {bench::median(a), bench::median(b)};
}

void run_or_die(const std::vector<std::string>& argv) {
  auto r = util::run_captured(argv, {}, std::chrono::minutes(5));
  if (!r || !r->status.success()) die("could not run " + argv[0] + ": " + (r ? r->err : r.error().message));
}

std::string find_ffmpeg() {
  lib::EngineManager engine("/nonexistent");
  auto found = engine.ffmpeg_path();
  if (!found) die("no ffmpeg on PATH");
  return found->string();
}

// The same decode as the waveform's, its output read into the same buffer
// size and thrown away.
void bare_decode(const std::string& ffmpeg, const fs::path& song) {
  const std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1",
                                         "-protocol_whitelist", "file,pipe", "-i", song.string(), "-map", "0:a:0",
                                         "-vn", "-ac", "2", "-ar", "44100", "-f", "f32le", "pipe:1"};
  util::SpawnOptions options;
  options.in = util::Stdio::null;
  options.out = util::Stdio::pipe;
  options.err = util::Stdio::null;
  auto child = util::Child::spawn(argv, options);
  if (!child) die(child.error().message);
  std::vector<char> buffer(waveform::kReadBufferBytes);
  for (;;) {
    const ssize_t n = ::read(child->stdout_pipe().get(), buffer.data(), buffer.size());
    if (n <= 0) break;
  }
  child->stdout_pipe().reset();
  if (auto st = child->wait(); !st || !st->success()) die("bare decode failed");
}

void waveform_bench(const fs::path& tmp) {
  const std::string ffmpeg = find_ffmpeg();
  const fs::path song = tmp / "song.mp3";
  // 6 minutes: a tone under noise, as an MP3 the way songs usually come.
  run_or_die({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=220:duration=360",
              "-f", "lavfi", "-i", "anoisesrc=d=360:a=0.05", "-filter_complex", "amix=inputs=2", "-ac", "2", "-ar",
              "44100", "-b:a", "192k", song.string()});

  auto app = std::make_shared<lib::AppState>();
  app->ffmpeg = ffmpeg;
  const lib::EngineManager engine("/nonexistent", app);
  const lib::WaveformDecoder decoder;
  std::size_t peaks = 0;
  const auto [ours, bare] = compare(
      [&] {
        auto r = waveform::load_waveform(engine, decoder, song.string(), "song");
        if (!r) die(r.error().message);
        peaks = r->peaks.size();
      },
      [&] { bare_decode(ffmpeg, song); });
  const double ratio = ours / bare;
  std::printf("load_waveform, 6-minute stereo MP3 (%zu peaks)\n", peaks);
  std::printf("  load_waveform %.3f s, bare FFmpeg decode drained %.3f s\n", ours, bare);
  std::printf("  load_waveform / bare decode: %.3f  (goal <= %.2f: %s)\n", ratio, kWaveformGoal,
              ratio <= kWaveformGoal ? "met" : "NOT met");
}

// A lane's request: its slot and file.
struct Lane {
  std::string slot;
  fs::path file;
};

// The Studio's waveforms of `lanes`, each in its slot and all at once, as the
// page asks for them. Requests replaced by a later open end early, which is
// no failure; anything else is.
class Opening {
 public:
  Opening(const lib::EngineManager& engine, const lib::WaveformDecoder& decoder, std::vector<Lane> lanes)
      : lanes_(std::move(lanes)), failures_(lanes_.size()) {
    for (std::size_t i = 0; i < lanes_.size(); ++i)
      asks_.emplace_back([&, i] {
        auto r = waveform::load_waveform(engine, decoder, lanes_[i].file.string(), lanes_[i].slot);
        if (!r && r.error().message != waveform::kSuperseded) failures_[i] = r.error().message;
      });
  }
  // Waits for every lane; the seconds since the open.
  double finish() {
    for (auto& t : asks_) t.join();
    for (const auto& f : failures_)
      if (!f.empty()) die(f);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

 private:
  std::vector<Lane> lanes_;
  std::vector<std::string> failures_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::vector<std::thread> asks_;
};

// The seconds until every one of `stems`, each in a slot of its own, is there.
double open_set(const lib::EngineManager& engine, const lib::WaveformDecoder& decoder,
                const std::vector<fs::path>& stems) {
  std::vector<Lane> lanes;
  for (std::size_t i = 0; i < stems.size(); ++i) lanes.push_back({"stems:" + std::to_string(i), stems[i]});
  return Opening(engine, decoder, std::move(lanes)).finish();
}

// Hard links to `source` named `<folder>/<slot name>.flac`, one per slot; the
// song's lane is "song".
std::vector<Lane> job_lanes(const fs::path& source, const fs::path& folder, const std::vector<std::string>& stems) {
  fs::create_directories(folder / "stems");
  std::vector<Lane> lanes{{"song", folder / "song.flac"}};
  for (const auto& id : stems) lanes.push_back({"stems:" + id, folder / "stems" / (id + ".flac")});
  for (const auto& lane : lanes) fs::create_hard_link(source, lane.file);
  return lanes;
}

std::vector<std::string> stem_slots(const std::vector<Lane>& lanes) {
  std::vector<std::string> out;
  for (const auto& lane : lanes)
    if (lane.slot != "song") out.push_back(lane.slot);
  return out;
}

// The set opened, another job opened half a decode later, then the set
// opened again; `one`: the seconds of one bare decode.
void job_switch_bench(const fs::path& tmp, const std::string& ffmpeg, const fs::path& source, double one) {
  const auto set = job_lanes(source, tmp / "switch" / "Set-8",
                             {"vocals", "drums", "bass", "other", "guitar", "piano", "kick", "snare"});
  const auto job = job_lanes(source, tmp / "switch" / "Job-4", {"vocals", "drums", "bass", "other"});
  // FFmpeg through a wrapper that counts its runs.
  const fs::path runs = tmp / "switch" / "ffmpeg-runs.log";
  const fs::path wrapper = tmp / "switch" / "ffmpeg";
  std::ofstream(wrapper) << "#!/bin/sh\necho run >> '" << runs.string() << "'\nexec '" << ffmpeg << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  auto app = std::make_shared<lib::AppState>();
  app->ffmpeg = wrapper;
  const lib::EngineManager engine("/nonexistent", app);
  const auto mid_load = std::chrono::duration<double>(one / 2);

  std::vector<double> second_job, reopen, ffmpeg_runs;
  for (int round = 0; round < kSetRounds; ++round) {
    fs::remove(runs);
    const fs::path data = tmp / fmt::format("switch-data-{}", round);
    fs::create_directories(data);
    const lib::WaveformDecoder decoder;
    decoder.cache_dir->with([&](fs::path& d) { d = data / waveform::kCacheFolderName; });
    // As the Studio does it: a session's stem slots are released when the
    // next one comes.
    Opening first(engine, decoder, set);
    std::this_thread::sleep_for(mid_load);
    waveform::release_slots(*decoder.slots, stem_slots(set));
    second_job.push_back(Opening(engine, decoder, job).finish());
    waveform::release_slots(*decoder.slots, stem_slots(job));
    reopen.push_back(Opening(engine, decoder, set).finish());
    first.finish();
    std::ifstream log(runs);
    ffmpeg_runs.push_back(static_cast<double>(std::count(std::istreambuf_iterator<char>(log), {}, '\n')));
  }
  const double second = bench::median(second_job), again = bench::median(reopen);
  std::printf("Another job opened mid-load: the set (song and %d stems), then %.1f s later a job (song and 4 stems, "
              "60 minutes each), then the set again\n",
              kSetStems, mid_load.count());
  std::printf("  second job's lanes %.3f s, %.2f of one decode  (goal <= %.1f: %s)\n", second, second / one,
              kSecondJobGoal, bench::verdict(second / one <= kSecondJobGoal));
  std::printf("  the set reopened %.3f s, %.2f of one decode\n", again, again / one);
  std::printf("  FFmpeg runs: %.0f for %zu files\n", bench::median(ffmpeg_runs), set.size() + job.size());
}

void studio_set_bench(const fs::path& tmp) {
  const std::string ffmpeg = find_ffmpeg();
  const fs::path job = tmp / "set" / "stems";
  fs::create_directories(job);
  // One stem of a tone under noise, and the other seven as hard links to
  // it: eight files, each decoded whole, without 2.5 GB of disk and page
  // cache.
  const fs::path first = job / "stem-0.flac";
  const std::string seconds = std::to_string(kSetMinutes * 60);
  run_or_die({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
              "sine=frequency=220:duration=" + seconds, "-f", "lavfi", "-i", "anoisesrc=a=0.02:d=" + seconds,
              "-filter_complex", "amix=inputs=2", "-ac", "2", "-ar", "44100", first.string()});
  std::vector<fs::path> stems{first};
  for (int i = 1; i < kSetStems; ++i) {
    stems.push_back(job / fmt::format("stem-{}.flac", i));
    fs::create_hard_link(first, stems.back());
  }

  auto app = std::make_shared<lib::AppState>();
  app->ffmpeg = ffmpeg;
  const lib::EngineManager engine("/nonexistent", app);
  bare_decode(ffmpeg, first);  // warm the page cache
  std::vector<double> bare, first_open, reopen;
  for (int round = 0; round < kSetRounds; ++round) {
    bare.push_back(bench::seconds([&] { bare_decode(ffmpeg, first); }));
    // A run of the app with nothing kept yet, then another on what it kept.
    const fs::path data = tmp / fmt::format("data-{}", round);
    fs::create_directories(data);
    const lib::WaveformDecoder opening;
    opening.cache_dir->with([&](fs::path& d) { d = data / waveform::kCacheFolderName; });
    first_open.push_back(open_set(engine, opening, stems));
    const lib::WaveformDecoder reopening;
    reopening.cache_dir->with([&](fs::path& d) { d = data / waveform::kCacheFolderName; });
    reopen.push_back(open_set(engine, reopening, stems));
  }
  const double one = bench::median(bare), cold = bench::median(first_open), warm = bench::median(reopen);
  std::printf("Studio waveforms, %d stems of %d minutes (FLAC), %zu decodes at once on %u processors\n", kSetStems,
              kSetMinutes, lib::default_decode_slots(), std::thread::hardware_concurrency());
  std::printf("  one bare FFmpeg decode of one stem %.3f s; first open %.3f s; reopen %.3f s\n", one, cold, warm);
  std::printf("  first open / one decode: %.2f  (goal <= %.1f: %s)\n", cold / one, kFirstOpenGoal,
              bench::verdict(cold / one <= kFirstOpenGoal));
  std::printf("  reopen: %.3f s, %.3f of one decode  (goal < %.1f s: %s)\n", warm, warm / one, kReopenGoalSeconds,
              bench::verdict(warm < kReopenGoalSeconds));
  job_switch_bench(tmp, ffmpeg, first, one);
}

void history_bench(const fs::path& tmp) {
  const fs::path jobs = tmp / "jobs";
  const std::vector<std::string> stems = {"vocals", "drums", "bass", "other"};
  for (int i = 0; i < kJobFolders; ++i) {
    const fs::path folder = jobs / fmt::format("Song-{:04}-17000000{:05}", i, i);
    fs::create_directories(folder / "stems");
    // A manifest as the worker writes it.
    nlohmann::ordered_json m = {{"input", fmt::format("/Users/dj/Music/Song {:04}.mp3", i)},
                                {"model", "htdemucs"},
                                {"engine", "demucs"},
                                {"shifts", 1},
                                {"device", "auto"},
                                {"device_used", "cpu"},
                                {"device_name", "8 hilos"},
                                {"device_fallback", false},
                                {"engine_used", "torch"},
                                {"engine_fallback", false},
                                {"format", "wav"},
                                {"stem_order", stems},
                                {"stems", nlohmann::ordered_json::object()},
                                {"offline", true},
                                {"quality_settings", {{"engine", "demucs"}, {"model", "htdemucs"}, {"shifts", 1}}},
                                {"profile", "fast"},
                                {"analysis", {{"bpm", 124.0}, {"key", "A minor"}, {"key_es", "La menor"},
                                              {"camelot", "8A"}, {"confidence", 0.82}}}};
    for (const auto& s : stems) {
      const fs::path file = folder / "stems" / (s + ".wav");
      std::ofstream(file) << "RIFF";
      m["stems"][s] = file.string();
    }
    std::ofstream(folder / "manifest.json") << m.dump(2);
  }
  const std::vector<fs::path> roots = {jobs};
  std::size_t listed = 0, read = 0;
  const auto [ours, bare] = compare(
      [&] { listed = lib::list_jobs_blocking(roots).size(); },
      [&] {
        read = 0;
        for (const auto& entry : fs::directory_iterator(jobs)) {
          std::ifstream in(entry.path() / "manifest.json", std::ios::binary);
          const std::string text((std::istreambuf_iterator<char>(in)), {});
          if (nlohmann::json::parse(text).is_object()) ++read;
        }
      });
  if (listed != lib::kHistoryMaxEntries || read != static_cast<std::size_t>(kJobFolders))
    die(fmt::format("listed {}, read {}", listed, read));
  const double ratio = ours / bare;
  std::printf("list_jobs over %d job folders (%zu entries returned)\n", kJobFolders, listed);
  std::printf("  list_jobs %.4f s (%.0f job folders/s), plain manifest reading %.4f s\n", ours, kJobFolders / ours,
              bare);
  std::printf("  list_jobs / plain reading: %.3f  (goal <= %.2f: %s)\n", ratio, kHistoryGoal,
              ratio <= kHistoryGoal ? "met" : "NOT met");
}

}  // namespace

int main() {
  const bench::TempDir folder;
  const fs::path& tmp = folder.path;
  waveform_bench(tmp);
  studio_set_bench(tmp);
  history_bench(tmp);
  return 0;
}
