// SPDX-License-Identifier: MIT
#include "lib/requester_label.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

// One row of the table: the requester text as given (std::nullopt when there is none) and the
// label expected back for it.
struct LabelCase {
  std::optional<std::string> text;
  std::string label;
};

class RequesterLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(RequesterLabel, GivesTheShortDisplayName) {
  const std::string label = requester_label(GetParam().text);
  EXPECT_EQ(label, GetParam().label);
  // Fed back in as requester text, each expected label must come out unchanged, so every label in
  // the table must also map to itself.
  EXPECT_EQ(requester_label(label), label) << "applying it again changes nothing";
}

// The first rows match markers regardless of case, padding or version suffix. The last row shows
// that accented letters survive cleaning. In the 40-character row only the first 32 characters
// remain. In the "tail" row the 32nd character is a space, so the label ends at 31.
INSTANTIATE_TEST_SUITE_P(
    Names, RequesterLabel,
    testing::Values(
        // Known assistants, by marker, first row first.
        LabelCase{"  Claude Desktop  ", "Claude"}, LabelCase{"openai-codex-extension", "Codex"},
        LabelCase{"CURSOR", "Cursor"}, LabelCase{"LMStudio", "LM Studio"}, LabelCase{"lm studio 0.3", "LM Studio"},
        LabelCase{"ChatGPT macOS", "ChatGPT"}, LabelCase{"gemini-cli", "Gemini"},
        LabelCase{"opencode", "OpenCode"},
        // Nothing left.
        LabelCase{std::nullopt, "Tu IA"}, LabelCase{"", "Tu IA"},
        LabelCase{"\u200B\u200D\uFEFF\u2060", "Tu IA"}, LabelCase{" \t\n", "Tu IA"},
        // Other names: cleaned and cut to 32 characters, without a trailing blank.
        LabelCase{"My\x01 Agent\u202E", "My Agent"},
        LabelCase{"abcdefghijklmnopqrstuvwxyz0123456789ABCD", "abcdefghijklmnopqrstuvwxyz012345"},
        LabelCase{"abcdefghijklmnopqrstuvwxyz01234 tail", "abcdefghijklmnopqrstuvwxyz01234"},
        LabelCase{"Agente de música ñandú", "Agente de música ñandú"}));

}  // namespace
}  // namespace lib
