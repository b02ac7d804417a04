// SPDX-License-Identifier: MIT
// Benchmarks of the exports, each a ratio measured in this one run:
//   - export_mix of four 5-minute stems to MP3 against the same FFmpeg
//     command run bare (its error output discarded, no name search, no
//     flush, no rename);
//   - export_mix of 4 s from minute 15 of four 30-minute FLAC stems to WAV
//     against FFmpeg mixing and limiting the same range with its inputs
//     seeked ("-ss 900 -t 4" before each "-i"); the graph that reads the
//     stems from the start is timed once beside them;
//   - export_ni_stems of a 5-minute 4-stem job: the "stem" box rewrite
//     (walk, read and rebuild the moov, write it back, flush the file)
//     against FFmpeg's own encode of the five tracks.
//   - export_mix of one 120-second stem with 64 muted regions, whole, to
//     FLAC, for a stem in each format the worker writes, against FFmpeg
//     decoding and encoding the same stem while silencing the same spans
//     (one volume filter with an enable expression), with the same export
//     without regions beside them; the one expression of every region's
//     factor that the export ran before is timed once;
//   - export_mix of 4 s from minute 55 of four 60-minute MP3 stems, of a
//     constant 192 kb/s and of a variable bit rate, to WAV, against FFmpeg
//     mixing and limiting the same range with its inputs seeked.
// Each side runs several times, interleaved, and the medians are compared.
// Prints whether each goal is met; fails only when a benchmark cannot run.
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/state.h"
#include "lib/stems_export.h"
#include "mix/export_common.h"
#include "mix/mix_render.h"
#include "mix/mp4_stem_box.h"
#include "mix/mute_graph.h"
#include "mix/stems_layout.h"
#include "temp_dir.h"
#include "timing.h"
#include "util/child_process.h"

namespace fs = std::filesystem;

namespace {

constexpr double kMixGoal = 1.05;
constexpr double kRangeGoal = 2.0;
constexpr double kBoxGoal = 0.05;
constexpr double kRegionsGoal = 1.5;
constexpr double kLateRangeGoal = 2.0;
constexpr int kRegionsRounds = 7;
constexpr int kRegionsSongSeconds = 120;
constexpr int kRegionCount = 64;
constexpr int kHourSeconds = 60 * 60;
constexpr int kLateRangeStart = 55 * 60;
constexpr int kMixRounds = 5;
constexpr int kRangeRounds = 5;
constexpr int kStemsRounds = 3;
constexpr int kSongSeconds = 300;
constexpr int kSetSeconds = 30 * 60;
constexpr int kRangeStart = 15 * 60;
constexpr int kRangeSeconds = 4;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "export_bench: %s\n", what.c_str());
  std::exit(1);
}



void run_or_die(const std::vector<std::string>& argv) {
  auto r = util::run_captured(argv, {}, std::chrono::minutes(30));
  if (!r || !r->status.success()) die("could not run " + argv[0] + ": " + (r ? r->err : r.error().message));
}

std::string find_ffmpeg() {
  lib::EngineManager engine("/nonexistent");
  auto found = engine.ffmpeg_path();
  if (!found) die("no ffmpeg on PATH");
  return found->string();
}

// A job folder with four 5-minute stems (16-bit WAV, a tone under noise
// each) and a manifest; the stem paths by name.
std::map<std::string, std::string> make_job(const std::string& ffmpeg, const fs::path& job) {
  fs::create_directories(job / "stems");
  const std::vector<std::pair<std::string, int>> stems = {{"vocals", 440}, {"drums", 220}, {"bass", 110},
                                                          {"other", 880}};
  std::map<std::string, std::string> paths;
  for (const auto& [name, freq] : stems) {
    const fs::path file = job / "stems" / (name + ".wav");
    run_or_die({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                fmt::format("sine=frequency={}:duration={}", freq, kSongSeconds), "-f", "lavfi", "-i",
                fmt::format("anoisesrc=d={}:a=0.05", kSongSeconds), "-filter_complex", "amix=inputs=2", "-ac", "2",
                "-ar", "44100", "-codec:a", "pcm_s16le", file.string()});
    paths[name] = file.string();
  }
  std::ofstream(job / "manifest.json") << R"({"input":"/music/song.mp3","stems":{}})";
  return paths;
}

