// SPDX-License-Identifier: MIT
#include "clearvoice/overlap_add.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <vector>

namespace clearvoice {
namespace {

// --- hop_for -----------------------------------------------------------------

struct HopCase {
  int64_t chunk_size;
  int64_t step;  // 0: refused
};

void PrintTo(const HopCase& c, std::ostream* os) { *os << "chunk " << c.chunk_size; }

class Hop : public testing::TestWithParam<HopCase> {};

// hop_for computes chunk / 4 and returns 0 when that is below one or leaves a remainder: -8 gives
// -2 and is refused, 44101 leaves 1 and is refused, 4 gives 1 and is accepted.
TEST_P(Hop, SplitsTheContextIntoFourEqualHopsOrRefusesIt) {
  EXPECT_EQ(hop_for(GetParam().chunk_size), GetParam().step);
}

INSTANTIATE_TEST_SUITE_P(Contexts, Hop,
                         testing::Values(HopCase{352800, 88200},  // 441 * (801 - 1): the released checkpoint
                                         HopCase{44100, 11025},   // 441 * (101 - 1)
                                         HopCase{4, 1},           // the smallest usable context
                                         HopCase{0, 0}, HopCase{1, 0}, HopCase{2, 0}, HopCase{3, 0},
                                         HopCase{6, 0},           // 6 // 4 = 1, but 6 is no multiple of 4
                                         HopCase{44101, 0}, HopCase{-8, 0}));

// --- hamming_window ----------------------------------------------------------

TEST(HammingWindow, IsSymmetricWithEndsAtPointZeroEightAndPeakAtOne) {
  const std::vector<float> w = hamming_window(9);
  ASSERT_EQ(w.size(), 9U);
  // The first sample has n = 1 - size, so the cosine is cos(-pi) = -1 and the value is 0.54 - 0.46
  // = 0.08.
  EXPECT_FLOAT_EQ(w[0], 0.08F);
  EXPECT_FLOAT_EQ(w[8], 0.08F);
  EXPECT_FLOAT_EQ(w[4], 1.0F);  // middle of an odd window: cos(0)
  // Exact equality holds because samples i and size - 1 - i use n and -n, whose cosines are the
  // same double before the float cast.
  for (size_t n = 0; n < w.size(); ++n) EXPECT_EQ(w[n], w[w.size() - 1 - n]) << n;
}

TEST(HammingWindow, FollowsTheTextbookFormula) {
  constexpr int64_t kSize = 1000;
  const std::vector<float> w = hamming_window(kSize);
  for (int64_t n = 0; n < kSize; n += 37) {
    // This textbook form and the centred form in hamming_window agree mathematically; the 1e-7
    // tolerance absorbs the float rounding of the stored window.
    const double expected = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / (kSize - 1));
    EXPECT_NEAR(w[static_cast<size_t>(n)], expected, 1e-7) << n;
  }
}

// A one-sample window is special-cased to 1, since the formula would divide by size - 1 = 0.
TEST(HammingWindow, OfOneSampleIsOne) { EXPECT_EQ(hamming_window(1), std::vector<float>{1.0F}); }

// --- render_pct --------------------------------------------------------------

struct PctCase {
  int64_t done;
  int64_t frames;
  int pct;
};

void PrintTo(const PctCase& c, std::ostream* os) { *os << c.done << "/" << c.frames; }

class Pct : public testing::TestWithParam<PctCase> {};

// render_pct truncates rather than rounds, so 49.5 gives 79, and done == frames gives exactly 80.
TEST_P(Pct, IsThirtyPlusTheTruncatedShareOfFifty) {
  EXPECT_EQ(render_pct(GetParam().done, GetParam().frames), GetParam().pct);
}

INSTANTIATE_TEST_SUITE_P(Shares, Pct,
                         testing::Values(PctCase{0, 100, 30},        //
                                         PctCase{1, 100, 30},        // 0.5 truncated
                                         PctCase{2, 100, 31},        //
                                         PctCase{99, 100, 79},       // 49.5 truncated
                                         PctCase{100, 100, 80},      // the last chunk
                                         PctCase{88200, 7938000, 30},  // first hop of a 3-minute song: 0.56
                                         PctCase{1, 1, 80}));         // a song shorter than one hop

// --- shared_gain and apply_gain ----------------------------------------------

struct GainCase {
  double peak;
  double gain;
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << "peak " << c.peak; }

class Gain : public testing::TestWithParam<GainCase> {};

TEST_P(Gain, BringsThePeakDownToTheCeilingOnly) { EXPECT_DOUBLE_EQ(shared_gain(GetParam().peak), GetParam().gain); }

INSTANTIATE_TEST_SUITE_P(Peaks, Gain,
                         testing::Values(GainCase{0.0, 1.0},          // silence: nothing to scale
                                         GainCase{0.5, 1.0},          //
                                         GainCase{0.999, 1.0},        // exactly at the ceiling
                                         GainCase{1.8, 0.999 / 1.8},  // a doubled 0.9 peak
                                         GainCase{4.0, 0.999 / 4.0}));

TEST(ApplyGain, MultipliesByTheGainRoundedToFloat) {
  std::vector<float> samples{1.8F, -0.9F, 0.0F};
  const double gain = 0.999 / 1.8;
  apply_gain(samples.data(), samples.size(), gain);
  // apply_gain casts the gain to float once and multiplies in float, so expected values built with
  // the same float g make exact equality hold.
  const auto g = static_cast<float>(gain);
  EXPECT_EQ(samples, (std::vector<float>{1.8F * g, -0.9F * g, 0.0F}));
  EXPECT_NEAR(samples[0], 0.999F, 1e-6F);
}

// --- SlidingChunk ------------------------------------------------------------

TEST(SlidingChunk, StartsAsSilenceAndSlidesByOneHop) {
  // Chunk 8, hop 2. Frames are interleaved (left, right).
  SlidingChunk chunk(8);
  // Prefilled with 9 so every slot copy_to writes must be overwritten; the all-zero result shows
  // the ring starts as silence.
  std::vector<float> batch(16, 9.0F);
  chunk.copy_to(batch.data());
  EXPECT_EQ(batch, std::vector<float>(16, 0.0F));

  const std::vector<float> a{1, -1, 2, -2};
  const std::vector<float> b{3, -3, 4, -4};
  chunk.push(a.data(), 2);
  chunk.push(b.data(), 2);
  chunk.copy_to(batch.data());
  // After two pushes the two silent initial hops are oldest, then a, then b; the first 8 values
  // are the left channel, the next 8 the right.
  EXPECT_EQ(batch, (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4,  //
                                       0, 0, 0, 0, -1, -2, -3, -4}));
  EXPECT_EQ(std::vector<float>(chunk.oldest(), chunk.oldest() + 4), std::vector<float>(4, 0.0F));

