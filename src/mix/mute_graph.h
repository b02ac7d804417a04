// SPDX-License-Identifier: MIT
// The filters that mute a stem's regions at a cost that does not grow with
// regions x samples. Each region multiplies every sample by its factor
//   1-clip(min((t-a)/0.01,(b-t)/0.01),0,1)
// (a and b the ends of its ramps), evaluated in double precision on the
// frames FFmpeg decodes, with t the frame's start plus the sample's place
// in it. Outside [a, b] a factor is exactly 1, and from a+0.01 to b-0.01
// exactly 0, so the product over every region is, sample for sample, the
// input itself, the input times 0, or the input times the factors of the
// one to three regions whose ramps hold that sample, in region order:
//   - one `aeval` finds the span a sample lies in with a tree of time
//     comparisons (the span is remembered until its end, so most samples
//     skip the tree) and multiplies by the factors of that span only;
//   - where the decoder's longest frame is known, `aeval` runs only on
//     frames that reach a ramp, and a `volume` of 0 in double precision
//     silences the frames that lie wholly inside a region;
// which gives the same doubles as the single product of every factor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mix/mix_render.h"

namespace mix {

// Spans of song time where a region's factor is not exactly 1 or 0 are
// bounded with this much to spare on either side.
inline constexpr double kMuteMargin = 0.001;

// The filters after a stem's volume that mute `regions` (merged, sorted),
// each preceded by a comma; empty for no regions. `frame_seconds` is the
// longest frame the stem's decoder hands on (none when unknown: then every
// frame goes through `aeval`).
std::string mute_filters(const std::vector<Span>& regions, std::optional<double> frame_seconds);

// Where a region's factor is not 1: from its start less the fade (not
// before 0) to its end and the fade.
Span region_reach(const Span& region);

// A region's factor as the single product writes it, with its leading "*".
std::string region_factor(const Span& region);

}  // namespace mix
