// SPDX-License-Identifier: MIT
#include "mix/range_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace mix {
namespace {

// Mixed WAV layouts seek to a common multiple of their packets; past this
// much song time the lead-in would cost more than it saves.
constexpr std::int64_t kLongestSeekStepSeconds = 10;

}  // namespace

std::string microseconds_text(std::int64_t microseconds) {
  return fmt::format("{}.{:06}", microseconds / 1'000'000, microseconds % 1'000'000);
}

std::optional<RangeRead> plan_range_read(const std::vector<std::optional<AudioLayout>>& stems, const Span& range) {
  if (stems.empty()) return std::nullopt;
  const int rate = stems[0] ? stems[0]->sample_rate : 0;
  std::int64_t step = 1;
  std::int64_t longest = 1;
  for (const auto& s : stems) {
    if (!s || s->sample_rate != rate || rate <= 0) return std::nullopt;
    step = std::lcm(step, s->packet_frames);
    if (step > kLongestSeekStepSeconds * rate) return std::nullopt;
    longest = std::max(longest, s->longest_frame);
  }
  const auto start = static_cast<std::int64_t>(std::floor(range.start * rate));
  const std::int64_t lead = static_cast<std::int64_t>(std::llround(kLeadInSeconds * rate)) + longest;
  const std::int64_t seek = start > lead ? (start - lead) / step * step : 0;
  // The mix takes its clock from its first input: that one must have
  // audio where the inputs start.
  if (seek > 0 && stems[0]->frames_at_least <= seek) return std::nullopt;

  RangeRead read;
  read.seek_frame = seek;
  // To the nearest microsecond, which FFmpeg turns back into this frame.
  read.seek = microseconds_text((seek * 1'000'000 + rate / 2) / rate);
  const double from = static_cast<double>(seek) / rate;
  const double to = range.end + kTailSeconds;
  read.length = microseconds_text(static_cast<std::int64_t>(std::ceil((to - from) * 1e6)));
  read.window = {from, to};
  return read;
}

}  // namespace mix