  chunk.push(a.data(), 2);
  // Only frame 3, -3 is copied; push zero-fills the remaining frame of each channel.
  chunk.push(b.data(), 1);  // the song ends: the rest of the hop is silence
  chunk.copy_to(batch.data());
  EXPECT_EQ(batch, (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 0,  //
                                       -1, -2, -3, -4, -1, -2, -3, 0}));
  // The oldest hop, planar: left 1, 2 then right -1, -2.
  EXPECT_EQ(std::vector<float>(chunk.oldest(), chunk.oldest() + 4), (std::vector<float>{1, 2, -1, -2}));

  // With count 0 the frames pointer is never read, so null is accepted and the whole hop becomes
  // silence.
  chunk.push(nullptr, 0);  // past the song
  chunk.copy_to(batch.data());
  EXPECT_EQ(batch, (std::vector<float>{3, 4, 1, 2, 3, 0, 0, 0,  //
                                       -3, -4, -1, -2, -3, 0, 0, 0}));
}

// --- OverlapAdd::accumulate refuses non-finite predictions ---------------------

class NonFinite : public testing::TestWithParam<size_t> {};

// A fresh OverlapAdd per value, since a failed accumulate leaves the sums unusable; the first call
// confirms an all-finite prediction passes before one sample is replaced.
TEST_P(NonFinite, IsFoundAnywhereInThePrediction) {
  // Chunk 1000: every sample of both channels is looked at.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    OverlapAdd ola(1000);
    std::vector<float> prediction(2000, 0.25F);
    EXPECT_TRUE(ola.accumulate(prediction.data()));
    prediction[GetParam()] = bad;
    // accumulate ORs (bits & 0x7f800000) + 0x00800000 over every input; only an all-ones exponent
    // carries into bit 31, so one bad sample among any number of finite ones still sets it.
    EXPECT_FALSE(ola.accumulate(prediction.data())) << bad;
  }
}

