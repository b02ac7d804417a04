// SPDX-License-Identifier: MIT
// The premium renderer's numeric core: the song's samples under the current
// model chunk, Hamming-weighted overlap-add of the model's chunk predictions,
// the instrumental as mix minus vocals, the progress percentage and the shared
// gain. Plain C++ on raw float buffers, so the loops run without the
// interpreter's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace clearvoice {

// Windows that cover every sample; the hop between chunk starts is chunk / kOverlap.
inline constexpr int64_t kOverlap = 4;
// Neither stem file may exceed this absolute sample value after the gain pass.
inline constexpr double kPeakCeiling = 0.999;

// The hop for a model context of `chunk_size` samples, or 0 when the context
// cannot be cut into kOverlap equal hops of at least one sample.
int64_t hop_for(int64_t chunk_size);

// Symmetric Hamming window, 0.54 - 0.46 cos(2 pi n / (size - 1)) for
// n = 0 .. size - 1, as NumPy's hamming() followed by a float32 cast.
std::vector<float> hamming_window(int64_t size);

// 30 + trunc(50 * done / frames): the render's share of the job's progress.
int render_pct(int64_t done, int64_t frames);

// The factor that brings `peak` down to kPeakCeiling, never above 1.0; 1.0
// for a silent render (peak 0).
double shared_gain(double peak);

// Multiplies `count` samples by `gain` rounded to float, as a float32 array
// times a Python float is computed.
void apply_gain(float* samples, size_t count, double gain);

// The song's stereo samples under one model chunk, as kOverlap hops.
//
// Chunks advance by one hop, so each new chunk shares all but its last hop with
// the one before: push() drops the oldest hop and appends the song's next
// frames, which are read from the file only once. Starts as silence (the hops
// before the song).
class SlidingChunk {
 public:
  // `chunk_size` must be a positive multiple of kOverlap (see hop_for).
  explicit SlidingChunk(int64_t chunk_size);

  // Appends `count` (<= step) interleaved stereo frames as the newest hop,
  // padded with silence past the song's end.
  void push(const float* frames, int64_t count);

  // The whole chunk, oldest hop first, into `batch`: planar, channel c's
  // sample i at batch[c * chunk_size + i] (the model's input layout).
  void copy_to(float* batch) const;

  // The oldest hop, planar with a channel stride of step().
  const float* oldest() const { return slot(0); }
  int64_t step() const { return step_; }

 private:
  const float* slot(int64_t k) const { return ring_.data() + ((head_ + k) % kOverlap) * 2 * step_; }

  int64_t chunk_;
  int64_t step_;
  std::vector<float> ring_;
  int64_t head_ = 0;  // the ring slot of the oldest hop
};

// Overlap-add over a sliding window of kOverlap hops.
//
// Call order per chunk (chunk starts step - chunk_size, then every hop):
//   accumulate(prediction), then, when the chunk's first hop lies inside the
//   song, finish(...) for that hop's samples, then advance().
// After kOverlap chunks the first hop of the window has received all kOverlap
// windowed predictions that cover it and is final.
class OverlapAdd {
 public:
  // `chunk_size` must be a positive multiple of kOverlap (see hop_for).
  explicit OverlapAdd(int64_t chunk_size);

  int64_t chunk_size() const { return chunk_; }
  int64_t step() const { return step_; }

  // Adds one chunk's vocal prediction, planar: channel c's sample i at
  // prediction[c * chunk_size + i]. Returns false when a sample is NaN or
  // infinite; the sums are unusable then.
  bool accumulate(const float* prediction);

  // Writes the first `count` (<= step) samples of the window as interleaved
  // stereo frames: vocals = window-weighted sum / window sum, instrumental =
  // mix - vocals. `mix` is planar with a channel stride of `mix_stride`.
  // Returns the largest absolute sample written to either buffer.
  float finish(const float* mix, int64_t mix_stride, int64_t count, float* vocals, float* instrumental) const;

  // Moves the window on by one hop: the first hop is dropped and an empty one
  // (zero sums) enters at the end.
  void advance();

 private:
  // Hop k of the window (0 = oldest) lives in ring slot (head_ + k) % kOverlap;
  // each slot holds its hop's sums, planar: channel c at [c * step_].
  float* slot(int64_t k) { return total_.data() + ((head_ + k) % kOverlap) * 2 * step_; }
  const float* slot(int64_t k) const { return total_.data() + ((head_ + k) % kOverlap) * 2 * step_; }

  int64_t chunk_;
  int64_t step_;
  std::vector<float> window_;
  // The window sum of a final sample at offset j of a hop: the window values
  // of the kOverlap chunks that covered it, added in chunk order. It is the
  // same for every hop, so it is computed once.
  std::vector<float> weight_;
  std::vector<float> total_;
  int64_t head_ = 0;
};

}  // namespace clearvoice
