// SPDX-License-Identifier: MIT
#include "waveform/peaks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <charconv>
#include <string>

namespace waveform {

// Each pass fills the open bucket with as many frames as fit and closes it when full, so one call
// can span buckets: with 256-frame buckets, 200 frames held and 100 added, 56 close the bucket and
// 44 start the next.
void PeakAccumulator::add_frames(const float* samples, std::size_t frames) {
  while (frames > 0) {
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(frames, bucket_frames_ - frames_in_bucket_));
    float m = bucket_max_;
    // One branch-free pass per bucket: NaN fails both comparisons, an
    // infinity the first.
    for (std::size_t i = 0; i < take * 2; ++i) {
      const float a = std::fabs(samples[i]);
      m = (a <= FLT_MAX && a > m) ? a : m;
    }
    bucket_max_ = m;
    frames_in_bucket_ += take;
    total_frames_ += take;
    samples += take * 2;
    frames -= take;
    if (frames_in_bucket_ == bucket_frames_) close_bucket();
  }
}

void PeakAccumulator::close_bucket() {
  peaks_.push_back(bucket_max_);
  bucket_max_ = 0;
  frames_in_bucket_ = 0;
  // At 4,096 peaks each pair is merged by its maximum and buckets double, say from 256 to 512
  // frames, so the earlier peaks cover the same span as the later ones.
  if (peaks_.size() < kMaxPeaks) return;
  for (std::size_t i = 0; i < kMaxPeaks / 2; ++i) peaks_[i] = std::max(peaks_[2 * i], peaks_[2 * i + 1]);
  peaks_.resize(kMaxPeaks / 2);
  bucket_frames_ *= 2;
}

util::Result<WaveformPeaks> finish_peaks(PeakAccumulator a) {
  if (a.frames_in_bucket_ > 0) a.peaks_.push_back(a.bucket_max_);
  if (a.total_frames_ == 0) return util::Error{util::ErrorCode::invalid_input, std::string(kNoReadableAudio)};
  float loudest = 0;
  for (float p : a.peaks_) loudest = std::max(loudest, p);
  // Audio that is all silence keeps its zeros rather than being divided by zero.
  if (loudest > 0)
    for (float& p : a.peaks_) p /= loudest;
  WaveformPeaks out;
  out.peaks = std::move(a.peaks_);
  // For example, 441,000 frames give 10 seconds.
  out.duration = static_cast<double>(a.total_frames_) / kSampleRate;
  out.seconds_per_peak = static_cast<double>(a.bucket_frames_) / kSampleRate;
  return out;
}

util::OrderedJson peaks_json(const WaveformPeaks& p) {
  util::OrderedJson peaks = util::OrderedJson::array();
  peaks.get_ref<util::OrderedJson::array_t&>().reserve(p.peaks.size());
  for (float v : p.peaks) {
    // The float's shortest form read as a double, so 0.1f is sent as 0.1
    // rather than 0.10000000149011612: the same value, half the text.
    // from_chars, unlike strtod, ignores the locale's decimal separator.
    const std::string shortest = fmt::format("{}", v);
    double d = v;
    // If parsing fails, d keeps the float's exact value.
    std::from_chars(shortest.data(), shortest.data() + shortest.size(), d);
    peaks.push_back(d);
  }
  util::OrderedJson out = util::OrderedJson::object();
  out["peaks"] = std::move(peaks);
  out["duration"] = p.duration;
  out["secondsPerPeak"] = p.seconds_per_peak;
  return out;
}

}  // namespace waveform