// First sample, hop boundaries, the right channel's first, the last.
INSTANTIATE_TEST_SUITE_P(Positions, NonFinite, testing::Values(0U, 249U, 250U, 999U, 1000U, 1999U));

// The largest finite exponent, 0x7f000000, plus the carry bit gives 0x7f800000 with bit 31 clear;
// denormals and zeros have exponent 0, and the mask drops the sign, so -0.0 and negatives pass.
TEST(NonFinite, HugeButFiniteValuesAndSignedZerosPass) {
  OverlapAdd ola(4);
  const std::vector<float> prediction{std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                      std::numeric_limits<float>::denorm_min(), -0.0F, 0.0F, 1.0F, -1.0F, 0.5F};
  EXPECT_TRUE(ola.accumulate(prediction.data()));
}

// --- OverlapAdd --------------------------------------------------------------

// Runs the renderer's chunk loop over `song` (interleaved stereo) with a model
// given as a function of the planar chunk; returns the interleaved outputs.
template <typename Model>
void render(const std::vector<float>& song, int64_t chunk, Model model, std::vector<float>& vocals,
            std::vector<float>& instrumental, int* finished_hops = nullptr) {
  OverlapAdd ola(chunk);
  SlidingChunk window(chunk);
  const int64_t step = ola.step();
  const auto frames = static_cast<int64_t>(song.size() / 2);
  std::vector<float> block(static_cast<size_t>(2 * chunk));
  std::vector<float> out_v(static_cast<size_t>(2 * step));
  std::vector<float> out_i(static_cast<size_t>(2 * step));
  // The first chunk starts at step - chunk, three hops before the song, so the song's first hop is
  // covered by four chunks like every later one.
  for (int64_t start = step - chunk; start < frames; start += step) {
    // newest is the first song frame of the chunk's last hop, the only hop not already held by the
    // window.
    const int64_t newest = start + chunk - step;
    // For trailing chunks that start inside the song but end past it, fresh is 0 and the pushed
    // hop is all silence.
    const int64_t fresh = std::clamp<int64_t>(frames - newest, 0, step);
    window.push(song.data() + 2 * std::min(newest, frames), fresh);
    window.copy_to(block.data());
    const std::vector<float> prediction = model(block);
    EXPECT_TRUE(ola.accumulate(prediction.data()));
    // count is the number of song frames in the chunk's first hop, 0 while that hop lies before
    // the song; with 37 frames and chunk 400, starts -300, -200 and -100 give 0, start 0 gives 37,
    // and the loop stops at 100.
    const int64_t count = start >= 0 ? std::min(frames - start, step) : 0;
    if (count > 0) {
      // The window's oldest song hop is the hop the fourth accumulate has just completed; its
      // planar channel stride is step.
      ola.finish(window.oldest(), step, count, out_v.data(), out_i.data());
      vocals.insert(vocals.end(), out_v.begin(), out_v.begin() + 2 * count);
      instrumental.insert(instrumental.end(), out_i.begin(), out_i.begin() + 2 * count);
      if (finished_hops != nullptr) ++*finished_hops;
    }
    // advance must come after finish, because it clears the oldest hop's sums.
    ola.advance();
  }
}

// Two sinusoids of different shape and amplitude, so a swapped or shifted channel shows up.
std::vector<float> test_song(int64_t frames) {
  std::vector<float> song(static_cast<size_t>(2 * frames));
  for (int64_t i = 0; i < frames; ++i) {
    song[static_cast<size_t>(2 * i)] = static_cast<float>(0.8 * std::sin(0.01 * static_cast<double>(i)));
    song[static_cast<size_t>(2 * i + 1)] = static_cast<float>(-0.5 * std::cos(0.003 * static_cast<double>(i)));
  }
  return song;
}

class Identity : public testing::TestWithParam<int64_t> {};

