// SPDX-License-Identifier: MIT
#include "account/redaction.h"

#include <algorithm>
#include <array>
#include <functional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "system_report/redaction.h"
#include "util/text.h"
#include "util/unicode.h"

namespace account {
namespace {

constexpr std::array<std::string_view, 12> kMediaExtensions = {"mp3", "wav", "flac", "m4a", "aac",  "ogg",
                                                               "opus", "aiff", "aif", "wma", "mp4", "mov"};
constexpr std::array<std::string_view, 4> kModuleEndings = {".py", ".pyd", ".pyx", ".so"};

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }
bool is_ascii_alnum(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim_start_of(std::string_view s, std::string_view set) {
  const auto i = s.find_first_not_of(set);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}
std::string_view trim_end_of(std::string_view s, std::string_view set) {
  const auto i = s.find_last_not_of(set);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

bool is_media_extension(std::string_view ext) {
  const std::string lower = util::ascii_lower(ext);
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), lower) != kMediaExtensions.end();
}

bool is_module_file_name(std::string_view name) {
  const bool ending = std::any_of(kModuleEndings.begin(), kModuleEndings.end(),
                                  [&](std::string_view e) { return name.ends_with(e); });
  return ending && std::all_of(name.begin(), name.end(), [](char c) {
           return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
         });
}

// Every character replaced by its lower-case mapping, kept one entry per
// character so that positions stay those of the text.
std::vector<std::u32string> lowered(std::u32string_view chars) {
  std::vector<std::u32string> out;
  out.reserve(chars.size());
  for (char32_t c : chars) out.push_back(util::lower_mapping(c));
  return out;
}

// A character of a word: a letter, a digit or an underscore.
bool is_word_char(char32_t c) { return c == U'_' || util::is_alphabetic(c) || util::is_numeric(c); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The ways a name reaches an error text: as it is; as FFmpeg's log writes
// it (C0 controls but backspace to carriage return become "?"); as Python
// shows it in a quoted string (escapes). The other forms only for a name
// with a control character, and FFmpeg's only when it keeps something of
// the name besides its question marks: a name of control characters alone
// would otherwise stand for any run of "?".
std::vector<std::u32string> written_forms(std::u32string_view name) {
  std::vector<std::u32string> forms{std::u32string(name)};
  if (std::none_of(name.begin(), name.end(), is_control)) return forms;
  std::u32string ffmpeg;
  std::u32string python;
  for (char32_t c : name) {
    ffmpeg.push_back(c < 0x08 || (c > 0x0D && c < 0x20) ? U'?' : c);
    if (c == U'\\') python += U"\\\\";
    else if (c == U'\t') python += U"\\t";
    else if (c == U'\n') python += U"\\n";
    else if (c == U'\r') python += U"\\r";
    else if (is_control(c)) python += util::to_code_points(fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c)));
    else python.push_back(c);
  }
  if (ffmpeg != name && std::any_of(ffmpeg.begin(), ffmpeg.end(), [](char32_t c) { return c != U'?'; }))
    forms.push_back(std::move(ffmpeg));
  forms.push_back(std::move(python));
  return forms;
}

bool has_separator(std::string_view name) { return name.find_first_of("/\\") != std::string_view::npos; }

constexpr std::array<std::u32string_view, 4> kPlaceholders = {U"<archivo>", U"<ruta>", U"<correo>", U"<etiqueta>"};