// One stem to write: a tone under noise, stereo at 44.1 kHz.
struct StemFile {
  fs::path file;
  int seconds = 0;
  int freq = 440;
  double noise = 0.02;
  std::vector<std::string> codec;
  // Noise of its own in each channel, as music has, rather than the same
  // in both (which a variable bit rate encodes in half the bits).
  bool wide = false;
};

// Writes the stems side by side.
void write_stems(const std::string& ffmpeg, const std::vector<StemFile>& stems) {
  std::vector<util::Child> writers;
  for (const StemFile& s : stems) {
    fs::create_directories(s.file.parent_path());
    util::SpawnOptions options;
    options.in = util::Stdio::null;
    std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     fmt::format("sine=frequency={}:duration={}", s.freq, s.seconds), "-f", "lavfi",
                                     "-i", fmt::format("anoisesrc=d={}:a={}", s.seconds, s.noise)};
    if (s.wide) {
      argv.insert(argv.end(), {"-f", "lavfi", "-i", fmt::format("anoisesrc=d={}:a={}:seed=7", s.seconds, s.noise),
                               "-filter_complex", "[1:a][2:a]amerge=inputs=2[n];[0:a][n]amix=inputs=2"});
    } else {
      argv.insert(argv.end(), {"-filter_complex", "amix=inputs=2"});
    }
    argv.insert(argv.end(), {"-ac", "2", "-ar", "44100"});
    argv.insert(argv.end(), s.codec.begin(), s.codec.end());
    argv.push_back(s.file.string());
    auto child = util::Child::spawn(argv, options);
    if (!child) die(child.error().message);
    writers.push_back(std::move(*child));
  }
  for (auto& w : writers)
    if (auto st = w.wait(); !st || !st->success()) die("could not write the stems");
}

void write_manifest(const fs::path& job) {
  std::ofstream(job / "manifest.json") << R"({"input":"/music/set.mp3","stems":{}})";
}

// A job folder with four 30-minute FLAC stems (a tone under noise each),
// written side by side; the stem paths in order.
std::vector<std::string> make_long_job(const std::string& ffmpeg, const fs::path& job) {
  std::vector<StemFile> files;
  std::vector<std::string> paths;
  for (const int freq : {440, 220, 110, 880}) {
    files.push_back({job / "stems" / fmt::format("{}.flac", freq), kSetSeconds, freq, 0.02, {"-codec:a", "flac"}});
    paths.push_back(files.back().file.string());
  }
  write_stems(ffmpeg, files);
  write_manifest(job);
  return paths;
}

void run_bare(const std::string& ffmpeg, std::vector<std::string> args) {
  args.insert(args.begin(), ffmpeg);
  util::SpawnOptions options;
  options.in = util::Stdio::null;
  options.out = util::Stdio::null;
  options.err = util::Stdio::null;
  auto child = util::Child::spawn(args, options);
  if (!child) die(child.error().message);
  if (auto st = child->wait(); !st || !st->success()) die("bare FFmpeg failed");
}

void remove_outputs(const fs::path& job) {
  for (const auto& e : fs::directory_iterator(job))
    if (e.is_regular_file() && e.path().filename() != "manifest.json") fs::remove(e.path());
}

