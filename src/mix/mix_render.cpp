// SPDX-License-Identifier: MIT
#include "mix/mix_render.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "history/job_folders.h"
#include "mix/export_common.h"
#include "mix/ffmpeg_run.h"
#include "mix/file_limit.h"
#include "mix/mute_graph.h"
#include "mix/output_file.h"
#include "mix/range_read.h"
#include "mix/track_check.h"
#include "util/child_process.h"
#include "util/text.h"

namespace mix {
namespace fs = std::filesystem;
namespace {

util::Error refusal(std::string text) { return util::Error{util::ErrorCode::invalid_input, std::move(text)}; }

bool is_valid_range(const Span& r) {
  return std::isfinite(r.start) && std::isfinite(r.end) && r.start >= 0 && r.end <= kLongestSeconds &&
         r.end - r.start >= kShortestRange - kRangeSlack;
}

bool is_valid_region(const Span& r) {
  return std::isfinite(r.start) && std::isfinite(r.end) && r.start >= 0 && r.end <= kLongestSeconds &&
         r.end - r.start >= kShortestRegion;
}

// Whether a region's factor can differ from 1 within `decoded`, with a
// millisecond to spare for the graph's 4 decimals and the samples' times.
bool reaches_into(const Span& r, const Span& decoded) {
  constexpr double kSpare = 0.001;
  const Span reach = region_reach(r);
  return reach.end > decoded.start - kSpare && reach.start < decoded.end + kSpare;
}

// A file in memory holding `graph`, read from its start.
util::Result<util::UniqueFd> graph_script(std::string_view graph) {
  // As FFmpeg failing to start: the system's words.
  const auto failed = [] {
    return util::Error{util::ErrorCode::process, std::string(kFfmpegStartPrefix) + std::strerror(errno), errno};
  };
  util::UniqueFd fd(::memfd_create("trako-export-graph", MFD_CLOEXEC));
  if (!fd) return failed();
  for (std::size_t done = 0; done < graph.size();) {
    const ssize_t n = ::write(fd.get(), graph.data() + done, graph.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return failed();
  return fd;
}

// How long the stems are at most, in seconds: the longest, where every
// stem's headers tell; none otherwise.
std::optional<double> longest_seconds(const std::vector<std::optional<AudioLayout>>& layouts) {
  double longest = 0;
  for (const auto& l : layouts) {
    if (!l || !l->frames_at_most || l->sample_rate <= 0) return std::nullopt;
    longest = std::max(longest, static_cast<double>(*l->frames_at_most) / l->sample_rate);
  }
  return layouts.empty() ? std::nullopt : std::optional(longest);
}

// The size of the 24-bit WAV the render writes, where every stem's headers
// tell its length: as many channels as the widest stem, at the highest
// rate, for `seconds`.
std::optional<std::uint64_t> wav_bytes(const std::vector<std::optional<AudioLayout>>& layouts, double seconds) {
  int channels = 0, rate = 0;
  for (const auto& l : layouts) {
    if (!l) return std::nullopt;
    channels = std::max(channels, l->channels);
    rate = std::max(rate, l->sample_rate);
  }
  if (layouts.empty()) return std::nullopt;
  return wav24_bytes(static_cast<std::int64_t>(std::ceil(std::max(seconds, 0.0) * rate)), channels);
}

// How long the song is at most: the longest of the exported stems and of
// the job's own (those its manifest names, muted ones included), where
// their headers tell; the exported stems' alone where a stem of the job's
// does not tell or the manifest names none.
std::optional<double> song_seconds(const fs::path& job, const std::optional<double>& exported) {
  if (!exported) return std::nullopt;
  const auto manifest = lib::read_manifest(job);
  if (!manifest) return exported;
  const auto session = lib::load_session_in(job, *manifest);
  if (!session) return exported;
  std::vector<std::optional<AudioLayout>> layouts;
  for (const fs::path& file : session->files) layouts.push_back(read_audio_layout(file));
  const auto job_stems = longest_seconds(layouts);
  return job_stems ? std::max(*exported, *job_stems) : exported;
}

// Why the file FFmpeg wrote cannot be the export: less audio than the range
// asks for, or none; none when it holds enough, or its headers do not tell.
std::optional<std::string_view> short_render(const OutputReservation& output, const std::optional<Span>& range) {
  const auto written = read_audio_layout(output.temp_fd());
  if (!written || !written->frames_at_most || written->sample_rate <= 0) return std::nullopt;
  if (*written->frames_at_most == 0) return kSilentRender;
  const double seconds = static_cast<double>(*written->frames_at_most) / written->sample_rate;
  if (range && seconds + kLengthSlack < range->end - range->start) return kShortRender;
  return std::nullopt;
}

}  // namespace

std::optional<OutputFormat> output_format(std::string_view format) {
  if (!util::is_valid_utf8(format)) return std::nullopt;
  const std::string f = util::ascii_lower(util::trim_unicode_space(format));
  // A WAV past 4 GiB goes out in its standard large form, RF64 (a RIFF's
  // sizes have 32 bits); "auto" keeps it a plain WAV below that, its
  // header holding the room an RF64 header needs as a JUNK chunk.
  if (f == "wav") return OutputFormat{"wav", {"-codec:a", "pcm_s24le", "-rf64", "auto"}};
  if (f == "flac") return OutputFormat{"flac", {"-codec:a", "flac", "-sample_fmt", "s32"}};
  if (f == "mp3") return OutputFormat{"mp3", {"-codec:a", "libmp3lame", "-b:a", "320k"}};
  return std::nullopt;
}

std::vector<Span> merge_regions(std::vector<Span> regions) {
  std::stable_sort(regions.begin(), regions.end(), [](const Span& x, const Span& y) { return x.start < y.start; });
  std::vector<Span> merged;
  for (const Span& r : regions) {
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::string mix_filter_graph(const std::vector<PlannedStem>& stems, const std::optional<Span>& range,
                             const std::optional<Span>& decoded, const std::optional<double>& song_end) {
  std::string g;
  for (std::size_t i = 0; i < stems.size(); ++i) {
    std::string muting;
    if (!stems[i].regions.empty()) {
      std::vector<Span> read;
      for (const Span& r : stems[i].regions)
        if (!decoded || reaches_into(r, *decoded)) read.push_back(r);
      // A stem whose regions all lie outside keeps its samples in double
      // precision up to the mix, as the muting filters would.
      muting = read.empty() ? ",aformat=sample_fmts=dblp" : mute_filters(read, stems[i].frame_seconds);
    }
    const std::string volume = graph_number(stems[i].volume);
    g += "[" + std::to_string(i) + ":a]";
    // Speed choice: a volume of 1 is no step at all when the samples are
    // exact floats anyway (they reach double precision unchanged).
    if (volume == "1.0000" && !muting.empty() && stems[i].float_exact) {
      g += muting.substr(1);
    } else {
      g += "volume=" + volume + muting;
    }
    g += "[a" + std::to_string(i) + "];";
  }
  for (std::size_t i = 0; i < stems.size(); ++i) g += "[a" + std::to_string(i) + "]";
  // Speed choice: the mix of one stem adds its samples to +0, which changes
  // no sample but -0 (written alike in every format, LAME's MP3 to the
  // byte): it is left out.
  if (stems.size() > 1) g += "amix=inputs=" + std::to_string(stems.size()) + ":normalize=0:duration=longest,";
  g += kLimiter;
  // Past the stems' end the song goes on in silence: with a range the pad
  // has no end of its own, the cut ends it.
  if (song_end) g += range ? ",apad" : ",apad=whole_dur=" + graph_number(*song_end);
  if (range) {
    // Cut after the limiter, on the mixed signal; the cut starts at time 0.
    g += ",atrim=start=" + graph_number(range->start) + ":end=" + graph_number(range->end) +
         ",asetpts=PTS-STARTPTS,afade=t=in:d=0.01,afade=t=out:st=" +
         graph_number(range->end - range->start - kFadeSeconds) + ":d=0.01";
  }
  g += "[out]";
  return g;
}

util::Result<std::string> render_mix(const ExportMixRequest& request, const fs::path& ffmpeg,
                                     RunningExports& running, const util::DriveWaiter* waiter) {
  const auto format = output_format(request.format);
  if (!format) return refusal(std::string(kUnknownFormatPrefix) + request.format);
  if (request.range && !is_valid_range(*request.range)) return refusal(std::string(kBadRange));

  struct Kept {
    const MixStem* stem;
    std::vector<Span> regions;
  };
  std::vector<Kept> kept;
  for (const MixStem& s : request.stems) {
    // A silent stem is left out, its regions unchecked.
    if (!std::isfinite(s.gain) || s.gain <= 0) continue;
    if (s.silences.size() > kMaxRegions) return refusal(std::string(kTooManyRegions));
    for (const Span& r : s.silences)
      if (!is_valid_region(r)) return refusal(std::string(kBadRegion));
    kept.push_back({&s, merge_regions(s.silences)});
  }

  auto folder = check_export_folder(request.output_dir);
  if (!folder) return folder.error();

  std::vector<PlannedStem> plan;
  plan.reserve(kept.size());
  for (Kept& k : kept) {
    auto file = check_track_in_job(folder->canonical, k.stem->path);
    if (!file) return file.error();
    plan.push_back({std::move(*file), std::min(k.stem->gain, 1.0), std::move(k.regions), std::nullopt});
  }
  if (plan.empty()) return refusal(std::string(kNothingAudible));

  // The graph cuts after the mix, which read from the song's start decodes
  // every stem up to the range's end. A trimmed export instead seeks its
  // inputs to a little before the range and keeps the song's timestamps:
  // the graph (its muted regions, its cut) is the whole song's with the
  // same times and gives the same samples (mix/range_read.h says when), in
  // the time the range alone takes. The muting filters need the length of
  // each stem's frames.
  // The headers also tell how long the exported stems and the song are.
  std::vector<std::optional<AudioLayout>> layouts;
  for (PlannedStem& s : plan) {
    layouts.push_back(read_audio_layout(s.file));
    if (const auto& l = layouts.back()) {
      s.frame_seconds = static_cast<double>(l->longest_frame) / l->sample_rate;
      s.float_exact = l->float_exact;
    }
  }
  const auto exported = longest_seconds(layouts);
  const auto song = song_seconds(folder->canonical, exported);
  // Refused before anything is written (a refusal besides the documented
  // ones): a range past the end of the song would render a file without
  // audio, which FFmpeg still ends with success.
  if (request.range && song && request.range->end > *song + kLengthSlack)
    return refusal(std::string(kRangePastTheEnd));
  // Stems that end before what is asked (a range past the exported stems'
  // end, or a whole song longer than they are, its longest stem muted):
  // silence up to it, as the Studio plays it, not a shorter file.
  std::optional<double> song_end;
  if (exported) {
    const double asked = request.range ? request.range->end : song.value_or(0);
    if (asked > *exported + (request.range ? 0.0 : kLengthSlack)) song_end = asked;
  }

  const bool stem = request.kind == MixKind::stem;
  const std::string_view word = stem ? "pista" : "mezcla";
  // A cut stem's texts speak of the track, a mix's of the mix.
  const std::string_view what = stem ? kStemWhat : kMixWhat;
  // Refused before anything is written: a WAV larger than the folder's
  // file system holds (FAT32), which FFmpeg would fail on only once it
  // reached the limit (a refusal besides the documented ones).
  const auto limit = format->ext == "wav" ? folder_file_limit(folder->canonical) : std::nullopt;
  if (limit && song) {
    const double seconds = request.range ? request.range->end - request.range->start : *song;
    if (const auto bytes = wav_bytes(layouts, seconds))
      if (auto refused = past_file_limit(*limit, fs::path(folder->text), *bytes, what)) return std::move(*refused);
  }
  auto output = OutputReservation::reserve(folder->canonical, std::string(word) + "-" + label_slug(request.label),
                                           format->ext, what, running);
  if (!output) return output.error();

  std::optional<RangeRead> read;
  if (request.range) read = plan_range_read(layouts, *request.range);

  std::vector<std::string> args = base_args();
  if (read) args.insert(args.end(), {"-copyts", "-start_at_zero"});
  for (const PlannedStem& s : plan) {
    args.insert(args.end(), {"-protocol_whitelist", "file,pipe"});
    // Speed choice: a single stem is decoded on FFmpeg's own thread. A
    // decoder's frame threads (FLAC's) hand on the same samples, and cost
    // more in waking each other than they save for one input.
    if (plan.size() == 1) args.insert(args.end(), {"-threads", "1"});
    if (read && read->seek_frame > 0) args.insert(args.end(), {"-ss", read->seek});
    if (read) args.insert(args.end(), {"-t", read->length});
    args.insert(args.end(), {"-i", s.file.string()});
  }
  // Samples after the range's end and its tail never reach the output:
  // regions past it are left out even when the stems are read from the start.
  std::optional<Span> decoded;
  if (read) decoded = read->window;
  else if (request.range) decoded = Span{0, request.range->end + kTailSeconds};
  const std::string graph = mix_filter_graph(plan, request.range, decoded, song_end);
  // Linux takes no single argument past 128 KiB, which the muting filters
  // of many stems with many regions can reach: such a graph is read from a
  // file in memory that FFmpeg inherits after the output's descriptors.
  util::UniqueFd script;
  if (graph.size() <= kLongestGraphArgument) {
    args.insert(args.end(), {"-filter_complex", graph});
  } else {
    auto file = graph_script(graph);
    if (!file) return file.error();
    script = std::move(*file);
    args.insert(args.end(), {"-filter_complex_script", fmt::format("pipe:{}", output->first_caller_fd())});
  }
  args.insert(args.end(), {"-map", "[out]"});
  args.insert(args.end(), format->codec_args.begin(), format->codec_args.end());
  const auto out = output->ffmpeg_output_args();
  args.insert(args.end(), out.begin(), out.end());

  std::vector<int> pass_fds;
  if (script) pass_fds.push_back(script.get());
  if (auto ran = run_ffmpeg(ffmpeg, args, *output, what, pass_fds); !ran) return ran.error();
  // A file without the audio its range asks for is no export, whatever
  // FFmpeg's status says (a failure besides the documented ones).
  if (auto short_of = short_render(*output, request.range)) return refusal(std::string(*short_of));
  if (auto done = output->commit(waiter); !done) return done.error();
  return lib::path_text(fs::path(folder->text) / output->name());
}

}  // namespace mix
