// SPDX-License-Identifier: MIT
#include "lib/modes.h"
#include "lib/media.h"

#include <gtest/gtest.h>

#include <ostream>

namespace lib {
namespace {

// The table's rows: id, profile, name, model, stems, shifts.
struct Row {
  std::string_view id, profile, name, model;
  std::uint32_t stems, shifts;
};

// The rows in the order of kModeTable; position and count are both checked, so a mode added or
// moved needs its row here in the same place.
constexpr Row kExpected[] = {
    {"fast", "fast", "Separación estándar", "htdemucs", 4, 1},
    {"quality", "quality", "Separación estándar", "htdemucs_ft", 4, 2},
    {"max", "max", "Separación estándar", "htdemucs_ft", 4, 10},
    {"two_stems", "roformer", "Voz + instrumental", "bs_roformer", 2, 1},
    {"quality_vocals", "hybrid", "Separación estándar", "hybrid_roformer", 4, 2},
    {"six", "six", "Separación completa", "htdemucs_6s", 6, 2},
    {"six_max", "six_max", "Separación completa", "htdemucs_6s", 6, 10},
    {"six_premium", "six_premium", "Separación completa", "hybrid_roformer_6s", 6, 2},
    {"kit_dj", "kit_dj", "Ziz UZ", "kit_dj", 8, 2},
    {"sing", "sing", "Acompañamiento vocal", "sing", 3, 1},
};

TEST(ModeTable, RowsInOrder) {
  // Asserted first, so the loop's index stays within kExpected.
  ASSERT_EQ(std::size(kExpected), kModeTable.size());
  for (std::size_t i = 0; i < kModeTable.size(); ++i) {
    // Failures name the row's id instead of only its index.
    SCOPED_TRACE(kExpected[i].id);
    EXPECT_EQ(kModeTable[i].id, kExpected[i].id);
    EXPECT_EQ(kModeTable[i].profile, kExpected[i].profile);
    EXPECT_EQ(kModeTable[i].name, kExpected[i].name);
    EXPECT_EQ(kModeTable[i].model, kExpected[i].model);
    EXPECT_EQ(kModeTable[i].stems, kExpected[i].stems);
    EXPECT_EQ(kModeTable[i].shifts, kExpected[i].shifts);
  }
  // Only two descriptions are checked, each word for word.
  EXPECT_EQ(kModeTable[1].description,
            "4 stems (vocals, drums, bass, other). Balanced quality and time; the usual choice.");
  EXPECT_EQ(kModeTable[9].description,
            "3 stems: lead vocal, backing vocals, instrumental, plus a sing-along track (instrumental + backing vocals, "
            "no lead vocal).");
}

TEST(ModeTable, FormatsAndExtensions) {
  // Checks by position: reordering kOutputFormats or kMediaExtensions changes these indices.
  EXPECT_EQ(kOutputFormats[0], "wav");
  EXPECT_EQ(kOutputFormats[2], "mp3");
  EXPECT_EQ(kMediaExtensions.front(), "mp3");
  EXPECT_EQ(kMediaExtensions[9], "opus");
  EXPECT_EQ(kMediaExtensions.back(), "m4v");
}

struct FindCase {
  const char* key;
  int row;  // -1: none
};

// Shows the key in quotes in failure output, so "fast " and "" stay visible.
void PrintTo(const FindCase& c, std::ostream* os) { *os << '"' << c.key << '"'; }

class FindMode : public testing::TestWithParam<FindCase> {};

TEST_P(FindMode, ById_ThenByProfile) {
  // find_mode gives a pointer into kModeTable, so the check compares addresses, not contents.
  const Mode* m = find_mode(GetParam().key);
  if (GetParam().row < 0) {
    EXPECT_EQ(m, nullptr);
    return;
  }
  EXPECT_EQ(m, &kModeTable[static_cast<std::size_t>(GetParam().row)]);
}

// "two_stems" and "roformer" both reach row 3, by id and by profile; matching is exact, so a
// different case, a trailing blank or an empty key finds nothing.
INSTANTIATE_TEST_SUITE_P(Cases, FindMode,
                         testing::Values(FindCase{"fast", 0}, FindCase{"two_stems", 3}, FindCase{"roformer", 3},
                                         FindCase{"quality_vocals", 4}, FindCase{"hybrid", 4},
                                         FindCase{"kit_dj", 8}, FindCase{"sing", 9}, FindCase{"Roformer", -1},
                                         FindCase{"fast ", -1}, FindCase{"", -1}));

}  // namespace
}  // namespace lib
