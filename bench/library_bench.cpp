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
//     files (list the folder, read and parse each manifest, look at each
//     stem it names, as the listing must), on a quiet machine and again
//     with a spinner on every core;
//   - list_jobs of 50 job folders on a folder whose every call takes 20 ms
//     (a home folder over Wi-Fi or a VPN: a pass-through FUSE folder,
//     tests/fixtures/flaky), against the same plain reading through it.
// Each side runs several times, interleaved, and the medians are compared.
// Prints whether each goal is met; fails only when a benchmark cannot run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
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
constexpr double kSlowShareGoal = 1.5;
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

// Job folders as the worker leaves them, `count` of them in `jobs`.
void make_jobs(const fs::path& jobs, int count) {
  const std::vector<std::string> stems = {"vocals", "drums", "bass", "other"};
  for (int i = 0; i < count; ++i) {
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
                                {"stem_sizes", nlohmann::ordered_json::object()},
                                {"offline", true},
                                {"quality_settings", {{"engine", "demucs"}, {"model", "htdemucs"}, {"shifts", 1}}},
                                {"profile", "fast"},
                                {"analysis", {{"bpm", 124.0}, {"key", "A minor"}, {"key_es", "La menor"},
                                              {"camelot", "8A"}, {"confidence", 0.82}}}};
    for (const auto& s : stems) {
      const fs::path file = folder / "stems" / (s + ".wav");
      std::ofstream(file) << "RIFF";
      m["stems"][s] = file.string();
      m["stem_sizes"][s] = 4;
    }
    std::ofstream(folder / "manifest.json") << m.dump(2);
  }
}

// The plain reading of the job folders in `jobs`: the folder listed, each
// manifest read and parsed, each stem it names looked at (stat), which is
// what the listing needs of a job to call it whole. The manifests read.
std::size_t plain_reading(const fs::path& jobs) {
  std::size_t read = 0;
  for (const auto& entry : fs::directory_iterator(jobs)) {
    std::ifstream in(entry.path() / "manifest.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto m = nlohmann::json::parse(text);
    if (!m.is_object()) continue;
    ++read;
    for (const auto& [name, path] : m.at("stems").items()) {
      struct stat info {};
      if (::stat(path.get<std::string>().c_str(), &info) != 0) die("a stem is missing: " + path.get<std::string>());
    }
  }
  return read;
}

// A spinner on every core for as long as it lives.
class Spinners {
 public:
  Spinners() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~Spinners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::size_t count() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void history_bench(const fs::path& tmp) {
  const fs::path jobs = tmp / "jobs";
  make_jobs(jobs, kJobFolders);
  const std::vector<fs::path> roots = {jobs};
  std::size_t listed = 0, read = 0;
  const auto list = [&] { listed = lib::list_jobs_blocking(roots).size(); };
  const auto plain = [&] { read = plain_reading(jobs); };
  std::printf("list_jobs over %d job folders (200 entries returned; plain reading: list the folder, read and parse "
              "each manifest, stat each stem it names)\n",
              kJobFolders);
  for (const bool busy : {false, true}) {
    std::optional<Spinners> spinners;
    if (busy) spinners.emplace();
    const auto [ours, bare] = compare(list, plain);
    if (listed != lib::kHistoryMaxEntries || read != static_cast<std::size_t>(kJobFolders))
      die(fmt::format("listed {}, read {}", listed, read));
    const double ratio = ours / bare;
    const std::string beside = busy ? fmt::format("with a spinner on each of {} cores", spinners->count()) : "quiet";
    std::printf("  %s: list_jobs %.4f s (%.0f job folders/s), plain reading %.4f s; list_jobs / plain reading: "
                "%.3f  (goal <= %.2f: %s)\n",
                beside.c_str(), ours, kJobFolders / ours, bare, ratio, kHistoryGoal, bench::verdict(ratio <= kHistoryGoal));
  }
}

// The flaky folder of the tests mounted over `source` at `at`, every call
// taking `delay_ms`; unmounted (its daemon ended) when it goes.
class SlowFolder {
 public:
  SlowFolder(const fs::path& source, const fs::path& at, int delay_ms) : at_(at) {
    fs::create_directories(at);
    const fs::path control = at.parent_path() / "slow.control";
    std::ofstream(control) << "delay " << delay_ms << "\n";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "no FUSE device here (/dev/fuse)";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(TRAKO_BENCH_PYTHON, TRAKO_BENCH_PYTHON, TRAKO_FLAKY_FOLDER, source.c_str(), at.c_str(), control.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int wait = 0; wait < 200 && !mounted(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!mounted()) why = "the slow folder did not mount (python3-fusepy and fusermount are needed)";
  }
  ~SlowFolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (mounted()) (void)::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const {
    std::ifstream in("/proc/self/mountinfo");
    const std::string needle = " " + at_.string() + " ";
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string why;

 private:
  fs::path at_;
  pid_t pid_ = -1;
};

void slow_share_bench(const fs::path& tmp) {
  constexpr int kSlowJobs = 50;
  constexpr int kDelayMs = 20;
  constexpr int kSlowRounds = 3;
  make_jobs(tmp / "share-source/jobs", kSlowJobs);
  std::printf("list_jobs of %d job folders on a folder whose calls take %d ms (plain reading as above, through the "
              "same folder)\n",
              kSlowJobs, kDelayMs);
  SlowFolder share(tmp / "share-source", tmp / "share", kDelayMs);
  if (!share.why.empty()) {
    std::printf("  not measured: %s\n", share.why.c_str());
    return;
  }
  // The manifests name their stems where they were made; through the share
  // they are looked at there.
  const fs::path jobs = tmp / "share/jobs";
  for (const auto& entry : fs::directory_iterator(tmp / "share-source/jobs")) {
    const fs::path file = entry.path() / "manifest.json";
    std::ifstream in(file);
    auto m = nlohmann::ordered_json::parse(in);
    for (auto& [name, path] : m["stems"].items())
      path = (jobs / entry.path().filename() / "stems" / (name + ".wav")).string();
    std::ofstream(file) << m.dump(2);
  }
  const std::vector<fs::path> roots = {jobs};
  std::size_t listed = 0, read = 0;
  lib::RootsFound found;
  std::vector<double> a, b;
  for (int i = 0; i < kSlowRounds; ++i) {
    a.push_back(bench::seconds([&] {
      found = {};
      listed = lib::list_jobs_blocking(roots, &found).size();
    }));
    b.push_back(bench::seconds([&] { read = plain_reading(jobs); }));
  }
  if (listed != static_cast<std::size_t>(kSlowJobs) || read != static_cast<std::size_t>(kSlowJobs) ||
      !found.not_answering.empty())
    die(fmt::format("on the slow folder: listed {} ({} folders not answering), read {}", listed,
                    found.not_answering.size(), read));
  const double ours = bench::median(a), bare = bench::median(b);
  std::printf("  list_jobs %.2f s, plain reading %.2f s; list_jobs / plain reading: %.3f  (goal <= %.2f: %s)\n", ours,
              bare, ours / bare, kSlowShareGoal, bench::verdict(ours / bare <= kSlowShareGoal));
}

}  // namespace

// With "history", only the History's benchmarks run.
int main(int argc, char** argv) {
  const bench::TempDir folder;
  const fs::path& tmp = folder.path;
  const bool history_only = argc > 1 && std::string(argv[1]) == "history";
  if (!history_only) {
    waveform_bench(tmp);
    studio_set_bench(tmp);
  }
  history_bench(tmp);
  slow_share_bench(tmp);
  return 0;
}