void mix_bench(const std::string& ffmpeg, const fs::path& job, const std::map<std::string, std::string>& stems) {
  mix::ExportMixRequest request;
  request.output_dir = job.string();
  request.format = "mp3";
  request.label = "bench";
  std::vector<mix::PlannedStem> plan;
  for (const auto& [name, path] : stems) {
    request.stems.push_back({path, 1.0, {}});
    plan.push_back({fs::canonical(path), 1.0, {}, std::nullopt});
  }
  // The same command as the export's: leading arguments, inputs, graph, codec.
  const auto bare_args = [&](const fs::path& out) {
    std::vector<std::string> args = mix::base_args();
    for (const auto& s : plan) args.insert(args.end(), {"-protocol_whitelist", "file,pipe", "-i", s.file.string()});
    args.insert(args.end(), {"-filter_complex", mix::mix_filter_graph(plan, std::nullopt), "-map", "[out]",
                             "-codec:a", "libmp3lame", "-b:a", "320k", out.string()});
    return args;
  };
  mix::RunningExports running;
  std::vector<double> ours, bare;
  for (int i = 0; i < kMixRounds; ++i) {
    ours.push_back(bench::seconds([&] {
      auto r = mix::render_mix(request, ffmpeg, running);
      if (!r) die(r.error().message);
    }));
    bare.push_back(bench::seconds([&] { run_bare(ffmpeg, bare_args(job / fmt::format("bare-{}.mp3", i))); }));
    remove_outputs(job);
  }
  const double a = bench::median(ours), b = bench::median(bare), ratio = a / b;
  std::printf("export_mix, four %d-second stems to MP3 (%d rounds)\n", kSongSeconds, kMixRounds);
  std::printf("  export_mix %.3f s, bare FFmpeg %.3f s\n", a, b);
  std::printf("  export_mix / bare FFmpeg: %.3f  (goal <= %.2f: %s)\n", ratio, kMixGoal,
              ratio <= kMixGoal ? "met" : "NOT met");
}

// Medians of export_mix of `request` (its stems at gain 1 and its range)
// and of FFmpeg mixing and limiting the same range with every input seeked,
// interleaved over kRangeRounds rounds.
std::pair<double, double> seeked_mix_medians(const std::string& ffmpeg, const fs::path& job,
                                             const mix::ExportMixRequest& request) {
  const mix::Span range = *request.range;
  std::string graph;
  for (std::size_t i = 0; i < request.stems.size(); ++i) graph += fmt::format("[{}:a]", i);
  graph += fmt::format("amix=inputs={}:normalize=0:duration=longest,{}[out]", request.stems.size(), mix::kLimiter);
  const auto bare_args = [&](const fs::path& out) {
    std::vector<std::string> args = mix::base_args();
    for (const auto& s : request.stems)
      args.insert(args.end(), {"-ss", fmt::format("{}", range.start), "-t", fmt::format("{}", range.end - range.start),
                               "-i", s.path});
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]", "-codec:a", "pcm_s24le", out.string()});
    return args;
  };
  mix::RunningExports running;
  std::vector<double> ours, bare;
  for (int i = 0; i < kRangeRounds; ++i) {
    ours.push_back(bench::seconds([&] {
      auto r = mix::render_mix(request, ffmpeg, running);
      if (!r) die(r.error().message);
    }));
    bare.push_back(bench::seconds([&] { run_bare(ffmpeg, bare_args(job / fmt::format("bare-{}.wav", i))); }));
    remove_outputs(job);
  }
  return {bench::median(ours), bench::median(bare)};
}

