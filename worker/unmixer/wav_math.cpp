// SPDX-License-Identifier: MIT
#include "unmixer/wav_math.h"

#include <algorithm>

namespace unmixer {

// Each row starts at its block's own frame count, so blocks of different lengths still line up;
// e.g. dst 2×100, src 1×50 changes only dst row 0, frames 0–49.
void add_aligned(PlanarBlock dst, ConstPlanarBlock src, float sign) {
  const int64_t channels = std::min(dst.channels, src.channels);
  const int64_t frames = std::min(dst.frames, src.frames);
  for (int64_t c = 0; c < channels; ++c) {
    float* out = dst.data + c * dst.frames;
    const float* in = src.data + c * src.frames;
    for (int64_t i = 0; i < frames; ++i) out[i] += sign * in[i];
  }
}

}  // namespace unmixer
