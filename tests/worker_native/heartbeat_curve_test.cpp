// SPDX-License-Identifier: MIT
#include "unmixer/heartbeat_curve.h"

#include <gtest/gtest.h>

#include <ostream>

namespace unmixer {
namespace {

// Seconds elapsed and the percentage expected at that time.
struct CurveCase {
  double elapsed_s;
  int64_t pct;
};

void PrintTo(const CurveCase& c, std::ostream* os) { *os << c.elapsed_s << "s"; }

class HeartbeatCurve : public testing::TestWithParam<CurveCase> {};

// Range 30..75 with the default tau of 90 s: 30 + trunc(44 * (1 - e^(-t/90))).
TEST_P(HeartbeatCurve, FollowsTheExponentialApproach) {
  const CurveCase c = GetParam();
  // Passes start 30, end 75, tau 90 and a current value of 30, so the never-go-down floor has no
  // effect. The 44 is end minus start minus one, which keeps the result below 75 while the factor
  // is under 1.
  EXPECT_EQ(heartbeat_pct(30, 75, c.elapsed_s, 90.0, 30), c.pct);
}

// The 341 s case: e^(-341/90) is about 0.0226, and 44 * 0.9774 = 43.005, which truncates to 43,
// giving 73. The curve holds 73 until the factor rounds to exactly 1.0, and only then does it
// reach 74.
INSTANTIATE_TEST_SUITE_P(DefaultTau, HeartbeatCurve,
                         testing::Values(CurveCase{0.0, 30},     //
                                         CurveCase{2.0, 30},     // 44 * 0.022 = 0.97
                                         CurveCase{4.0, 31},     // 44 * 0.043 = 1.91
                                         CurveCase{90.0, 57},    // 44 * 0.632 = 27.8
                                         CurveCase{180.0, 68},   // 44 * 0.865 = 38.05
                                         CurveCase{340.0, 72},   // 44 * 0.977 = 42.99
                                         CurveCase{341.0, 73},   // end - 2 from here on
                                         CurveCase{3000.0, 73},  //
                                         CurveCase{3400.0, 74}));  // the factor is exactly 1.0 in doubles past ~37.4 tau

// The curve gives 30 at 1 s, but the current value 50 is higher, so 50 comes back.
TEST(HeartbeatCurve, NeverGoesDown) { EXPECT_EQ(heartbeat_pct(30, 75, 1.0, 90.0, 50), 50); }

// When end is not above start, there is no range to move through and the start value is returned.
TEST(HeartbeatCurve, EmptyOrInvertedRangeStaysAtStart) {
  EXPECT_EQ(heartbeat_pct(50, 50, 1000.0, 90.0, 50), 50);
  EXPECT_EQ(heartbeat_pct(50, 40, 1000.0, 90.0, 50), 50);
}

// Minutes do not wrap into hours: 3725 s is 62 minutes 5 seconds, "62:05".
TEST(ElapsedText, MinutesWithoutLeadingZeroAndTwoDigitSeconds) {
  EXPECT_EQ(elapsed_text(0), "0:00");
  EXPECT_EQ(elapsed_text(5), "0:05");
  EXPECT_EQ(elapsed_text(65), "1:05");
  EXPECT_EQ(elapsed_text(3720), "62:00");
  EXPECT_EQ(elapsed_text(3725), "62:05");
}

}  // namespace
}  // namespace unmixer
