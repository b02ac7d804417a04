// SPDX-License-Identifier: MIT
// JSON text pieces shared by every writer of the worker: escaping of text in
// the ASCII-only form (every other character as a \uXXXX escape).
#pragma once

#include <string>

namespace worker {

// Appends one code point, escaped as JSON text inside quotes. Matches the
// standard library's ASCII-only writer: the two-letter escapes for quote,
// backslash, \n, \r, \t, \b, \f; \u00XX for the other control characters and
// DEL; \uXXXX (lower-case hex) for the rest, as a surrogate pair beyond U+FFFF.
void append_json_escaped(std::string& out, char32_t cp);

}  // namespace worker
