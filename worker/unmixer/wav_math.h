// SPDX-License-Identifier: MIT
// Sample arithmetic of the WAV utilities on planar float blocks: one row of
// frames per channel, rows one after another (the layout of a contiguous
// (channels, samples) tensor).
#pragma once

#include <cstdint>

namespace unmixer {

struct PlanarBlock {
  float* data;
  int64_t channels;
  int64_t frames;
};

struct ConstPlanarBlock {
  const float* data;
  int64_t channels;
  int64_t frames;
};

// dst += sign * src over the channels and frames both blocks have. Extra
// channels or frames of `src` are ignored; those it lacks leave `dst` as it
// was, so a shorter or mono source only touches the start and the first rows.
void add_aligned(PlanarBlock dst, ConstPlanarBlock src, float sign);

}  // namespace unmixer
