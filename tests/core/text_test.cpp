// SPDX-License-Identifier: MIT
#include "util/text.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Utf8, FindsTheFirstIllFormedByte) {
  EXPECT_FALSE(utf8_error_offset("plain \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5"));
  EXPECT_EQ(utf8_error_offset("ab\x80"), 2u);          // stray continuation byte
  EXPECT_EQ(utf8_error_offset("\xC0\xAF"), 0u);        // overlong "/"
  EXPECT_EQ(utf8_error_offset("x\xED\xA0\x80"), 1u);   // surrogate U+D800
  EXPECT_EQ(utf8_error_offset("\xF4\x90\x80\x80"), 0u);  // past U+10FFFF
  EXPECT_EQ(utf8_error_offset("\xE2\x80"), 0u);        // cut short
}

TEST(Utf8, LossyReplacesEachMaximalBadSequenceOnce) {
  // "\xE2\x80" is one truncated sequence: one replacement; "\xFF" another.
  EXPECT_EQ(utf8_lossy("a\xE2\x80z\xFF"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x8E\xB5"), "\xF0\x9F\x8E\xB5");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_unicode_space("\xC2\xA0\xE3\x80\x80name\xE2\x80\x83"), "name");  // NBSP, ideographic, em space
  EXPECT_EQ(trim_unicode_space("\xEF\xBB\xBFname"), "\xEF\xBB\xBFname");         // U+FEFF is not white space
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space(""), "");
}

TEST(CodePoints, RoundTripAndRepair) {
  const std::string text = "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x8E\xB5";  // a, é, em dash, musical note
  EXPECT_EQ(to_code_points(text), (std::u32string{U'a', 0xE9, 0x2014, 0x1F3B5}));
  EXPECT_EQ(to_utf8(to_code_points(text)), text);
  EXPECT_EQ(to_code_points("x\xFFy"), (std::u32string{U'x', 0xFFFD, U'y'}));
  EXPECT_EQ(to_utf8(std::u32string{0xD800}), "\xEF\xBF\xBD") << "a lone surrogate is no scalar value";
}

TEST(Lines, SplitAtLineFeedsOnly) {
  EXPECT_EQ(split_lines("a\r\n\nb"), (std::vector<std::string_view>{"a\r", "", "b"}));
  EXPECT_EQ(split_lines(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_lines("x\n"), (std::vector<std::string_view>{"x", ""}));
}

}  // namespace
}  // namespace util
