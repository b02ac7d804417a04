// SPDX-License-Identifier: MIT
#include "mcp/connect/json_entry.h"

#include <fmt/format.h>

#include "mcp/connect/config_files.h"
#include "util/json_read.h"
#include "util/text.h"

namespace mcp::connect {
namespace {

using util::Json;

// Wraps the refusal sentence as an invalid_input error; every caller returns it before any backup
// or write, so the file stays as it was.
util::Error refuse(const std::filesystem::path& path, std::string_view reason) {
  return util::Error{util::ErrorCode::invalid_input, refusal_text(path, reason)};
}

// Finds the first number that the document model cannot hold as written:
// an integer literal beyond 64 bits, which the parser turns into a double
// and a rewrite would print differently. Other values read back the same.
class LossyNumberFinder final : public nlohmann::json_sax<Json> {
 public:
  // The literal exactly as it was written, for the first lossy number only: the `!lossy` check
  // below keeps later ones from replacing it.
  std::optional<std::string> lossy;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  // `raw` is the literal's own text. A float literal with no '.', 'e' or 'E' is an integer the
  // parser could not hold in 64 bits. For example, "18446744073709551616" is reported here and
  // kept, while "1.5" is skipped.
  bool number_float(number_float_t, const string_t& raw) override {
    if (raw.find_first_of(".eE") == string_t::npos && !lossy) lossy = raw;
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Stops at the first syntax error; the strict read has already accepted the body, so the result
  // of sax_parse is not looked at.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_json_space(t[i])) ++i;
  return i;
}

// Just past the string that starts at `i`, or npos.
std::size_t string_end(std::string_view t, std::size_t i) {
  // Starts on the opening quote. A backslash skips the character after it, so `\"` does not end
  // the string; npos when the text ends before a closing quote.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Just past the value that starts at `i`, or npos.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Counts '{' and '[' against '}' and ']' without pairing their kinds. Strings are skipped
    // whole, so a bracket inside a string does not count. For example, `[1,{"}":2}]` reaches depth
    // 0 only at its last ']'.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // A bare value (number, true, false, null) ends at a separator or JSON white space; nothing
  // before one means no value there, answered as npos.
  const std::size_t start = i;
  while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}' && !is_json_space(t[i])) ++i;
  return i == start ? std::string_view::npos : i;
}

// Taken by value, so the caller's document stays whole. This is the document the removal must
// parse to, and it is only built after mcpServers is known to be an object holding the key.
Json without_entry(Json doc) {
  doc["mcpServers"].erase(std::string(kServerName));
  return doc;
}

}  // namespace

util::Result<EditOutcome> upsert_json_entry(const std::filesystem::path& path, std::string_view command,
                                            std::uint64_t stamp) {
  auto read = read_config(path);
  if (!read) return read.error();
  // A missing file is edited as an empty document; `existed` alone decides whether a backup is
  // made.
  const bool existed = read->has_value();
  const std::string raw = existed ? **read : std::string();
  const bool bom = starts_with_bom(raw);

  // With the marks and surrounding Unicode space gone, an all-blank file counts as empty and
  // becomes `{}`.
  const std::string_view body = util::trim_unicode_space(without_leading_boms(raw));
  Json doc = Json::object();
  if (!body.empty()) {
    // The strict reader refuses a key given twice: written again, one of
    // the two values would be lost.
    auto parsed = util::read_json_sorted(body);
    if (!parsed) return refuse(path, parsed.error().message);
    // Written again whole, the file must say what it said before; a number
    // the model would change is refused rather than silently altered.
    LossyNumberFinder finder;
    (void)Json::sax_parse(body, &finder);
    if (finder.lossy) return refuse(path, fmt::format("número que no cabe en 64 bits: {}", *finder.lossy));
    doc = std::move(*parsed);
  }
  // An empty body reaches here as the object made above, so it passes.
  if (!doc.is_object()) return refuse(path, "no es un objeto JSON");
  if (!doc.contains("mcpServers")) doc["mcpServers"] = Json::object();
  Json& servers = doc["mcpServers"];
  if (!servers.is_object()) return refuse(path, "mcpServers no es un objeto");

  const Json wanted = {{"command", std::string(command)}, {"args", Json::array({std::string(kMcpArg)})}};
  EditOutcome out{path_text(path), std::nullopt, false};
  // When the entry is already equal to the wanted one, nothing is backed up or written, and the
  // outcome reports `already`.
  if (auto it = servers.find(std::string(kServerName)); it != servers.end() && *it == wanted) {
    out.already = true;
    return out;
  }
  // Replaces whatever value the key held, such as an older command.
  servers[std::string(kServerName)] = wanted;

  // The backup comes before the write, and a failed backup ends the call with the file untouched.
  if (existed) {
    auto backup = backup_file(path, stamp);
    if (!backup) return backup.error();
    out.backup = path_text(*backup);
  }
  std::string bytes = bom ? std::string(util::kUtf8Bom) : std::string();
  // Indented by two spaces, with non-ASCII text written as UTF-8 and not as escapes; the final
  // newline is added below.
  bytes += doc.dump(2, ' ', false, Json::error_handler_t::replace);
  bytes += '\n';
  if (auto w = write_atomically(path, bytes); !w) return w.error();
  return out;
}

std::optional<JsonObjectScan> scan_json_object(std::string_view t, std::size_t at) {
  if (at >= t.size() || t[at] != '{') return std::nullopt;
  // `close` is filled in when the closing brace is reached; every other way out answers none.
  JsonObjectScan scan{at, 0, {}};
  std::size_t i = skip_space(t, at + 1);
  if (i < t.size() && t[i] == '}') {
    scan.close = i;
    return scan;
  }
  while (i < t.size()) {
    if (t[i] != '"') return std::nullopt;
    JsonMember m;
    m.key_start = i;
    const std::size_t key_end = string_end(t, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    // The raw text between the quotes, with escapes kept as written. A key spelled with an escape
    // therefore never matches kServerName, and the removal is then refused.
    m.key = std::string(t.substr(i + 1, key_end - i - 2));
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    m.value_start = skip_space(t, i + 1);
    m.value_end = value_end(t, m.value_start);
    if (m.value_end == std::string_view::npos) return std::nullopt;
    scan.members.push_back(std::move(m));
    i = skip_space(t, scan.members.back().value_end);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '}') {
      scan.close = i;
      return scan;
    }
    // Anything but ',' or '}' after a value, and a trailing comma (whose '}' fails the quote test
    // above), make the text not object-shaped.
    if (t[i] != ',') return std::nullopt;
    i = skip_space(t, i + 1);
  }
  return std::nullopt;
}

RemovalEdit remove_json_entry(std::string_view text) {
  RemovalEdit out;
  // Blank text has no entry: kind stays none.
  if (util::trim_unicode_space(text).empty()) return out;
  util::JsonReadOptions lenient;
  // The assistant's own reader takes the last of two equal keys; so does the
  // text edit below, which looks at the last mcpServers.
  lenient.reject_duplicate_keys = false;
  auto parsed = util::read_json_sorted(text, lenient);
  if (!parsed) {
    out.kind = RemovalEdit::Kind::refused;
    out.reason = parsed.error().message;
    return out;
  }
  const Json& doc = *parsed;
  if (!doc.is_object()) return out;
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object() || !servers->contains(std::string(kServerName))) return out;
  const Json expected = without_entry(doc);

