// SPDX-License-Identifier: MIT
#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "util/text.h"

namespace util {

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

std::u32string lower_mapping(char32_t c) {
  // ASCII is lowered here without ICU: A to Z move up by 32, and every other value is unchanged.
  if (c < 0x80) return std::u32string(1, (c >= U'A' && c <= U'Z') ? c + 32 : c);
  UChar src[2];
  int32_t len = 0;
  UBool error = false;
  // Writes c as one or two UTF-16 units; a value past U+10FFFF sets error, and c is returned
  // unchanged.
  U16_APPEND(src, len, 2, static_cast<UChar32>(c), error);
  if (error) return std::u32string(1, c);
  // A full mapping is at most three characters long.
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, len, "", &status);
  // On any failure the character maps to itself.
  if (U_FAILURE(status) || n > 8) return std::u32string(1, c);
  std::u32string out;
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    // Reads the UTF-16 result back as code points, joining surrogate pairs.
    U16_NEXT(dst, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

std::string fold_case(std::string_view text) {
  // Invalid text is not converted, since to_code_points would turn its bad bytes into U+FFFD and
  // lose them.
  if (!is_valid_utf8(text)) return ascii_lower(text);
  std::u32string folded = to_code_points(text);
  // u_foldCase maps one code point to one, so the count of code points is kept.
  for (char32_t& c : folded) c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  return to_utf8(folded);
}

}  // namespace util
