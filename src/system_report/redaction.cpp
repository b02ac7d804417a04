// SPDX-License-Identifier: MIT
#include "system_report/redaction.h"

#include <array>

#include "util/text.h"

namespace system_report {
namespace {

// Keys of audio and video metadata whose values name the user's music.
constexpr std::array<std::string_view, 22> kMediaTagNames = {
    "title",     "artist",    "album",      "album_artist", "albumartist", "composer", "genre", "comment",
    "lyrics",    "publisher", "copyright",  "encoded_by",   "performer",   "track",    "date",  "tit2",
    "tpe1",      "tpe2",      "talb",       "tcon",         "tcom",        "description"};

// The match is exact and case-sensitive, so the caller lowers the key first; "TITLE" only matches
// once it has become "title".
bool is_media_tag(std::string_view key) {
  for (auto name : kMediaTagNames)
    if (key == name) return true;
  return false;
}

}  // namespace

std::string redact_tag_line(std::string_view line) {
  // The indent is the byte length of the leading Unicode blanks, so the cleaned line keeps them
  // exactly as they were.
  const std::size_t indent = line.size() - util::trim_unicode_space_start(line).size();
  const std::string_view rest = line.substr(indent);
  // Only the first ":" or "=" splits the line: "  TITLE : My Song" gives the key "title" and
  // becomes "  TITLE : <etiqueta>".
  const auto sep = rest.find_first_of(":=");
  if (sep == std::string_view::npos) return std::string(line);
  const std::string key = util::ascii_lower(util::trim_unicode_space(rest.substr(0, sep)));
  if (!is_media_tag(key)) return std::string(line);
  // A tag with nothing after its separator, such as "title:", holds no value to hide and is kept
  // unchanged.
  if (util::trim_unicode_space(rest.substr(sep + 1)).empty()) return std::string(line);
  std::string out(line.substr(0, indent + sep + 1));
  out += " <etiqueta>";
  return out;
}

std::string redact_emails(std::string_view line) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto blank = line.find(' ', start);
    // Runs of blanks give empty words, which are copied as they are, so "a  b@c" becomes "a
    // <correo>" with both blanks kept.
    const std::string_view word = line.substr(start, blank == std::string_view::npos ? blank : blank - start);
    // A lone "@" is no address: FFmpeg names its parts so ("[mp3 @ 0x55d5c3a4b2c0]").
    out += word.find('@') != std::string_view::npos && word != "@" ? std::string_view("<correo>") : word;
    if (blank == std::string_view::npos) return out;
    out.push_back(' ');
    start = blank + 1;
  }
}

bool is_path_boundary(std::u32string_view chars, std::size_t i) {
  switch (chars[i]) {
    case U'\t': case U'\n': case U'\r': case U'"': case U'\'': case U'(': case U')': case U',': case U';':
    case U'[': case U']': case U'{': case U'}': case U'|': case 0x00AB: case 0x00BB: case 0x201C: case 0x201D:
      return true;
    case U'.':
      // A full stop inside a name ("song.mp3") does not end the path; only a final one, or one
      // before white space, does.
      return i + 1 == chars.size() || util::is_unicode_space(chars[i + 1]);
    default:
      return false;
  }
}

}  // namespace system_report