// Every name hidden whole, longest first (in bytes, stable among equals), so
// a full path goes before the file name inside it; `placeholder` gives each
// name's. All names are looked for in the text as it came, never in what an
// earlier name left: a song named "archivo" or "ruta" does not find itself
// in "<archivo>" or "<ruta>", nor does a placeholder the text already held
// lose its middle. Whole names only: where a name begins or ends with a word
// character, the text's character beside it must not be one (a folder named
// "export" is not the start of "export_mix", nor "mix" the middle of
// "remixes").
std::string replace_names(std::string_view text, Names names,
                          const std::function<std::string_view(std::string_view)>& placeholder) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (is_redactable_name(names[i])) order.push_back(i);
  if (order.empty()) return std::string(text);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return names[a].size() > names[b].size(); });

  const std::u32string chars = util::to_code_points(text);
  const auto lower_text = lowered(chars);
  // Per character: 0 free, 1 inside a placeholder the text held, 2 hidden.
  std::vector<unsigned char> taken(chars.size(), 0);
  std::vector<std::pair<std::size_t, std::size_t>> held;  // placeholders of the text: start, end
  for (std::u32string_view p : kPlaceholders)
    for (auto at = chars.find(p); at != std::u32string::npos; at = chars.find(p, at + p.size())) {
      held.emplace_back(at, at + p.size());
      std::fill(taken.begin() + static_cast<std::ptrdiff_t>(at), taken.begin() + static_cast<std::ptrdiff_t>(at + p.size()), 1);
    }
  // A match may take in a placeholder of the text whole, never a part of one.
  const auto free_for = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      if (taken[k] == 2) return false;
      if (taken[k] == 1) {
        const auto p = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first <= k && k < h.second; });
        if (p == held.end() || p->first < from || p->second > to) return false;
      }
    }
    return true;
  };

  std::vector<std::tuple<std::size_t, std::size_t, std::string_view>> hidden;  // start, end, placeholder
  for (std::size_t n : order) {
    const std::string_view shown = placeholder(names[n]);
    for (const std::u32string& form : written_forms(util::to_code_points(names[n]))) {
      const auto lower_form = lowered(form);
      const bool word_start = is_word_char(form.front());
      const bool word_end = is_word_char(form.back());
      for (std::size_t i = 0; i + form.size() <= chars.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; match && k < form.size(); ++k) match = lower_text[i + k] == lower_form[k];
        if (!match) continue;
        if (word_start && i > 0 && is_word_char(chars[i - 1])) continue;
        if (word_end && i + form.size() < chars.size() && is_word_char(chars[i + form.size()])) continue;
        if (!free_for(i, i + form.size())) continue;
        std::fill(taken.begin() + static_cast<std::ptrdiff_t>(i),
                  taken.begin() + static_cast<std::ptrdiff_t>(i + form.size()), 2);
        hidden.emplace_back(i, i + form.size(), shown);
        i += form.size() - 1;
      }
    }
  }
  std::sort(hidden.begin(), hidden.end());
  std::u32string out;
  std::size_t pos = 0;
  for (const auto& [start, end, shown] : hidden) {
    out.append(chars, pos, start - pos);
    out += util::to_code_points(shown);
    pos = end;
  }
  out.append(chars, pos, std::u32string::npos);
  return util::to_utf8(out);
}

// The file-name pass of redact: every name becomes "<archivo>".
std::string replace_names(std::string_view text, Names names) {
  return replace_names(text, names, [](std::string_view) { return kFilePlaceholder; });
}

// Every pass of the error cleaner but the trims. Names come first, each
// whole: the passes after them cut paths at boundaries (a line feed, a
// bracket) that a name may hold, and would leave its pieces.
std::string clean_error_body(std::string_view text, Names names) {
  std::string s = replace_names(text, names, [](std::string_view name) {
    return has_separator(name) ? kPathPlaceholder : kFilePlaceholder;
  });
  s = util::map_lines(s, system_report::redact_tag_line);
  s = redact_module_files(s);
  s = redact_path_tokens(s);
  s = util::map_lines(s, redact_path_words);
  return util::map_lines(s, system_report::redact_emails);
}

}  // namespace

bool is_redactable_name(std::string_view name) { return util::to_code_points(name).size() >= 2; }

std::string redact_path_word(std::string_view word) {
  const std::string_view core = trim_end_of(trim_start_of(word, "\"'(),;<>[]"), "\"'(),;<>[]");
  if (core.size() > 2 && is_ascii_letter(core[0]) && core[1] == ':' && (core[2] == '/' || core[2] == '\\'))
    return std::string(kPathPlaceholder);
  if (core.find_first_of("/\\") != std::string_view::npos) return std::string(kPathPlaceholder);
  const std::string_view bare = trim_end_of(word, "\"'),.:;>]");
  const auto dot = bare.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && is_media_extension(bare.substr(dot + 1)))
    return std::string(kPathPlaceholder);
  return std::string(word);
}

std::string redact_path_words(std::string_view line) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto blank = line.find(' ', start);
    out += redact_path_word(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) return out;
    out.push_back(' ');
    start = blank + 1;
  }
}

std::string redact(std::string_view text, Names names) {
  return util::map_lines(replace_names(text, names), redact_path_words);
}

