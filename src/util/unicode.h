// SPDX-License-Identifier: MIT
// Unicode character properties and case mapping, from ICU's tables.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Unicode's Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
// The full lower-case mapping of one character (one or more characters:
// U+0130 lowers to "i" and a combining dot above), outside any locale.
std::u32string lower_mapping(char32_t c);
// `text` with every character case-folded one for one (Unicode's simple
// folding, as file systems that ignore case compare names: "Voz" and "VOZ"
// fold alike); text that is not UTF-8 has only its ASCII letters folded.
std::string fold_case(std::string_view text);

}  // namespace util