void range_bench(const std::string& ffmpeg, const fs::path& job, const std::vector<std::string>& stems) {
  mix::ExportMixRequest request;
  request.output_dir = job.string();
  request.format = "wav";
  request.label = "bench";
  request.range = mix::Span{kRangeStart, kRangeStart + kRangeSeconds};
  std::vector<mix::PlannedStem> plan;
  for (const auto& path : stems) {
    request.stems.push_back({path, 1.0, {}});
    plan.push_back({fs::canonical(path), 1.0, {}, std::nullopt});
  }
  const auto [a, b] = seeked_mix_medians(ffmpeg, job, request);
  // The graph of the whole song, cut after the mix, as the export ran it
  // before it read only its range.
  const double from_start = bench::seconds([&] {
    std::vector<std::string> args = mix::base_args();
    for (const auto& s : plan) args.insert(args.end(), {"-protocol_whitelist", "file,pipe", "-i", s.file.string()});
    args.insert(args.end(), {"-filter_complex", mix::mix_filter_graph(plan, request.range), "-map", "[out]",
                             "-codec:a", "pcm_s24le", (job / "from-start.wav").string()});
    run_bare(ffmpeg, args);
  });
  remove_outputs(job);
  const double ratio = a / b;
  std::printf("export_mix, %d s from minute %d of four %d-minute FLAC stems to WAV (%d rounds)\n", kRangeSeconds,
              kRangeStart / 60, kSetSeconds / 60, kRangeRounds);
  std::printf("  export_mix %.3f s, bare seeked FFmpeg mix %.3f s (read from the start: %.3f s)\n", a, b,
              from_start);
  std::printf("  export_mix / bare seeked FFmpeg mix: %.3f  (goal <= %.2f: %s)\n", ratio, kRangeGoal,
              bench::verdict(ratio <= kRangeGoal));
}

void stems_bench(const std::string& ffmpeg, const fs::path& job, const std::map<std::string, std::string>& stems) {
  const mix::StemsPlan plan = mix::plan_stems(stems);
  std::vector<double> encode, rewrite;
  for (int i = 0; i < kStemsRounds; ++i) {
    const fs::path out = job / fmt::format("bench-{}.stem.mp4", i);
    std::vector<std::string> args = mix::base_args();
    for (const auto& name : plan.used)
      args.insert(args.end(), {"-protocol_whitelist", "file,pipe", "-i", stems.at(name)});
    const auto tail = mix::stems_output_args(plan, out);
    args.insert(args.end(), tail.begin(), tail.end());
    encode.push_back(bench::seconds([&] { run_bare(ffmpeg, args); }));
    rewrite.push_back(bench::seconds([&] {
      const util::UniqueFd fd(::open(out.c_str(), O_RDWR | O_CLOEXEC));
      if (auto r = mix::insert_stem_metadata(fd.get(), job, mix::stem_metadata()); !r) die(r.error().message);
    }));
  }
  remove_outputs(job);
  // The whole command body once, for the record.
  lib::ExportStemsRequest request{job.string(), stems, "bench"};
  mix::RunningExports running;
  const double whole = bench::seconds([&] {
    auto r = lib::export_ni_stems_file(request, ffmpeg, running);
    if (!r) die(r.error().message);
  });
  remove_outputs(job);
  const double e = bench::median(encode), w = bench::median(rewrite), ratio = w / e;
  std::printf("export_ni_stems, a %d-second 4-stem job (%d rounds)\n", kSongSeconds, kStemsRounds);
  std::printf("  FFmpeg encode of the five tracks %.3f s, stem box rewrite %.4f s, whole export %.3f s\n", e, w,
              whole);
  std::printf("  box rewrite / FFmpeg encode: %.4f  (goal <= %.2f: %s)\n", ratio, kBoxGoal,
              ratio <= kBoxGoal ? "met" : "NOT met");
}

// 64 half-second regions spread over the stem.
std::vector<mix::Span> spread_regions() {
  std::vector<mix::Span> regions;
  const double step = (kRegionsSongSeconds - 2.0) / kRegionCount;
  for (int k = 0; k < kRegionCount; ++k) regions.push_back({1 + k * step, 1 + k * step + 0.5});
  return regions;
}

