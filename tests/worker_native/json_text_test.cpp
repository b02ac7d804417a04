// SPDX-License-Identifier: MIT
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace worker {
namespace {

// One code point and the exact text append_json_escaped must leave in a string that starts out
// empty.
struct EscapeCase {
  char32_t cp;
  const char* text;
};

// Names each instance by its code point in lower-case hex, such as U+1f600, in gtest's output.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << "U+" << std::hex << static_cast<unsigned>(c.cp); }

class JsonEscape : public testing::TestWithParam<EscapeCase> {};

// Starting from an empty string makes the whole output the escape, so any stray prefix or suffix
// fails the comparison.
TEST_P(JsonEscape, WritesTheAsciiForm) {
  std::string out;
  append_json_escaped(out, GetParam().cp);
  EXPECT_EQ(out, GetParam().text);
}

// For the last case, 0x1F600 - 0x10000 = 0xF600 splits into 0xD800 + (0xF600 >> 10) = 0xD83D and
// 0xDC00 + (0xF600 & 0x3FF) = 0xDE00.
INSTANTIATE_TEST_SUITE_P(
    Characters, JsonEscape,
    testing::Values(
        // plain ASCII stays
        EscapeCase{U'a', "a"}, EscapeCase{U' ', " "}, EscapeCase{U'~', "~"},
        // two-letter escapes
        EscapeCase{U'"', "\\\""}, EscapeCase{U'\\', "\\\\"}, EscapeCase{U'\n', "\\n"}, EscapeCase{U'\r', "\\r"},
        EscapeCase{U'\t', "\\t"}, EscapeCase{U'\b', "\\b"}, EscapeCase{U'\f', "\\f"},
        // other control characters and DEL
        EscapeCase{0x00, "\\u0000"}, EscapeCase{0x1F, "\\u001f"}, EscapeCase{0x7F, "\\u007f"},
        // beyond ASCII: lower-case hex, surrogate pairs past U+FFFF
        EscapeCase{0xF3, "\\u00f3"}, EscapeCase{0xB7, "\\u00b7"}, EscapeCase{0x2014, "\\u2014"},
        EscapeCase{0x1F600, "\\ud83d\\ude00"}));

}  // namespace
}  // namespace worker
