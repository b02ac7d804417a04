// SPDX-License-Identifier: MIT
#include "clearvoice/overlap_add.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace clearvoice {
namespace {

// A float whose exponent bits are all ones is NaN or infinite. Adding the
// exponent's lowest bit to the masked exponent carries into the sign bit only
// then; OR-ing that over a buffer is an integer reduction the compiler can
// vectorise, where a float comparison reduction would not be.
constexpr uint32_t kExponent = 0x7f800000U;
constexpr uint32_t kExponentLsb = 0x00800000U;
constexpr uint32_t kCarry = 0x80000000U;

uint32_t non_finite_flag(float x) { return (std::bit_cast<uint32_t>(x) & kExponent) + kExponentLsb; }

}  // namespace

int64_t hop_for(int64_t chunk_size) {
  const int64_t step = chunk_size / kOverlap;
  if (step < 1 || chunk_size % kOverlap != 0) return 0;
  return step;
}

std::vector<float> hamming_window(int64_t size) {
  std::vector<float> window(static_cast<size_t>(std::max<int64_t>(size, 0)));
  if (size == 1) {
    window[0] = 1.0F;
    return window;
  }
  // NumPy's centred form, 0.54 + 0.46 cos(pi n / (size - 1)) for n = 1 - size,
  // 3 - size, ..., size - 1: the same values in double, so the same floats.
  for (int64_t i = 0; i < size; ++i) {
    const auto n = static_cast<double>(1 - size + 2 * i);
    window[static_cast<size_t>(i)] =
        static_cast<float>(0.54 + 0.46 * std::cos(std::numbers::pi * n / static_cast<double>(size - 1)));
  }
  return window;
}

int render_pct(int64_t done, int64_t frames) {
  return 30 + static_cast<int>(std::trunc(50.0 * static_cast<double>(done) / static_cast<double>(frames)));
}

double shared_gain(double peak) { return peak > 0.0 ? std::min(kPeakCeiling / peak, 1.0) : 1.0; }

void apply_gain(float* samples, size_t count, double gain) {
  const auto g = static_cast<float>(gain);
  for (size_t i = 0; i < count; ++i) samples[i] *= g;
}

SlidingChunk::SlidingChunk(int64_t chunk_size)
    : chunk_(chunk_size), step_(chunk_size / kOverlap), ring_(static_cast<size_t>(2 * chunk_size), 0.0F) {}

void SlidingChunk::push(const float* frames, int64_t count) {
  float* __restrict newest = ring_.data() + head_ * 2 * step_;
  for (int64_t c = 0; c < 2; ++c) {
    float* __restrict out = newest + c * step_;
    for (int64_t i = 0; i < count; ++i) out[i] = frames[2 * i + c];
    std::fill(out + count, out + step_, 0.0F);
  }
  head_ = (head_ + 1) % kOverlap;
}

void SlidingChunk::copy_to(float* batch) const {
  const auto bytes = static_cast<size_t>(step_) * sizeof(float);
  for (int64_t k = 0; k < kOverlap; ++k) {
    const float* hop = slot(k);
    for (int64_t c = 0; c < 2; ++c) std::memcpy(batch + c * chunk_ + k * step_, hop + c * step_, bytes);
  }
}

OverlapAdd::OverlapAdd(int64_t chunk_size)
    : chunk_(chunk_size),
      step_(chunk_size / kOverlap),
      window_(hamming_window(chunk_size)),
      weight_(static_cast<size_t>(step_), 0.0F),
      total_(static_cast<size_t>(2 * chunk_size), 0.0F) {
  // A sample at offset j of the final hop was at offset j + k * step in the
  // chunk that started k hops before it; the earliest chunk came first.
  for (int64_t k = kOverlap - 1; k >= 0; --k) {
    for (int64_t j = 0; j < step_; ++j) weight_[static_cast<size_t>(j)] += window_[static_cast<size_t>(j + k * step_)];
  }
}

bool OverlapAdd::accumulate(const float* prediction) {
  uint32_t flags = 0;
  for (int64_t k = 0; k < kOverlap; ++k) {
    float* sums = slot(k);
    const float* __restrict w = window_.data() + k * step_;
    for (int64_t c = 0; c < 2; ++c) {
      float* __restrict out = sums + c * step_;
      const float* __restrict in = prediction + c * chunk_ + k * step_;
      for (int64_t j = 0; j < step_; ++j) {
        out[j] += in[j] * w[j];
        flags |= non_finite_flag(in[j]);
      }
    }
  }
  return (flags & kCarry) == 0;
}

float OverlapAdd::finish(const float* mix, int64_t mix_stride, int64_t count, float* vocals,
                         float* instrumental) const {
  const float* __restrict left_sum = slot(0);
  const float* __restrict right_sum = left_sum + step_;
  const float* __restrict left_mix = mix;
  const float* __restrict right_mix = mix + mix_stride;
  const float* __restrict weight = weight_.data();
  float* __restrict v = vocals;
  float* __restrict r = instrumental;
  // The largest magnitude as bits: for non-negative floats the integer order
  // is the numeric order, and an integer maximum vectorises.
  uint32_t peak = 0;
  for (int64_t j = 0; j < count; ++j) {
    const float left = left_sum[j] / weight[j];
    const float right = right_sum[j] / weight[j];
    const float left_rest = left_mix[j] - left;
    const float right_rest = right_mix[j] - right;
    v[2 * j] = left;
    v[2 * j + 1] = right;
    r[2 * j] = left_rest;
    r[2 * j + 1] = right_rest;
    peak = std::max({peak, std::bit_cast<uint32_t>(left) & 0x7fffffffU, std::bit_cast<uint32_t>(right) & 0x7fffffffU,
                     std::bit_cast<uint32_t>(left_rest) & 0x7fffffffU,
                     std::bit_cast<uint32_t>(right_rest) & 0x7fffffffU});
  }
  return std::bit_cast<float>(peak);
}

void OverlapAdd::advance() {
  float* oldest = slot(0);
  std::fill(oldest, oldest + 2 * step_, 0.0F);
  head_ = (head_ + 1) % kOverlap;
}

}  // namespace clearvoice
