// SPDX-License-Identifier: MIT
#include "mcp/connect/toml_entry.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "mcp/connect/config_files.h"
#include "util/text.h"

namespace mcp::connect {
namespace {

// Compared against normalised header names, so quoting and spacing in the file's headers do not
// matter.
constexpr std::string_view kEntryTable = "mcp_servers.trako-kovi";
constexpr std::string_view kUnsupported = "formato de mcp_servers no admitido";

util::Error refuse(const std::filesystem::path& path, std::string_view reason) {
  return util::Error{util::ErrorCode::invalid_input, refusal_text(path, reason)};
}

// Strips every leading and trailing `c`, so `"a"` gives `a`.
std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The reader's message with the place it names.
std::string parse_message(const toml::parse_error& e) {
  return fmt::format("{} (línea {}, columna {})", e.description(), e.source().begin.line, e.source().begin.column);
}

// `doc` is empty exactly when `error` holds the reader's message.
struct Parsed {
  std::optional<toml::table> doc;
  std::string error;
};

// The reader's parse_error is caught here, so callers test `doc` instead of handling exceptions.
Parsed parse_toml(std::string_view text) {
  try {
    return {toml::parse(text), {}};
  } catch (const toml::parse_error& e) {
    return {std::nullopt, parse_message(e)};
  }
}

bool same_node(const toml::node& a, const toml::node& b);

// Equal sizes, together with every key of `a` being found in `b` with the same value, make the key
// sets equal.
bool same_table(const toml::table& a, const toml::table& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const toml::node* other = b.get(key.str());
    if (!other || !same_node(value, *other)) return false;
  }
  return true;
}

// Value equality whatever form (section, inline, dotted keys) a table was
// written in; NaN equals NaN, so a document always equals itself.
bool same_node(const toml::node& a, const toml::node& b) {
  // Different types never match: integer 1 and float 1.0 are unequal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: return same_table(*a.as_table(), *b.as_table());
    case toml::node_type::array: {
      const auto& x = *a.as_array();
      const auto& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_node(x[i], y[i])) return false;
      return true;
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    default: return false;
  }
}

// Null when mcp_servers is missing, is not a table, or lacks the entry.
const toml::node* entry_of(const toml::table& doc) {
  const toml::table* servers = doc.get_as<toml::table>("mcp_servers");
  return servers ? servers->get(kServerName) : nullptr;
}

// The document with the entry taken out, and an mcp_servers table left
// empty taken out too.
toml::table without_entry(toml::table doc) {
  // Dropping an mcp_servers left empty lets a file that had none compare equal to itself after an
  // upsert added mcp_servers only to hold the entry.
  if (toml::table* servers = doc.get_as<toml::table>("mcp_servers")) {
    servers->erase(kServerName);
    if (servers->empty()) doc.erase("mcp_servers");
  }
  return doc;
}

bool is_blank(std::string_view line) { return util::trim_unicode_space(line).empty(); }

bool is_comment(std::string_view line) {
  const std::string_view t = util::trim_unicode_space_start(line);
  return !t.empty() && t.front() == '#';
}

std::string_view without_ending(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The lines with their own endings; the last may have none.
std::vector<std::string_view> lines_with_endings(std::string_view text) {
  // For example, "a\nb" gives "a\n" and "b"; empty text gives no lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

// The comment lines left when each entry section is cut from its header
// down to its last line that is neither blank nor a comment; a comment
// after that belongs to what follows.
std::vector<std::string_view> kept_comments(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < lines.size();) {
    if (!is_entry_header(lines[i])) {
      if (is_comment(lines[i])) out.push_back(without_ending(lines[i]));
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < lines.size() && !(table_header_name(lines[end]) && !is_entry_header(lines[end]))) ++end;
    // Lines from the header to the last setting are dropped, comments between settings included.
    // Scanning resumes just after that setting, so a trailing `# note` before `[other]` is kept.
    std::size_t last = i;
    for (std::size_t k = i; k < end; ++k)
      if (!is_blank(lines[k]) && !is_comment(lines[k])) last = k;
    i = last + 1;
  }
  return out;
}

std::vector<std::string_view> comment_lines(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> out;
  for (auto l : lines)
    if (is_comment(l)) out.push_back(without_ending(l));
  return out;
}

}  // namespace

