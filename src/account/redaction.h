// SPDX-License-Identifier: MIT
// Cleaning of personal data out of every text the application keeps for
// reports or sends to the service. Fixed Spanish placeholders replace the
// user's own file names ("<archivo>"), paths and media file names
// ("<ruta>"), e-mail addresses ("<correo>") and media tag values
// ("<etiqueta>"). The rules work on text only; none touches the file system.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace account {

// The user's own file names in the context of a call (for a separation, the
// input's path and names); may be empty.
using Names = std::span<const std::string>;

inline constexpr std::string_view kFilePlaceholder = "<archivo>";
inline constexpr std::string_view kPathPlaceholder = "<ruta>";
inline constexpr std::string_view kEmailPlaceholder = "<correo>";

// Names of fewer than two characters are never replaced.
bool is_redactable_name(std::string_view name);

// The file-name pass (every occurrence of a name, without regard to case,
// longest name first, becomes "<archivo>"), then the path-word pass on every
// line. Replaces no e-mail addresses and no tag values.
std::string redact(std::string_view text, Names names);

// One blank-separated word: "<ruta>" when it is a path (drive letter, or a
// slash or backslash inside) or a media file name, with the quotes, brackets
// and punctuation around it; else the word unchanged.
std::string redact_path_word(std::string_view word);
// Every word of one line through redact_path_word; blanks are kept.
std::string redact_path_words(std::string_view line);

// Traceback lines: File "<any path>/unmixer.py" becomes File <unmixer.py>
// when the file name is a plain module file name.
std::string redact_module_files(std::string_view text);
// Every path token (from its start to its extension, blanks included)
// becomes "<ruta>".
std::string redact_path_tokens(std::string_view text);

// Whether a name is plain words (no slash, backslash or dot): a song's stem
// or a job's name, which a word of a sentence may equal.
bool is_plain_name(std::string_view name);

// The full cleaner of error texts: trim, the names (each hidden whole,
// wherever it stands: a path as "<ruta>", any other name as "<archivo>"),
// tag values, module files, path tokens, path words, e-mail words, trim. A
// name with control characters is also looked for as programs write it
// (FFmpeg's "?", Python's escapes), and nowhere else.
std::string sanitize_error_text(std::string_view text, Names names);

// An error's words for the records: the application's own sentence, then
// the words it quotes (a worker's, FFmpeg's, the system's). The names that
// are plain words are looked for only in the quoted words: the sentence's
// own words are never taken for a song named like them. Paths and file
// names are hidden in both.
struct ErrorWords {
  std::string_view own;
  std::string_view quoted;
};
std::string sanitize_error_words(const ErrorWords& words, Names names);

// The text on one line whatever it holds, at most `max_chars` characters:
// every control character (C0, DEL, C1) and the line and paragraph
// separators shown as a visible sign (U+240A for a line feed, U+241B for
// an escape, "<U+0085>" where Unicode has no sign), so that no name can
// start a line of its own in a report.
std::string one_line(std::string_view text, std::size_t max_chars = static_cast<std::size_t>(-1));

// The first `count` Unicode scalar values of the text (ill-formed bytes
// count as one U+FFFD each).
std::string truncate_chars(std::string_view text, std::size_t count);

// sanitize_error_text, cut to its first 300 characters.
inline constexpr std::size_t kScrubbedChars = 300;
std::string scrub_and_clip(std::string_view text, Names names);

}  // namespace account