std::string redact_module_files(std::string_view text) {
  static constexpr std::string_view kMarker = "File \"";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto at = text.find(kMarker, pos);
    if (at == std::string_view::npos) break;
    const std::size_t path_start = at + kMarker.size();
    const auto close = text.find('"', path_start);
    if (close == std::string_view::npos) break;
    const std::string_view path = text.substr(path_start, close - path_start);
    const auto slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    out += text.substr(pos, at - pos);
    if (is_module_file_name(name)) {
      out += "File <";
      out += name;
      out += ">";
    } else {
      out += text.substr(at, close + 1 - at);
    }
    pos = close + 1;
  }
  out += text.substr(pos);
  return out;
}

std::string redact_path_tokens(std::string_view text) {
  const std::u32string chars = util::to_code_points(text);
  static const std::u32string kPath = util::to_code_points(kPathPlaceholder);
  std::u32string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = pos;
    while (sep < chars.size() && !is_separator(chars[sep])) ++sep;
    if (sep == chars.size()) break;
    // The token reaches back to white space or a boundary: a drive letter and
    // its colon belong to it.
    std::size_t start = sep;
    while (start > pos && !util::is_unicode_space(chars[start - 1]) &&
           !system_report::is_path_boundary(chars, start - 1))
      --start;
    // Forward it runs to the next boundary; blanks inside names stay in it.
    std::size_t end = sep;
    while (end < chars.size() && !system_report::is_path_boundary(chars, end)) ++end;
    // The last name ends after its extension: "song.mp3 was not found" keeps
    // the words after the extension.
    std::size_t name_start = sep + 1;
    for (std::size_t i = sep + 1; i < end; ++i)
      if (is_separator(chars[i])) name_start = i + 1;
    for (std::size_t i = name_start; i < end; ++i) {
      if (chars[i] != U'.' || i + 1 == end) continue;
      std::size_t q = i + 1;
      while (q < end && is_ascii_alnum(chars[q])) ++q;
      const std::size_t n = q - (i + 1);
      if (n < 1 || n > 5) continue;
      if (q == end) break;
      if (!util::is_alphabetic(chars[q]) && !util::is_numeric(chars[q])) {
        end = q;
        break;
      }
    }
    out.append(chars, pos, start - pos);
    out += kPath;
    pos = end;
  }
  out.append(chars, pos, std::u32string::npos);
  return util::to_utf8(out);
}

bool is_plain_name(std::string_view name) { return name.find_first_of("/\\.") == std::string_view::npos; }

std::string sanitize_error_text(std::string_view text, Names names) {
  const std::string s = clean_error_body(util::trim_unicode_space(util::utf8_lossy(text)), names);
  return std::string(util::trim_unicode_space(s));
}

std::string sanitize_error_words(const ErrorWords& words, Names names) {
  std::vector<std::string> paths_and_files;
  for (const auto& name : names)
    if (!is_plain_name(name)) paths_and_files.push_back(name);
  const std::string own = clean_error_body(util::utf8_lossy(words.own), paths_and_files);
  const std::string quoted = clean_error_body(util::trim_unicode_space(util::utf8_lossy(words.quoted)), names);
  return std::string(util::trim_unicode_space(own + quoted));
}

std::string one_line(std::string_view text, std::size_t max_chars) {
  std::u32string out;
  std::size_t count = 0;
  for (char32_t c : util::to_code_points(text)) {
    std::u32string shown(1, c);
    if (c <= 0x1F) shown = std::u32string(1, 0x2400 + c);
    else if (c == 0x7F) shown = std::u32string(1, 0x2421);
    else if (is_control(c) || c == 0x2028 || c == 0x2029)
      shown = util::to_code_points(fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c)));
    // A sign is never cut in two.
    if (count + shown.size() > max_chars) break;
    out += shown;
    count += shown.size();
  }
  return util::to_utf8(out);
}

std::string truncate_chars(std::string_view text, std::size_t count) {
  std::u32string chars = util::to_code_points(text);
  if (chars.size() > count) chars.resize(count);
  return util::to_utf8(chars);
}

std::string scrub_and_clip(std::string_view text, Names names) {
  return truncate_chars(sanitize_error_text(text, names), kScrubbedChars);
}

}  // namespace account
