// SPDX-License-Identifier: MIT
// Small text helpers: UTF-8 checks and repair, Unicode-aware trimming.
#pragma once

#include <charconv>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Byte offset of the first ill-formed UTF-8 sequence, or none when the whole
// text is well formed (overlong forms, surrogates and values past U+10FFFF
// are ill formed).
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error_offset(bytes); }

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by one
// U+FFFD (the usual "lossy" decoding).
std::string utf8_lossy(std::string_view bytes);

// The longest start of the text of at most `max_bytes` bytes that ends on a
// character's boundary: a character is never cut in two. An ill-formed
// sequence counts as characters of one byte each.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The text's first `count` characters (all of it when it has fewer): only
// the text's own bytes are read. An ill-formed sequence counts as
// characters of one byte each, as in utf8_prefix.
std::string_view utf8_first_chars(std::string_view text, std::size_t count);

// The text without leading and trailing Unicode white space (White_Space
// property). The text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);
// Only the leading white space removed.
std::string_view trim_unicode_space_start(std::string_view text);

// Whether the code point has Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// The text's Unicode scalar values (ill-formed bytes read as U+FFFD, as
// utf8_lossy does), and back.
std::u32string to_code_points(std::string_view text);
std::string to_utf8(std::u32string_view code_points);

// The text split at every line feed: n line feeds give n + 1 lines, empty
// ones included; a carriage return stays part of its line.
std::vector<std::string_view> split_lines(std::string_view text);

// Every line of the text through `fn`, joined with line feeds again: the
// number of lines never changes.
std::string map_lines(std::string_view text, const std::function<std::string(std::string_view)>& fn);

// The text as an unsigned decimal number, or none unless every byte of a
// non-empty text is a digit of it and the value fits T.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Whether the text holds a NUL byte: as a path the system would read it
// cut short there, so no path the application is handed may hold one.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
// Why the argument readers refuse such a path.
inline constexpr std::string_view kNulInPath = "invalid value: a path with a NUL character";

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace util
