// SPDX-License-Identifier: MIT
#include "util/text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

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

TEST(Utf8, PrefixNeverCutsACharacterInTwo) {
  // a (1 byte), é (2), em dash (3), musical note (4): boundaries after 1, 3, 6 and 10 bytes.
  const std::string text = "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x8E\xB5";
  const std::vector<std::pair<std::size_t, std::size_t>> limit_kept = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {255, 10}};
  for (const auto& [limit, kept] : limit_kept) EXPECT_EQ(utf8_prefix(text, limit), text.substr(0, kept)) << limit;
  // Ill-formed bytes count as one character each.
  EXPECT_EQ(utf8_prefix("ab\xFF\x80z", 3), "ab\xFF");
  EXPECT_EQ(utf8_prefix("a\xE2\x80", 2), "a\xE2");
}

TEST(Utf8, FirstCharsCountsCharactersAndStopsAtTheTextsEnd) {
  const std::string text = "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x8E\xB5";
  const std::vector<std::pair<std::size_t, std::size_t>> count_kept = {
      {0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}, {5, 10}, {600, 10}};
  for (const auto& [count, kept] : count_kept)
    EXPECT_EQ(utf8_first_chars(text, count), text.substr(0, kept)) << count;
  // Only the view's own bytes: the character cut off by its end is not looked for past it.
  EXPECT_EQ(utf8_first_chars(std::string_view(text).substr(0, 2), 600), "a\xC3");
  EXPECT_EQ(utf8_first_chars("ab\xFF\x80z", 3), "ab\xFF");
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
