// SPDX-License-Identifier: MIT
#include "unmixer/wav_math.h"

#include <gtest/gtest.h>

#include <vector>

namespace unmixer {
namespace {

// Owns a planar buffer, channel c's frame i at c * frames + i, and hands out writable or read-only
// views of it for add_aligned.
struct Planar {
  std::vector<float> samples;
  int64_t channels;
  int64_t frames;

  // The ramp runs over the whole buffer, so a second row continues the first row's numbering: 2 by
  // 3 from 0 in steps of 1 holds 0, 1, 2 then 3, 4, 5.
  Planar(int64_t c, int64_t n, float first = 0.0F, float step = 0.0F) : samples(c * n), channels(c), frames(n) {
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = first + step * static_cast<float>(i);
  }
  PlanarBlock block() { return {samples.data(), channels, frames}; }
  ConstPlanarBlock view() const { return {samples.data(), channels, frames}; }
  float at(int64_t c, int64_t i) const { return samples[c * frames + i]; }
};

TEST(AddAligned, SumsTheSharedRegionOfBlocksOfEqualShape) {
  Planar dst(2, 4, 1.0F, 1.0F);  // 1..8
  Planar src(2, 4, 0.5F, 0.0F);
  add_aligned(dst.block(), src.view(), 1.0F);
  EXPECT_EQ(dst.at(0, 0), 1.5F);
  EXPECT_EQ(dst.at(1, 3), 8.5F);
}

// Only the first 10 frames are expected to be summed; frames 10 and 11 of both channels stay 0.
TEST(AddAligned, ShorterSourceLeavesTheEndUntouched) {
  Planar dst(2, 12);
  Planar src(2, 10, 1.0F, 0.0F);
  add_aligned(dst.block(), src.view(), 1.0F);
  for (int64_t c = 0; c < 2; ++c) {
    EXPECT_EQ(dst.at(c, 9), 1.0F);
    EXPECT_EQ(dst.at(c, 10), 0.0F);
    EXPECT_EQ(dst.at(c, 11), 0.0F);
  }
}

TEST(AddAligned, LongerSourceIsCutAndRowsStayApart) {
  // Each source row is 6 frames long, the destination's 3: row 1 of the source
  // must be read from its own offset (6), not from the destination's (3).
  Planar dst(2, 3);
  Planar src(2, 6, 0.0F, 1.0F);  // row 0: 0..5, row 1: 6..11
  add_aligned(dst.block(), src.view(), 1.0F);
  EXPECT_EQ(dst.samples, (std::vector<float>{0, 1, 2, 6, 7, 8}));
}

// With a gain of -1, the source's 0.25 is expected to be subtracted from channel 0 only, leaving
// channel 1 at 1.
TEST(AddAligned, MonoSourceOnlyTouchesTheFirstChannel) {
  Planar dst(2, 3, 1.0F, 0.0F);
  Planar src(1, 3, 0.25F, 0.0F);
  add_aligned(dst.block(), src.view(), -1.0F);
  EXPECT_EQ(dst.samples, (std::vector<float>{0.75F, 0.75F, 0.75F, 1, 1, 1}));
}

// Only source row 0, holding 1 and 2, is expected to reach the single destination channel.
TEST(AddAligned, ExtraSourceChannelsAreIgnored) {
  Planar dst(1, 2);
  Planar src(3, 2, 1.0F, 1.0F);
  add_aligned(dst.block(), src.view(), 1.0F);
  EXPECT_EQ(dst.samples, (std::vector<float>{1, 2}));
}

// The test expects 1 + 1 to stay 2, with no clamping at full scale.
TEST(AddAligned, SumsBeyondFullScaleAreKept) {
  Planar dst(1, 2, 1.0F, 0.0F);
  Planar src(1, 2, 1.0F, 0.0F);
  add_aligned(dst.block(), src.view(), 1.0F);
  EXPECT_EQ(dst.samples, (std::vector<float>{2, 2}));
}

// A source with zero channels and zero frames holds no samples at all.
TEST(AddAligned, EmptySourceChangesNothing) {
  Planar dst(2, 2, 3.0F, 0.0F);
  Planar src(0, 0);
  add_aligned(dst.block(), src.view(), 1.0F);
  EXPECT_EQ(dst.samples, (std::vector<float>{3, 3, 3, 3}));
}

}  // namespace
}  // namespace unmixer
