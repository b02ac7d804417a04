// SPDX-License-Identifier: MIT
// Reading only the range of a trimmed export. Decoding every stem from the
// song's start and cutting after the mix gives the same samples as seeking
// each input to a little before the range, keeping the song's timestamps
// (-copyts) and cutting at the same times, when nothing upstream of the cut
// remembers more than that little:
//   - the decoders: WAV and FLAC samples do not depend on what came before,
//     an MP3 decoder settles within three frames;
//   - the muted regions' expression reads the time of each sample as its
//     frame's start plus its place in the frame, so the frames must start
//     where they would when read from the top: FLAC and MP3 frames lie where
//     the file puts them, a WAV's packets count from the seek point, which
//     is therefore a whole number of packets into the data;
//   - the limiter looks 5 ms ahead and lets go within 50 ms.
// The lead-in before the range covers all of that with room to spare, and
// the tests compare both ways to the last sample. Files of other kinds,
// stems at different sample rates (the mix would resample, which keeps its
// phase from the start) and a first stem that ends before the seek point
// (the mix's clock follows the first input) are read from the start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mix/audio_layout.h"
#include "mix/mix_render.h"

namespace mix {

// Song time read before the range (besides the longest decoder frame).
inline constexpr double kLeadInSeconds = 1.0;
// Song time read after the range: the limiter looks 5 ms ahead.
inline constexpr double kTailSeconds = 0.1;

struct RangeRead {
  std::int64_t seek_frame = 0;  // 0: no seek, read from the start
  std::string seek;             // "-ss": seek_frame in seconds, to the microsecond
  std::string length;           // "-t": from the seek point to the range's end and the tail
  Span window;                  // song seconds the inputs cover
};

// How to read `range` of the stems whose layouts are given in input order;
// none when they must be read from the start.
std::optional<RangeRead> plan_range_read(const std::vector<std::optional<AudioLayout>>& stems, const Span& range);

// FFmpeg's time syntax for whole microseconds: "<seconds>.<6 digits>".
std::string microseconds_text(std::int64_t microseconds);

}  // namespace mix