void regions_bench(const std::string& ffmpeg, const fs::path& job) {
  // The worker's stem formats; the noise makes them sound (and encode)
  // more like music than a bare tone.
  const std::vector<std::pair<std::string, std::vector<std::string>>> formats = {
      {"wav", {"-codec:a", "pcm_s24le"}}, {"flac", {"-codec:a", "flac"}},
      {"mp3", {"-codec:a", "libmp3lame", "-b:a", "320k"}}};
  std::vector<StemFile> files;
  for (const auto& [ext, codec] : formats)
    files.push_back({job / "stems" / ("vocals." + ext), kRegionsSongSeconds, 440, 0.3, codec});
  write_stems(ffmpeg, files);
  write_manifest(job);

  const std::vector<mix::Span> regions = spread_regions();
  std::string spans;
  for (const auto& r : regions)
    spans += fmt::format("{}between(t,{},{})", spans.empty() ? "" : "+", mix::graph_number(r.start),
                         mix::graph_number(r.end));
  for (const StemFile& stem : files) {
    mix::ExportMixRequest request;
    request.output_dir = job.string();
    request.format = "flac";
    request.label = "bench";
    request.kind = mix::MixKind::stem;
    request.stems.push_back({stem.file.string(), 1.0, regions});
    const auto bare_args = [&](const fs::path& out, bool one_thread) {
      std::vector<std::string> args = mix::base_args();
      args.insert(args.end(), {"-protocol_whitelist", "file,pipe"});
      if (one_thread) args.insert(args.end(), {"-threads", "1"});
      args.insert(args.end(), {"-i", stem.file.string(), "-af", "volume=0:enable='" + spans + "'", "-codec:a", "flac",
                               "-sample_fmt", "s32", out.string()});
      return args;
    };
    // The same export without its regions: the mix's own volume, mix and
    // limiter, which the bare command leaves out.
    mix::ExportMixRequest unmuted = request;
    unmuted.stems.front().silences.clear();
    mix::RunningExports running;
    const auto render = [&](const mix::ExportMixRequest& r) {
      return bench::seconds([&] {
        if (auto done = mix::render_mix(r, ffmpeg, running); !done) die(done.error().message);
      });
    };
    std::vector<double> ours, plain, bare, bare_one_thread;
    for (int i = 0; i < kRegionsRounds; ++i) {
      ours.push_back(render(request));
      plain.push_back(render(unmuted));
      bare.push_back(bench::seconds([&] { run_bare(ffmpeg, bare_args(job / fmt::format("bare-{}.flac", i), false)); }));
      bare_one_thread.push_back(
          bench::seconds([&] { run_bare(ffmpeg, bare_args(job / fmt::format("bare-1-{}.flac", i), true)); }));
      remove_outputs(job);
    }
    const double a = bench::median(ours), p = bench::median(plain), b = bench::median(bare), ratio = a / b;
    const double b1 = bench::median(bare_one_thread);
    std::printf("export_mix, a %d-second %s stem with %d muted regions, whole, to FLAC (%d rounds)\n",
                kRegionsSongSeconds, stem.file.extension().string().substr(1).c_str(), kRegionCount, kRegionsRounds);
    std::printf("  export_mix %.3f s, without its regions %.3f s, bare FFmpeg decode+encode silencing the same "
                "spans %.3f s\n",
                a, p, b);
    std::printf("  export_mix / bare FFmpeg: %.3f  (goal <= %.2f: %s); without regions / bare %.3f, with / without "
                "regions %.3f\n",
                ratio, kRegionsGoal, bench::verdict(ratio <= kRegionsGoal), p / b, a / p);
    // The export decodes a single stem on one thread; the bare command
    // doing the same, for the record.
    std::printf("  (bare FFmpeg with \"-threads 1\" as the export decodes: %.3f s; export_mix / that %.3f)\n", b1,
                a / b1);
  }
  // The one expression of every region's factor that the export ran before,
  // once, on the first stem.
  std::string product;
  for (const auto& r : regions) product += mix::region_factor(r);
  std::vector<std::string> args = mix::base_args();
  args.insert(args.end(), {"-i", files.front().file.string(), "-filter_complex",
                           "[0:a]volume=1.0000,aeval=exprs='val(ch)" + product +
                               "':c=same[a0];[a0]amix=inputs=1:normalize=0:duration=longest," +
                               std::string(mix::kLimiter) + "[out]",
                           "-map", "[out]", "-codec:a", "flac", "-sample_fmt", "s32",
                           (job / "product.flac").string()});
  const double before = bench::seconds([&] { run_bare(ffmpeg, args); });
  remove_outputs(job);
  std::printf("  (the %s stem with the one expression of every region's factor, as exported before: %.1f s)\n",
              files.front().file.extension().string().substr(1).c_str(), before);
}

