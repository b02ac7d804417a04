// SPDX-License-Identifier: MIT
// The published Stems layout of a .stem.mp4: the master on track 0, then the
// groups Drums, Bass, Melody and Vocals on tracks 1 to 4, and the JSON that
// names and colours the groups in the "stem" box. Which of a job's stems go
// into which group, the filter graph that mixes them, and FFmpeg's output
// arguments.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mix {

struct StemGroup {
  std::string_view name;
  std::string_view color;
  std::vector<std::string_view> stems;  // the stem names it takes
};

inline constexpr std::size_t kGroupCount = 4;
const std::array<StemGroup, kGroupCount>& stem_groups();

// The payload of the "stem" box: one line of JSON, no blanks.
std::string stem_metadata();

// The stems that go into the file: `used` are the names that fall into a
// group, in the map's (byte) order, and FFmpeg input i is used[i]; each
// group lists its members' input indices in map order. Vocals takes "lead"
// and "backing" only when the map has no "vocals".
struct StemsPlan {
  std::vector<std::string> used;
  std::array<std::vector<std::size_t>, kGroupCount> groups;
};
StemsPlan plan_stems(const std::map<std::string, std::string>& stems);

// "[master]" and "[g0]" to "[g3]"; an empty group is a silent track as long
// as input 0.
std::string stems_filter_graph(const StemsPlan& plan);

// Everything after the inputs: the graph, the five mapped tracks with their
// titles, handler names and dispositions, the AAC settings, the MP4 muxer
// with its brand, and the output path.
std::vector<std::string> stems_output_args(const StemsPlan& plan, const std::filesystem::path& output);

}  // namespace mix
