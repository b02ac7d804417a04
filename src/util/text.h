// SPDX-License-Identifier: MIT
// Small text helpers: UTF-8 checks and repair, Unicode-aware trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Byte offset of the first ill-formed UTF-8 sequence, or none when the whole
// text is well formed (overlong forms, surrogates and values past U+10FFFF
// are ill formed).
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error_offset(bytes); }

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by one
// U+FFFD (the usual "lossy" decoding).
std::string utf8_lossy(std::string_view bytes);

// The text without leading and trailing Unicode white space (White_Space
// property). The text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace util
