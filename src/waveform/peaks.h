// SPDX-License-Identifier: MIT
// Waveform peaks: decoded stereo frames reduced to at most 4,096 peak
// values, in memory that does not grow with the song.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_read.h"

namespace waveform {

inline constexpr double kSampleRate = 44100.0;  // what FFmpeg is asked to write
inline constexpr std::size_t kMaxPeaks = 4096;
inline constexpr std::uint64_t kFirstBucketFrames = 256;
inline constexpr std::size_t kFrameBytes = 8;  // two little-endian 32-bit floats

inline constexpr std::string_view kNoReadableAudio = "El archivo no contiene audio legible.";

struct WaveformPeaks {
  std::vector<float> peaks;  // each in [0, 1]; the loudest is 1 unless all are 0
  double duration = 0;        // seconds
  double seconds_per_peak = 0;
};

// {"peaks", "duration", "secondsPerPeak"}; each peak written in the
// shortest decimal form that reads back as the same 32-bit float.
util::OrderedJson peaks_json(const WaveformPeaks& peaks);

// The peak of each bucket of frames: buckets start at 256 frames; when
// 4,096 peaks are full, pairs are merged into 2,048 and buckets double.
// NaN and infinite samples are skipped.
class PeakAccumulator {
 public:
  PeakAccumulator() { peaks_.reserve(kMaxPeaks); }

  // `frames` whole frames of interleaved left and right samples.
  void add_frames(const float* samples, std::size_t frames);

  std::uint64_t total_frames() const { return total_frames_; }

 private:
  friend util::Result<WaveformPeaks> finish_peaks(PeakAccumulator accumulator);
  void close_bucket();

  std::vector<float> peaks_;
  std::uint64_t bucket_frames_ = kFirstBucketFrames;
  std::uint64_t frames_in_bucket_ = 0;
  std::uint64_t total_frames_ = 0;
  float bucket_max_ = 0;
};

// The last partial bucket added, peaks normalised to the loudest; fails with
// kNoReadableAudio when no frame was read.
util::Result<WaveformPeaks> finish_peaks(PeakAccumulator accumulator);

}  // namespace waveform
