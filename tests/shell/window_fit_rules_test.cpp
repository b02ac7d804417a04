// SPDX-License-Identifier: MIT
// How the main window is sized under Wayland, from what it sees once the
// compositor has settled: a measure of a work area is used only for the
// monitor, place and scale it was taken on; a restored window keeps its
// size where it fits; one that is restored or comes somewhere it does not
// fit is made to fit, never maximized again.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "shell/window_fit_rules.h"

namespace shell {

void PrintTo(const WindowSize& size, std::ostream* os) { *os << size.width << "x" << size.height; }
void PrintTo(const FitStep& step, std::ostream* os) {
  *os << "smallest ";
  PrintTo(step.minimum, os);
  *os << ", resized to ";
  if (step.resize)
    PrintTo(*step.resize, os);
  else
    *os << "nothing";
}

namespace {

constexpr WindowSize kWanted{980, 700};
constexpr WindowSize kFloor{320, 240};
constexpr int kTitleBar = 37;

const Monitor kLarge{1, 0, 0, 1920, 1080, 1};
const Monitor kSmall{2, 1920, 0, 1024, 600, 1};

WindowLook maximized(const Monitor& named, WindowSize frame, std::vector<Monitor> monitors) {
  return {true, true, false, {frame.width, frame.height - kTitleBar}, frame, kTitleBar, named, std::move(monitors)};
}

// A restored window's surface carries its shadows; only its content counts.
WindowLook restored(std::optional<Monitor> named, WindowSize content, std::vector<Monitor> monitors) {
  return {true, false, false, content, {content.width + 52, content.height + kTitleBar + 52}, kTitleBar, named,
          std::move(monitors)};
}

TEST(WaylandFit, AMeasureServesOnlyTheMonitorPlaceAndScaleItWasTakenOn) {
  WaylandFit fit(kWanted, kFloor);
  const std::vector<Monitor> both{kLarge, kSmall};
  EXPECT_EQ(fit.settle(maximized(kSmall, {1024, 600}, both)).minimum, (WindowSize{320, 240}));
  EXPECT_EQ(fit.usable(kSmall), (WindowSize{1024, 600}));

  Monitor scaled = kSmall;
  scaled.scale = 2;
  Monitor moved = kSmall;
  moved.x = 0;
  Monitor other = kSmall;
  other.id = 3;
  // Estimates: the logical size less a tenth.
  EXPECT_EQ(fit.usable(scaled), (WindowSize{461, 270}));
  EXPECT_EQ(fit.usable(moved), (WindowSize{922, 540}));
  EXPECT_EQ(fit.usable(other), (WindowSize{922, 540}));

  // Changed, it is dropped: back as it was, the monitor is estimated again.
  fit.settle(restored(scaled, {900, 400}, {kLarge, scaled}));
  EXPECT_EQ(fit.usable(kSmall), (WindowSize{922, 540}));

  // Gone, likewise.
  fit.settle(maximized(kSmall, {1024, 600}, both));
  fit.settle(maximized(kLarge, {1920, 1048}, {kLarge}));
  EXPECT_EQ(fit.usable(kSmall), (WindowSize{922, 540}));
  EXPECT_EQ(fit.usable(kLarge), (WindowSize{1920, 1048}));
}

TEST(WaylandFit, ARestoreKeepsASizeThatFitsAndIsNeverUndone) {
  WaylandFit fit(kWanted, kFloor);
  const std::vector<Monitor> both{kLarge, kSmall};
  fit.settle(maximized(kSmall, {1024, 600}, both));
  fit.settle(maximized(kLarge, {1920, 1048}, both));
  // Restored on the large one, with its smallest size there; the small
  // one's measure is not used.
  EXPECT_EQ(fit.settle(restored(kLarge, {1200, 820}, both)), (FitStep{kWanted, std::nullopt}));
  EXPECT_EQ(fit.settle(restored(kLarge, {1200, 820}, both)), (FitStep{kWanted, std::nullopt}));
  // Restored where its usual size does not fit: made to fit, restored.
  fit.settle(maximized(kSmall, {1024, 600}, both));
  EXPECT_EQ(fit.settle(restored(kSmall, {1200, 820}, both)), (FitStep{{980, 600}, WindowSize{980, 600 - kTitleBar}}));
}

TEST(WaylandFit, AMaximizedWindowIsOnAMonitorThatHoldsIt) {
  WaylandFit fit(kWanted, kFloor);
  const std::vector<Monitor> both{kLarge, kSmall};
  fit.settle(maximized(kSmall, {1920, 1048}, both));
  EXPECT_EQ(fit.usable(kLarge), (WindowSize{1920, 1048}));
  EXPECT_EQ(fit.usable(kSmall), (WindowSize{922, 540}));
}

// The title bar counted is the one GTK has at each look: a window restored
// before any look saw it maximized (one missed as a busy desktop starts),
// or seen maximized before GTK counted its title bar, fits with it.
TEST(WaylandFit, EachLookCountsItsOwnTitleBar) {
  const Monitor at_100{1, 0, 0, 1920, 1080, 1};
  Monitor at_200 = at_100;
  at_200.scale = 2;
  const WindowLook no_title_bar{true, true, false, {1920, 1048}, {1920, 1048}, 0, at_100, {at_100}};
  for (const std::optional<WindowLook>& first : {std::optional<WindowLook>{}, std::optional{no_title_bar}}) {
    WaylandFit fit(kWanted, kFloor);
    if (first) fit.settle(*first);
    EXPECT_EQ(fit.settle(restored(at_100, {1200, 820}, {at_100})).resize, std::nullopt);
    // Its scale doubled: 960 x 540 logical pixels, 864 x 486 of them usable,
    // the title bar's among them.
    EXPECT_EQ(fit.settle(restored(at_200, {928, 611}, {at_200})),
              (FitStep{{864, 486}, WindowSize{864, 486 - kTitleBar}}))
        << (first ? "seen maximized without its title bar" : "never seen maximized");
  }
}

// Where GDK names no monitor, or one that has no size yet (as a monitor
// goes), nothing is decided.
TEST(WaylandFit, AMonitorWithNoSizeIsNoPlace) {
  WaylandFit fit(kWanted, kFloor);
  const Monitor going{4, 0, 0, 0, 0, 1};
  fit.settle(maximized(kLarge, {1920, 1048}, {kLarge, kSmall}));
  EXPECT_EQ(fit.settle(restored(kLarge, {1200, 820}, {kLarge, kSmall})).minimum, kWanted);
  EXPECT_EQ(fit.settle(restored(going, {1200, 820}, {going})), (FitStep{{320, 240}, std::nullopt}));
  EXPECT_EQ(fit.settle(restored(std::nullopt, {1200, 820}, {kLarge, kSmall})), (FitStep{{320, 240}, std::nullopt}));
}

struct Arrival {
  const char* name;
  Monitor to;
  std::optional<WindowSize> measured;  // the maximized size there, if it was
  WindowSize content;
  WindowSize minimum;
  std::optional<WindowSize> resize;
};

class WaylandFitArrival : public testing::TestWithParam<Arrival> {};

// A restored window comes to a monitor (moved there, or its monitor
// changed): it keeps its size where it fits, else shrinks to fit, at most
// to its smallest size there; where that is the whole work area it fills
// it, restored.
TEST_P(WaylandFitArrival, FitsWhereItComes) {
  const Arrival& a = GetParam();
  WaylandFit fit(kWanted, kFloor);
  if (a.measured) fit.settle(maximized(a.to, *a.measured, {kLarge, a.to}));
  fit.settle(maximized(kLarge, {1920, 1048}, {kLarge, a.to}));
  fit.settle(restored(kLarge, {1200, 820}, {kLarge, a.to}));
  EXPECT_EQ(fit.settle(restored(a.to, a.content, {kLarge, a.to})), (FitStep{a.minimum, a.resize}));
  // Settled there, it is not resized again, whatever its size.
  EXPECT_EQ(fit.settle(restored(a.to, {1500, 1000}, {kLarge, a.to})).resize, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Monitors, WaylandFitArrival,
    testing::Values(
        Arrival{"fits", {5, 0, 0, 1366, 768, 1}, std::nullopt, {1000, 600}, {980, 692}, std::nullopt},
        Arrival{"too_tall", {5, 0, 0, 1366, 768, 1}, WindowSize{1366, 736}, {1200, 820}, {980, 700},
                WindowSize{1200, 700 - kTitleBar}},
        Arrival{"too_wide_and_tall", {5, 1920, 0, 1024, 600, 1}, WindowSize{1024, 600}, {1200, 820}, {980, 600},
                WindowSize{980, 600 - kTitleBar}},
        Arrival{"estimated", {5, 1920, 0, 1024, 600, 1}, std::nullopt, {1200, 820}, {922, 540},
                WindowSize{922, 540 - kTitleBar}},
        Arrival{"scale_2", {5, 0, 0, 1920, 1080, 2}, WindowSize{960, 508}, {1200, 820}, {960, 508},
                WindowSize{960, 508 - kTitleBar}}),
    [](const testing::TestParamInfo<Arrival>& info) { return info.param.name; });

}  // namespace
}  // namespace shell
