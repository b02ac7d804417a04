// SPDX-License-Identifier: MIT
// Line cleaners shared by the error-text cleaning and the system report:
// media tag values and e-mail addresses. Each maps one line (no line feed in
// it) to its cleaned line.
#pragma once

#include <string>
#include <string_view>

namespace system_report {

// "<leading blanks><key><sep> <etiqueta>" when the line is "key: value" or
// "key=value" with a media tag key (title, ARTIST, tpe1, ...) and a value
// that is not blank; otherwise the line unchanged.
std::string redact_tag_line(std::string_view line);

// Every blank-separated word holding an "@" becomes "<correo>", but for an
// "@" standing alone; blanks are kept as they were.
std::string redact_emails(std::string_view line);

// Whether chars[i] ends a path token: tab, line feed, carriage return,
// quotes ("'“”«»), brackets ()[]{}, comma, semicolon, vertical bar, or a full
// stop that is the last character or is followed by white space.
bool is_path_boundary(std::u32string_view chars, std::size_t i);

}  // namespace system_report