std::optional<std::string> table_header_name(std::string_view line) {
  const std::string_view t = util::trim_unicode_space(line);
  std::string_view name;
  if (t.starts_with("[[")) {
    name = t.substr(2);
    // Cut at the first closing bracket or brackets; without one, the rest of the line is taken.
    name = name.substr(0, name.find("]]"));
  } else if (t.starts_with("[")) {
    name = t.substr(1);
    name = name.substr(0, name.find(']'));
  } else {
    return std::nullopt;
  }
  std::string out;
  for (bool first = true;; first = false) {
    const auto dot = name.find('.');
    // Each dotted piece is trimmed of space, then of double and single quotes: `[ mcp_servers .
    // "trako-kovi" ]` names `mcp_servers.trako-kovi`.
    std::string_view piece = util::trim_unicode_space(name.substr(0, dot));
    piece = trim_char(trim_char(piece, '"'), '\'');
    if (!first) out += '.';
    out += piece;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return out;
}

bool is_entry_header(std::string_view line) {
  const auto name = table_header_name(line);
  // The character after the prefix must be '.', so `mcp_servers.trako-kovi.env` matches while
  // `mcp_servers.trako-kovi2` does not.
  return name && (*name == kEntryTable || (name->starts_with(kEntryTable) && (*name)[kEntryTable.size()] == '.'));
}

std::string toml_string(std::string_view text) {
  toml::table t;
  t.insert("command", std::string(text));
  std::ostringstream out;
  // Basic (double-quoted) strings only, with UTF-8 written as it is.
  out << toml::toml_formatter(t, toml::format_flags::allow_unicode_strings);
  // The writer gives `command = "..."` plus a line ending; both the prefix and the endings are
  // taken off.
  std::string line = out.str();
  constexpr std::string_view kPrefix = "command = ";
  if (line.starts_with(kPrefix)) line.erase(0, kPrefix.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

util::Result<EditOutcome> upsert_toml_table(const std::filesystem::path& path, std::string_view command,
                                            std::uint64_t stamp) {
  auto read = read_config(path);
  if (!read) return read.error();
  const bool existed = read->has_value();
  const std::string raw = existed ? **read : std::string();
  const bool bom = starts_with_bom(raw);
  const std::string_view body = without_leading_boms(raw);
  // CRLF as soon as one appears anywhere, else LF; the appended lines follow it.
  const std::string_view eol = body.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  // An empty body parses to an empty table, so a new file goes through the same path.
  Parsed before = parse_toml(body);
  if (!before.doc) return refuse(path, before.error);

  const std::string command_line = "command = " + toml_string(command);
  const std::string args_line = fmt::format("args = [\"{}\"]", kMcpArg);
  // The wanted table is read from the very lines that will be written, so the writer's quoting is
  // compared as written.
  Parsed wanted = parse_toml(command_line + "\n" + args_line + "\n");
  if (!wanted.doc) return util::Error{util::ErrorCode::invalid_input, wanted.error};

  EditOutcome out{path_text(path), std::nullopt, false};
  // The entry is compared with the whole two-key document parsed above.
  if (const toml::node* entry = entry_of(*before.doc); entry && same_node(*entry, *wanted.doc)) {
    out.already = true;
    return out;
  }

  // Lines without their endings; no empty line after a final line ending.
  std::vector<std::string_view> kept;
  bool dropping = false;
  for (std::string_view line : lines_with_endings(body)) {
    line = without_ending(line);
    // Entry headers and the lines under them are dropped until a header outside the entry.
    if (is_entry_header(line)) {
      dropping = true;
      continue;
    }
    if (table_header_name(line)) dropping = false;
    if (!dropping) kept.push_back(line);
  }
  std::string result;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) result += eol;
    result += kept[i];
  }
  // Trailing blank space is trimmed so exactly one blank line separates the kept text from the
  // appended section; an empty result gets none.
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' ||
                             result.back() == '\t'))
    result.pop_back();
  if (!result.empty()) result += std::string(eol) + std::string(eol);
  for (const std::string& line : {fmt::format("[{}]", kEntryTable), command_line, args_line})
    result += line + std::string(eol);

  // The line rule cannot edit an inline entry, dotted keys or an inline
  // mcp_servers: the appended section then clashes or changes other values.
  Parsed after = parse_toml(result);
  // Any difference outside the entry, or an entry unlike the wanted one, refuses the file before
  // any backup or write.
  if (!after.doc) return refuse(path, kUnsupported);
  const toml::node* entry = entry_of(*after.doc);
  if (!entry || !same_node(*entry, *wanted.doc) ||
      !same_table(without_entry(*after.doc), without_entry(*before.doc)))
    return refuse(path, kUnsupported);

  // The mark goes back on only after the check, which parsed the text without it.
  if (bom) result.insert(0, util::kUtf8Bom);
  if (existed) {
    auto backup = backup_file(path, stamp);
    if (!backup) return backup.error();
    out.backup = path_text(*backup);
  }
  if (auto w = write_atomically(path, result); !w) return w.error();
  return out;
}