// Chunk 400, hop 100: songs shorter than a hop, of exactly whole hops, and
// ending inside a hop.
TEST_P(Identity, GivesBackTheSongAsVocalsAndSilenceAsInstrumental) {
  const int64_t frames = GetParam();
  const std::vector<float> song = test_song(frames);
  std::vector<float> vocals, instrumental;
  int hops = 0;
  // An identity model makes each sample's weighted sum equal the sample times its window sum, so
  // dividing by that sum gives the sample back and mix minus vocals is zero.
  render(song, 400, [](const std::vector<float>& block) { return block; }, vocals, instrumental, &hops);
  ASSERT_EQ(vocals.size(), song.size());  // every frame written exactly once
  ASSERT_EQ(instrumental.size(), song.size());
  // One finished hop per started hundred frames: 37 gives 1, 100 gives 1, 1057 gives 11.
  EXPECT_EQ(hops, (frames + 99) / 100);
  for (size_t i = 0; i < song.size(); ++i) {
    ASSERT_NEAR(vocals[i], song[i], 1e-6) << i;
    ASSERT_NEAR(instrumental[i], 0.0F, 1e-6) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, Identity, testing::Values(1, 37, 100, 400, 1000, 1057));

TEST(OverlapAdd, NormalisesByTheSumOfTheFourWindowsThatCoveredEachSample) {
  // A model whose output is 1 at one chunk position and 0 elsewhere: the final
  // sample at hop offset j is w[j + 3 step] / (w[j] + w[j+step] + w[j+2step] + w[j+3step])
  // from the first chunk, i.e. the weight of the earliest chunk in the normalisation.
  constexpr int64_t kChunk = 8;
  OverlapAdd ola(kChunk);
  const std::vector<float> w = hamming_window(kChunk);
  // Chunk 8 gives step 2; the ones reach window hops 0 to 3 weighted by w[0..1], w[2..3], w[4..5]
  // and w[6..7].
  std::vector<float> first(2 * kChunk, 1.0F);
  const std::vector<float> zeros(2 * kChunk, 0.0F);
  ASSERT_TRUE(ola.accumulate(first.data()));
  // After three advances slot 0 is the hop the first chunk held last, which received w[j + 6].
  ola.advance();
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(ola.accumulate(zeros.data()));
    // No advance after the fourth accumulate, so finish reads the hop now covered by all four
    // chunks.
    if (k < 2) ola.advance();
  }
  const std::vector<float> mix(2 * kChunk, 0.0F);
  std::vector<float> vocals(4), instrumental(4);
  const float peak = ola.finish(mix.data(), kChunk, 2, vocals.data(), instrumental.data());
  for (int64_t j = 0; j < 2; ++j) {
    // Added in the order the constructor builds weight_, earliest chunk first, so this float sum
    // matches the divisor bit for bit.
    const float sum = ((w[j + 6] + w[j + 4]) + w[j + 2]) + w[j];
    const float expected = w[j + 6] / sum;
    EXPECT_FLOAT_EQ(vocals[2 * j], expected) << j;
    EXPECT_FLOAT_EQ(vocals[2 * j + 1], expected) << j;
    EXPECT_FLOAT_EQ(instrumental[2 * j], -expected) << j;
  }
  // finish reports the largest magnitude over both outputs; with a zero mix the instrumental is
  // minus the vocals, so the left vocal samples decide it.
  EXPECT_FLOAT_EQ(peak, std::max(vocals[0], vocals[2]));
}

TEST(OverlapAdd, ReportsThePeakOfBothOutputs) {
  // Doubling model on a 0.9 peak: vocals reach 1.8, the instrumental (mix - 2 mix) 0.9.
  std::vector<float> song(2 * 64, 0.0F);
  // Chunk 16 gives step 4; frame 30 left and frame 31 right are single spikes in silence.
  song[2 * 30] = 0.9F;
  song[2 * 31 + 1] = -0.45F;
  std::vector<float> vocals, instrumental;
  render(
      song, 16,
      [](const std::vector<float>& block) {
        // Doubling gives vocals of 2x: left 1.8 with instrumental 0.9 - 1.8 = -0.9, right -0.9
        // with instrumental 0.45.
        std::vector<float> out(block);
        for (float& x : out) x *= 2.0F;
        return out;
      },
      vocals, instrumental);
  // The peaks are measured on the written outputs, since render discards the value finish returns.
  float peak_v = 0.0F;
  float peak_i = 0.0F;
  for (size_t i = 0; i < vocals.size(); ++i) {
    peak_v = std::max(peak_v, std::fabs(vocals[i]));
    peak_i = std::max(peak_i, std::fabs(instrumental[i]));
  }
  EXPECT_NEAR(peak_v, 1.8F, 1e-6F);
  EXPECT_NEAR(peak_i, 0.9F, 1e-6F);
}

}  // namespace
}  // namespace clearvoice