  // Preset so that each early return below is a refusal with this reason.
  out.kind = RemovalEdit::Kind::refused;
  out.reason = "formato de mcpServers no admitido";
  const auto root = scan_json_object(text, skip_space(text, 0));
  if (!root) return out;
  const JsonMember* servers_member = nullptr;
  // Not stopped at the first match: the last mcpServers wins, as in the lenient read.
  for (const auto& m : root->members)
    if (m.key == "mcpServers") servers_member = &m;
  if (!servers_member) return out;
  const auto inner = scan_json_object(text, servers_member->value_start);
  if (!inner) return out;
  std::size_t index = inner->members.size();
  // The first matching member is cut. With the key given twice, the lenient read keeps the last
  // one, so the check below fails and the edit is refused.
  for (std::size_t k = 0; k < inner->members.size(); ++k)
    if (inner->members[k].key == kServerName) {
      index = k;
      break;
    }
  if (index == inner->members.size()) return out;

  const auto& members = inner->members;
  std::size_t cut_from = 0, cut_to = 0;
  // Three cuts. A lone member: `{ "trako-kovi": {} }` becomes `{}`. The first of several: from its
  // key to the next key, taking its comma. Any later one: from the previous value's end to its
  // own, taking the comma before it, so `{"a": 1, "trako-kovi": 2}` becomes `{"a": 1}`.
  if (members.size() == 1) {
    cut_from = inner->open + 1;
    cut_to = inner->close;
  } else if (index == 0) {
    cut_from = members[0].key_start;
    cut_to = members[1].key_start;
  } else {
    cut_from = members[index - 1].value_end;
    cut_to = members[index].value_end;
  }
  std::string edited = std::string(text.substr(0, cut_from)) + std::string(text.substr(cut_to));
  // Parsing the edit again and comparing it with the expected document turns any misreading by the
  // scanner into a refusal instead of a damaged file.
  auto check = util::read_json_sorted(edited, lenient);
  if (!check || *check != expected) return out;
  out.kind = RemovalEdit::Kind::edited;
  out.text = std::move(edited);
  out.reason.clear();
  return out;
}

}  // namespace mcp::connect