RemovalEdit remove_toml_entry(std::string_view body) {
  RemovalEdit out;
  Parsed before = parse_toml(body);
  if (!before.doc) {
    out.kind = RemovalEdit::Kind::refused;
    out.reason = before.error;
    return out;
  }
  // No entry: kind stays none and the text is not looked at.
  if (!entry_of(*before.doc)) return out;

  const auto lines = lines_with_endings(body);
  std::string result;
  std::vector<std::string_view> held;  // blank and comment lines after the entry's last setting
  bool dropping = false;
  // Held lines from the first comment on: a comment after the entry's last
  // setting describes what follows it.
  auto release_held = [&] {
    bool from_comment = false;
    for (auto l : held) {
      from_comment = from_comment || is_comment(l);
      if (from_comment) result += l;
    }
    held.clear();
  };
  for (std::string_view line : lines) {
    if (is_entry_header(line)) {
      // A further entry section drops whatever was held from the one before.
      held.clear();
      dropping = true;
    } else if (table_header_name(line)) {
      if (dropping) release_held();
      dropping = false;
      result += line;
    } else if (dropping) {
      // A setting line clears the held lines, so comments between settings go with the entry, as
      // kept_comments expects.
      if (is_blank(line) || is_comment(line))
        held.push_back(line);
      else
        held.clear();
    } else {
      result += line;
    }
  }
  if (dropping) {
    release_held();
    // Blank lines the entry leaves at the end of the file go with it.
    while (result.ends_with('\n')) {
      const std::string_view r(result);
      const auto prev = r.substr(0, r.size() - 1).rfind('\n');
      const std::size_t start = prev == std::string_view::npos ? 0 : prev + 1;
      if (!is_blank(r.substr(start))) break;
      result.erase(start);
    }
  }

  // Preset, so any failed check below refuses the edit.
  out.kind = RemovalEdit::Kind::refused;
  out.reason = std::string(kUnsupported);
  Parsed after = parse_toml(result);
  // The edit must parse, leave no entry, change nothing else, and keep exactly the comment lines
  // kept_comments predicts from the original.
  if (!after.doc || entry_of(*after.doc) || !same_table(without_entry(*after.doc), without_entry(*before.doc)) ||
      comment_lines(lines_with_endings(result)) != kept_comments(lines))
    return out;
  out.kind = RemovalEdit::Kind::edited;
  out.text = std::move(result);
  out.reason.clear();
  return out;
}

}  // namespace mcp::connect
