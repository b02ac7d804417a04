// SPDX-License-Identifier: MIT
#include "util/text.h"

#include <array>

namespace util {
namespace {

// Length of the well-formed sequence at `i`, or the length of its maximal
// ill-formed prefix (at least 1) negated. Follows the table of well-formed
// byte sequences of the Unicode standard (chapter 3).
long sequence_at(std::string_view s, std::size_t i) {
  // Each byte is read as unsigned char first, so bytes of 0x80 and above compare as 0x80..0xFF
  // even where char is signed.
  auto b = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned c0 = b(i);
  if (c0 < 0x80) return 1;
  int need = 0;
  // The lead byte only narrows the second byte's range: E0 raises it to A0 (no overlong three-byte
  // form), ED lowers it to 9F (no surrogate), F0 raises it to 90 (no overlong four-byte form), F4
  // lowers it to 8F (nothing past U+10FFFF).
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 80..BF, the overlong leads C0 and C1, and F5..FF start no sequence: each
    // is an ill-formed prefix of one byte.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Text ending mid-sequence makes the k bytes seen so far the ill-formed prefix: E2 82 at the
    // very end gives -2.
    if (i + k >= s.size()) return -k;
    const unsigned c = b(i + k);
    const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The out-of-range byte is not part of the prefix, so it is read again as a start of its own:
    // E2 41 gives -1, and then 'A' follows.
    if (c < l || c > h) return -k;
  }
  return need + 1;
}

// Takes only a positive length from sequence_at; any length other than 1, 2 or 3 is decoded as 4.
// E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC.
char32_t decode_at(std::string_view s, std::size_t i, long len) {
  auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[k]); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

bool white_space(char32_t c) {
  static constexpr std::array<char32_t, 9> kOthers = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                                       0x2029, 0x202F, 0x205F, 0x3000};
  // The ranges are tab through carriage return and U+2000..U+200A.
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A)) return true;
  for (char32_t o : kOthers)
    if (c == o) return true;
  return false;
}

std::size_t leading_space_bytes(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const long n = sequence_at(text, start);
    // An ill-formed byte also ends the run, so it is never skipped as space.
    if (n <= 0 || !white_space(decode_at(text, start, n))) break;
    start += static_cast<std::size_t>(n);
  }
  return start;
}

}  // namespace

std::optional<std::size_t> utf8_error_offset(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const long n = sequence_at(bytes, i);
    if (n < 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const long n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      // The whole maximal ill-formed prefix is skipped at once: E2 82 41 becomes one U+FFFD
      // followed by "A".
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const long n = sequence_at(text, end);
    const std::size_t step = n > 0 ? static_cast<std::size_t>(n) : 1;
    // A well-formed sequence that would pass the limit is left out whole: "a€" with max_bytes 3
    // stops at end 1, since 1 + 3 > 3, and gives "a".
    if (end + step > max_bytes) break;
    end += step;
  }
  return text.substr(0, end);
}

std::string_view utf8_first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) {
    const long n = sequence_at(text, end);
    // A positive length is returned only when all its bytes are present, so end never passes the
    // text's size.
    end += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space_start(std::string_view text) { return text.substr(leading_space_bytes(text)); }

std::string_view trim_unicode_space(std::string_view text) {
  // Forward: skip leading white space code points.
  const std::size_t start = leading_space_bytes(text);
  // Backward: find the end of the last code point that is not white space.
  std::size_t end = start, i = start;
  while (i < text.size()) {
    const long n = sequence_at(text, i);
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : static_cast<std::size_t>(-n);
    // End moves past every code point that is not white space and past every ill-formed prefix;
    // trailing spaces leave it where it was. "  a b  " starts at 2, ends at 5, and gives "a b".
    if (n <= 0 || !white_space(decode_at(text, i, n))) end = i + len;
    i += len;
  }
  return text.substr(start, end - start);
}

bool is_unicode_space(char32_t c) { return white_space(c); }

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const long n = sequence_at(text, i);
    if (n > 0) {
      out.push_back(decode_at(text, i, n));
      i += static_cast<std::size_t>(n);
    } else {
      out.push_back(U'\uFFFD');
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    // Surrogates and values past U+10FFFF have no UTF-8 form and are written as U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two bytes for values below 0x800: U+00E9 gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto nl = text.find('\n');
    // With no line feed left, substr takes the rest: empty text gives one empty line, and "a\n"
    // gives "a" and "".
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string map_lines(std::string_view text, const std::function<std::string(std::string_view)>& fn) {
  std::string out;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    // A line feed goes only between lines, so the output has as many as the input.
    if (!first) out.push_back('\n');
    first = false;
    out += fn(line);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only bytes A to Z change; every byte of a multi-byte UTF-8 sequence is 0x80 or more and stays
  // as it is.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace util
