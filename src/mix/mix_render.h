// SPDX-License-Identifier: MIT
// The mix export: a custom mix of some of a job's stems, or one cut stem,
// rendered by one FFmpeg run (per-stem volume and mute expressions, a mix,
// the limiter and an optional cut to a range) into the job folder under a
// name built from the label, never over an existing file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mix/running_exports.h"
#include "util/error.h"

namespace util {
class DriveWaiter;
}  // namespace util

namespace mix {

inline constexpr std::string_view kUnknownFormatPrefix = "Formato de exportación no admitido: ";
inline constexpr std::string_view kBadRange = "El recorte de exportación no es válido.";
inline constexpr std::string_view kTooManyRegions = "Hay demasiadas regiones silenciadas en una pista.";
inline constexpr std::string_view kBadRegion = "Una región silenciada no es válida.";
inline constexpr std::string_view kNothingAudible = "No hay ninguna pista audible para exportar.";
// A range that ends past the end of the song (its longest stem, exported or
// not), as the stems' headers tell it.
inline constexpr std::string_view kRangePastTheEnd =
    "El recorte de exportación va más allá del final de las pistas. Ajústalo a la duración de la canción.";
// A render that holds less audio than its range (or none at all).
inline constexpr std::string_view kShortRender =
    "La exportación salió con menos audio del que pide el recorte: las pistas no llegan a cubrirlo. No se ha "
    "guardado ningún archivo.";
inline constexpr std::string_view kSilentRender =
    "La exportación salió sin audio: las pistas no tienen sonido que exportar. No se ha guardado ningún archivo.";
// How much shorter than its range an export may come out, or a range may
// reach past the stems: the rounding of the times the page and the filter
// graph write, an MP3's frames.
inline constexpr double kLengthSlack = 0.05;
inline constexpr std::string_view kMixWhat = "la mezcla";
inline constexpr std::string_view kStemWhat = "la pista";

inline constexpr double kLongestSeconds = 86'400;
inline constexpr double kShortestRange = 0.1;
// A range the page set to exactly 0.1 s can come out of its floating-point
// subtraction a hair short; that much is still accepted.
inline constexpr double kRangeSlack = 1e-9;
inline constexpr double kShortestRegion = 0.01;
inline constexpr std::size_t kMaxRegions = 64;
inline constexpr double kFadeSeconds = 0.01;
// Longer filter graphs go to FFmpeg in a file, not on its command line.
inline constexpr std::size_t kLongestGraphArgument = 64 * 1024;

struct Span {
  double start = 0;
  double end = 0;
};

struct MixStem {
  std::string path;
  double gain = 0;
  std::vector<Span> silences;
};

enum class MixKind { mix, stem };

struct ExportMixRequest {
  std::string output_dir;
  std::vector<MixStem> stems;
  std::string format;
  std::string label;
  std::optional<Span> range;
  MixKind kind = MixKind::mix;
};

// A kept stem as the graph sees it.
struct PlannedStem {
  std::filesystem::path file;   // canonical
  double volume = 1;            // gain capped at 1
  std::vector<Span> regions;    // merged, sorted
  // The longest frame its decoder hands on, in seconds; none when unknown.
  std::optional<double> frame_seconds;
  // Its decoded samples are exactly single-precision floats (AudioLayout).
  bool float_exact = false;
};

struct OutputFormat {
  std::string_view ext;
  std::vector<std::string> codec_args;
};

// The format after trimming and lowering ASCII letters; none for any other.
std::optional<OutputFormat> output_format(std::string_view format);

// Regions sorted by start (stable), overlapping and touching ones merged.
std::vector<Span> merge_regions(std::vector<Span> regions);

// The filter graph for the planned stems and an optional range, ending in
// the label "[out]". Each stem's muted regions go through the filters of
// mix/mute_graph.h. With `decoded`, the song seconds whose samples reach
// the output, a muted region wholly outside them is left out: its factor
// is exactly 1 on every sample that counts, so the product comes out the
// same, and a stem whose regions all lie outside still turns its samples
// to double precision, so that the graph's sample formats stay the same.
// Two steps that change no sample are left out: a volume of 1 (FFmpeg
// passes the frames on) before the muting filters of a stem whose samples
// are exact floats, which then go to double precision directly instead of
// through single precision; and the mix of a single stem, which only turns
// -0 into +0 (every output format writes both alike: WAV's and FLAC's
// integers, and LAME's MP3 to the byte). With `song_end`, the song second
// the output must reach though the stems end before it: silence follows
// their end up to the range's end, or without a range up to that second.
std::string mix_filter_graph(const std::vector<PlannedStem>& stems, const std::optional<Span>& range,
                             const std::optional<Span>& decoded = std::nullopt,
                             const std::optional<double>& song_end = std::nullopt);

// Checks the request, renders the file and returns its path as text (in
// the folder as the request names it). A trimmed export reads only its
// range where that gives the same samples (mix/range_read.h). Blocks for
// the whole FFmpeg run, which `running` can stop.
//
// The song is as long as the longest stem of the job, exported or not: a
// stem that ends before it is silence up to it. Where the headers tell
// that, a range that ends past the song is refused before FFmpeg runs
// (kRangePastTheEnd), and an export whose stems end before its range's end
// (or, without a range, before the song's) is filled with silence to it. Where the written file's headers tell how long it is,
// one that holds less audio than its range asks for (kShortRender), or no
// audio at all (kSilentRender), is a failure, and no file stays. One whose
// request answered without it (`waiter` gone) is not kept either.
util::Result<std::string> render_mix(const ExportMixRequest& request, const std::filesystem::path& ffmpeg,
                                     RunningExports& running, const util::DriveWaiter* waiter = nullptr);

}  // namespace mix
