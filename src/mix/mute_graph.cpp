// SPDX-License-Identifier: MIT
#include "mix/mute_graph.h"

#include <algorithm>
#include <cstdlib>

#include "mix/export_common.h"

namespace mix {
namespace {

// A time as the graph writes it, read back as FFmpeg reads it.
double written(double seconds) { return std::strtod(graph_number(seconds).c_str(), nullptr); }

// Where a region's factor is not 1 (a to b) and where it is exactly 0 (z
// to w; never when z > w), as written in the graph.
struct Reach {
  double a = 0, b = 0, z = 0, w = 0;
  bool has_zero() const { return z <= w; }
};

Reach reach_of(const Span& r) {
  const Span reach = region_reach(r);
  Reach out;
  out.a = written(reach.start);
  out.b = written(reach.end);
  out.z = written(out.a + kFadeSeconds + kMuteMargin);
  out.w = written(out.b - kFadeSeconds - kMuteMargin);
  return out;
}

// A stretch of song time from `lo` (inclusive) to the next leaf's `lo`,
// and what the product of the factors is there.
struct Leaf {
  enum class Kind { pass, zero, factors } kind = Kind::pass;
  double lo = 0, hi = 0;
  std::vector<std::size_t> regions;  // Kind::factors: those not 1 here, in order
  bool same_as(const Leaf& o) const { return kind == o.kind && regions == o.regions; }
};

constexpr double kBeforeAll = -1;  // no sample comes before 0 s
constexpr double kAfterAll = 1e9;
// The expression before the tree: the remembered spans. A remembered
// region's factor is the same operations on the same numbers as its text;
// the min, which clip would evaluate twice, is kept in ld(2) instead.
constexpr const char* kRemembered =
    "if(lt(t,ld(1)),val(ch)*ld(5),"
    "if(lt(t,ld(3)),st(2,min((t-ld(6))/0.01,(ld(7)-t)/0.01));val(ch)*(1-clip(ld(2),0,1)),";

std::vector<Leaf> leaves_of(const std::vector<Reach>& reaches) {
  std::vector<double> cuts;
  for (const Reach& r : reaches) {
    cuts.insert(cuts.end(), {r.a, r.b});
    if (r.has_zero()) cuts.insert(cuts.end(), {r.z, r.w});
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  std::vector<Leaf> leaves;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    Leaf leaf;
    leaf.lo = i == 0 ? kBeforeAll : cuts[i - 1];
    leaf.hi = i == cuts.size() ? kAfterAll : cuts[i];
    const bool zero = std::any_of(reaches.begin(), reaches.end(), [&](const Reach& r) {
      return r.has_zero() && r.z <= leaf.lo && leaf.hi <= r.w;
    });
    if (zero) {
      leaf.kind = Leaf::Kind::zero;
    } else {
      for (std::size_t k = 0; k < reaches.size(); ++k)
        if (reaches[k].a <= leaf.lo && leaf.hi <= reaches[k].b) leaf.regions.push_back(k);
      leaf.kind = leaf.regions.empty() ? Leaf::Kind::pass : Leaf::Kind::factors;
    }
    if (!leaves.empty() && leaves.back().same_as(leaf)) {
      leaves.back().hi = leaf.hi;
    } else {
      leaves.push_back(std::move(leaf));
    }
  }
  return leaves;
}

std::string number(double seconds) {
  if (seconds == kBeforeAll) return "-1";
  if (seconds == kAfterAll) return "1e9";
  return graph_number(seconds);
}

// Samples come in time order, so a leaf remembers where it ends and what
// it multiplies by, and the next samples before that end skip the tree: a
// span without ramps its end in ld(1) and, in ld(5), its factor (an exact
// 1, or 0 where it is silent); a span with one region's ramps its end in
// ld(3) and the ramps' ends in ld(6) and ld(7). All zero (the start)
// stands for "before every region".
std::string leaf_text(const Leaf& leaf, const std::vector<Span>& regions) {
  switch (leaf.kind) {
    case Leaf::Kind::pass:
      return "st(1," + number(leaf.hi) + ");st(5,1);val(ch)";
    case Leaf::Kind::zero:
      return "st(1," + number(leaf.hi) + ");st(5,0);val(ch)*0";
    case Leaf::Kind::factors:
      break;
  }
  std::string text = "val(ch)";
  for (const std::size_t k : leaf.regions) text += region_factor(regions[k]);
  if (leaf.regions.size() > 1) return text;
  const Span reach = region_reach(regions[leaf.regions.front()]);
  return "st(3," + number(leaf.hi) + ");st(6," + graph_number(reach.start) + ");st(7," + graph_number(reach.end) +
         ");" + text;
}

std::string tree_text(const std::vector<Leaf>& leaves, std::size_t from, std::size_t to,
                      const std::vector<Span>& regions) {
  if (to - from == 1) return leaf_text(leaves[from], regions);
  const std::size_t mid = from + (to - from) / 2;
  return "if(lt(t," + number(leaves[mid].lo) + ")," + tree_text(leaves, from, mid, regions) + "," +
         tree_text(leaves, mid, to, regions) + ")";
}

// Closed spans of frame start times, sorted and apart.
using Spans = std::vector<Span>;

// `from` less the inside of `holes`; each piece keeps its ends, so a frame
// starting at a hole's edge is in both (harmless: both filters give 0).
Spans without(const Spans& from, const Spans& holes) {
  Spans out;
  for (Span piece : from) {
    for (const Span& h : holes) {
      if (h.end < piece.start || h.start > piece.end) continue;
      if (h.start > piece.start) out.push_back({piece.start, h.start});
      piece.start = h.end;
      if (piece.start > piece.end) break;
    }
    if (piece.start <= piece.end) out.push_back(piece);
  }
  return out;
}

// Whether the frame's start t lies in one of the spans.
std::string within_text(const Spans& spans, std::size_t from, std::size_t to) {
  if (to - from == 1)
    return "between(t," + graph_number(spans[from].start) + "," + graph_number(spans[from].end) + ")";
  const std::size_t mid = from + (to - from) / 2;
  return "if(lt(t," + graph_number(spans[mid].start) + ")," + within_text(spans, from, mid) + "," +
         within_text(spans, mid, to) + ")";
}

}  // namespace

Span region_reach(const Span& region) {
  return {std::max(region.start - kFadeSeconds, 0.0), region.end + kFadeSeconds};
}

// 1 outside the reach, falling to 0 over the 0.01 s after its start, 0 up
// to the region's end, rising back to 1 at the reach's end.
std::string region_factor(const Span& region) {
  const Span reach = region_reach(region);
  return "*(1-clip(min((t-" + graph_number(reach.start) + ")/0.01,(" + graph_number(reach.end) + "-t)/0.01),0,1))";
}

std::string mute_filters(const std::vector<Span>& regions, std::optional<double> frame_seconds) {
  if (regions.empty()) return {};
  std::vector<Reach> reaches;
  reaches.reserve(regions.size());
  for (const Span& r : regions) reaches.push_back(reach_of(r));
  const std::vector<Leaf> leaves = leaves_of(reaches);

  std::string out = std::string(",aeval=exprs='") + kRemembered + tree_text(leaves, 0, leaves.size(), regions) +
                    "))':c=same";
  if (!frame_seconds) return out;

  // A frame starting at t holds samples from t to before t + its length.
  // It may reach a ramp when it starts after a - length and up to b; it
  // lies wholly where some factor is 0 when it starts from z to w - length.
  const double length = *frame_seconds;
  Spans reach, silent;
  for (const Reach& r : reaches) {
    reach.push_back({written(r.a - length - kMuteMargin), written(r.b + kMuteMargin)});
    if (const double last = written(r.w - length); r.z <= last) silent.push_back({r.z, last});
  }
  reach = merge_regions(std::move(reach));
  const Spans ramps = without(reach, silent);
  out += ":enable='" + within_text(ramps, 0, ramps.size()) + "'";
  if (!silent.empty()) out += ",volume=0:precision=double:enable='" + within_text(silent, 0, silent.size()) + "'";
  return out;
}

}  // namespace mix