void late_range_bench(const std::string& ffmpeg, const fs::path& job) {
  // One hour of each kind, copied to four stems.
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"192 kb/s", {"-codec:a", "libmp3lame", "-b:a", "192k"}},
      {"variable bit rate", {"-codec:a", "libmp3lame", "-q:a", "2"}}};
  std::vector<StemFile> hours;
  for (std::size_t k = 0; k < kinds.size(); ++k)
    hours.push_back({job / "source" / fmt::format("hour-{}.mp3", k), kHourSeconds, 440, 0.3, kinds[k].second, true});
  write_stems(ffmpeg, hours);
  write_manifest(job);

  for (std::size_t k = 0; k < kinds.size(); ++k) {
    mix::ExportMixRequest request;
    request.output_dir = job.string();
    request.format = "wav";
    request.label = "bench";
    request.range = mix::Span{kLateRangeStart, kLateRangeStart + kRangeSeconds};
    std::vector<fs::path> stems;
    for (int i = 0; i < 4; ++i) {
      stems.push_back(job / "stems" / fmt::format("{}-{}.mp3", k, i));
      fs::create_directories(stems.back().parent_path());
      fs::copy_file(hours[k].file, stems.back(), fs::copy_options::overwrite_existing);
      request.stems.push_back({stems.back().string(), 1.0, {}});
    }
    const auto [a, b] = seeked_mix_medians(ffmpeg, job, request);
    const double kbps = static_cast<double>(fs::file_size(hours[k].file)) * 8 / kHourSeconds / 1000;
    const double ratio = a / b;
    std::printf("export_mix, %d s from minute %d of four %d-minute MP3 stems, %s (%.0f kb/s), to WAV (%d rounds)\n",
                kRangeSeconds, kLateRangeStart / 60, kHourSeconds / 60, kinds[k].first.c_str(), kbps, kRangeRounds);
    std::printf("  export_mix %.3f s, bare seeked FFmpeg mix %.3f s\n", a, b);
    std::printf("  export_mix / bare seeked FFmpeg mix: %.3f  (goal <= %.2f: %s)\n", ratio, kLateRangeGoal,
                bench::verdict(ratio <= kLateRangeGoal));
    for (const auto& s : stems) fs::remove(s);
  }
}

}  // namespace

// With arguments, only the benchmarks they name: mix, stems, range,
// regions, late.
int main(int argc, char** argv) {
  const std::vector<std::string> named(argv + 1, argv + argc);
  const auto wanted = [&](const char* name) {
    return named.empty() || std::find(named.begin(), named.end(), name) != named.end();
  };
  const bench::TempDir folder("trako-export-bench");
  const fs::path& tmp = folder.path;
  const std::string ffmpeg = find_ffmpeg();
  if (wanted("mix") || wanted("stems")) {
    const fs::path job = tmp / "job";
    const auto stems = make_job(ffmpeg, job);
    if (wanted("mix")) mix_bench(ffmpeg, job, stems);
    if (wanted("stems")) stems_bench(ffmpeg, job, stems);
    fs::remove_all(job);
  }
  if (wanted("range")) {
    const fs::path set = tmp / "set";
    range_bench(ffmpeg, set, make_long_job(ffmpeg, set));
    fs::remove_all(set);
  }
  if (wanted("regions")) {
    const fs::path muted = tmp / "muted";
    regions_bench(ffmpeg, muted);
    fs::remove_all(muted);
  }
  if (wanted("late")) late_range_bench(ffmpeg, tmp / "hour");
  return 0;
}
