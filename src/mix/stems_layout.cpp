// SPDX-License-Identifier: MIT
#include "mix/stems_layout.h"

#include <algorithm>

#include "mix/export_common.h"

namespace mix {

// The table is built once, on the first call. Its order is the track order: Drums, Bass, Melody
// and Vocals are groups 0 to 3, which kVocals in plan_stems and the labels [g0] to [g3] depend on.
const std::array<StemGroup, kGroupCount>& stem_groups() {
  static const std::array<StemGroup, kGroupCount> groups = {{
      {"Drums", "#009E73", {"drums", "kick", "snare", "drums_rest"}},
      {"Bass", "#D55E00", {"bass"}},
      {"Melody", "#CC79A7", {"other", "instrumental", "guitar", "piano"}},
      {"Vocals", "#56B4E9", {"vocals"}},
  }};
  return groups;
}

std::string stem_metadata() {
  // The mastering settings are a fixed prefix. After it comes one {"color","name"} object per
  // group, in the table's order, copied without escaping.
  std::string json =
      R"({"mastering_dsp":{"compressor":{"enabled":false,"ratio":3,"output_gain":0.5,"release":0.3,)"
      R"("attack":0.003,"input_gain":0.5,"threshold":0,"hp_cutoff":300,"dry_wet":50},)"
      R"("limiter":{"enabled":false,"release":0.05,"threshold":0,"ceiling":-0.35}},"version":1,"stems":[)";
  bool first = true;
  for (const StemGroup& g : stem_groups()) {
    // A comma goes only between objects, so the four groups give "[{..},{..},{..},{..}]".
    if (!first) json += ',';
    first = false;
    json += R"({"color":")" + std::string(g.color) + R"(","name":")" + std::string(g.name) + R"("})";
  }
  return json + "]}";
}

StemsPlan plan_stems(const std::map<std::string, std::string>& stems) {
  // This must equal the position of "Vocals" in stem_groups.
  constexpr std::size_t kVocals = 3;
  std::array<std::vector<std::string>, kGroupCount> names;
  for (std::size_t g = 0; g < kGroupCount; ++g) {
    // Each group scans the whole map, so names[g] lists its members in key order, not in the
    // table's order.
    const auto& takes = stem_groups()[g].stems;
    for (const auto& [name, path] : stems)
      if (std::find(takes.begin(), takes.end(), name) != takes.end()) names[g].push_back(name);
  }
  // The fallback runs only when no map key is "vocals". For example, {"backing","drums","lead"}
  // gives Vocals {"backing","lead"}.
  if (names[kVocals].empty()) {
    for (const auto& [name, path] : stems)
      if (name == "lead" || name == "backing") names[kVocals].push_back(name);
  }

  StemsPlan plan;
  // Each map key is added once, in key order, when some group holds it. A name in no group, such
  // as "lead" when "vocals" exists, gets no FFmpeg input.
  for (const auto& [name, path] : stems) {
    for (const auto& group : names) {
      if (std::find(group.begin(), group.end(), name) != group.end()) {
        plan.used.push_back(name);
        break;
      }
    }
  }
  for (std::size_t g = 0; g < kGroupCount; ++g) {
    for (const std::string& name : names[g]) {
      // The find always succeeds, because every grouped name was pushed into used. For example,
      // {bass, drums, vocals} gives used = [bass, drums, vocals] and groups Drums {1}, Bass {0},
      // Melody {} and Vocals {2}.
      const auto at = std::find(plan.used.begin(), plan.used.end(), name);
      plan.groups[g].push_back(static_cast<std::size_t>(at - plan.used.begin()));
    }
  }
  return plan;
}

std::string stems_filter_graph(const StemsPlan& plan) {
  std::string g;
  for (std::size_t k = 0; k < kGroupCount; ++k) {
    // [gk] becomes group k's own track, and [mk] feeds the master mix below.
    const std::string outs = "asplit=2[g" + std::to_string(k) + "][m" + std::to_string(k) + "];";
    const auto& members = plan.groups[k];
    if (members.empty()) {
      g += "[0:a]volume=0," + outs;
      continue;
    }
    for (const std::size_t i : members) g += "[" + std::to_string(i) + ":a]";
    // normalize=0 sums the members at their own levels. duration=longest keeps the mix as long as
    // its longest member.
    g += "amix=inputs=" + std::to_string(members.size()) + ":normalize=0:duration=longest,";
    g += kLimiter;
    g += "," + outs;
  }
  // With the limiters' delay compensated, the master stays aligned with
  // the groups it is mixed from.
  g += "[m0][m1][m2][m3]amix=inputs=4:normalize=0:duration=longest,";
  // The master sums the four groups after each one's limiter and then limits the sum again.
  g += kLimiter;
  g += "[master]";
  return g;
}

std::vector<std::string> stems_output_args(const StemsPlan& plan, const std::filesystem::path& output) {
  std::vector<std::string> args = {"-filter_complex", stems_filter_graph(plan)};
  // k runs to kGroupCount inclusive, which gives five streams: k = 0 maps [master], and k = 1 to 4
  // map [g0] to [g3] with the name of group k-1.
  for (std::size_t k = 0; k <= kGroupCount; ++k) {
    const std::string label = k == 0 ? "[master]" : "[g" + std::to_string(k - 1) + "]";
    const std::string name = k == 0 ? "Master" : std::string(stem_groups()[k - 1].name);
    const std::string n = std::to_string(k);
    // Only stream 0 is marked default. "0" clears the disposition of the four group streams.
    args.insert(args.end(), {"-map", label, "-metadata:s:a:" + n, "title=" + name, "-metadata:s:a:" + n,
                             "handler_name=" + name, "-disposition:a:" + n, k == 0 ? "default" : "0"});
  }
  // The brand is four characters, "M4A" plus a space. The output path comes last, after every
  // option it applies to.
  args.insert(args.end(), {"-codec:a", "aac", "-b:a", "256k", "-ar", "44100", "-ac", "2", "-f", "mp4", "-brand",
                           "M4A ", output.string()});
  return args;
}

}  // namespace mix
