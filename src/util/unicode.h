// SPDX-License-Identifier: MIT
// Unicode character properties and case mapping, from ICU's tables.
#pragma once

#include <string>

namespace util {

// Unicode's Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
// The full lower-case mapping of one character (one or more characters:
// U+0130 lowers to "i" and a combining dot above), outside any locale.
std::u32string lower_mapping(char32_t c);

}  // namespace util
