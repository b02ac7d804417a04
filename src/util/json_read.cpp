// SPDX-License-Identifier: MIT
#include "util/json_read.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "util/atomic_file.h"
#include "util/text.h"

namespace util {
namespace {

struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

Error invalid(std::string message) { return Error{ErrorCode::invalid_input, std::move(message)}; }

// nlohmann's message reads "[json.exception.parse_error.101] parse error at
// line 1, column 2: syntax error while parsing value - ..."; keep the part
// after the position, which names what was expected.
std::string parse_detail(const char* what) {
  std::string_view w(what);
  if (auto colon = w.find(": "); colon != std::string_view::npos) w.remove_prefix(colon + 2);
  return std::string(w);
}

template <class J>
Result<J> parse(std::string_view text, const JsonReadOptions& options) {
  std::size_t skipped = 0;
  if (options.drop_bom && text.starts_with(kUtf8Bom)) {
    text.remove_prefix(kUtf8Bom.size());
    skipped = kUtf8Bom.size();
  }
  // The parser would skip a byte-order mark by itself; only the caller's
  // option may allow one.
  if (text.starts_with(kUtf8Bom)) return invalid(fmt::format("unexpected byte-order mark at byte {}", skipped));
  if (auto bad = utf8_error_offset(text)) return invalid(fmt::format("invalid UTF-8 at byte {}", *bad + skipped));

  // One frame per open container. Pointers are worked out only when the
  // caller wants to know where the duplicates are.
  struct Frame {
    bool array = false;
    std::string pointer;   // the container's own
    std::size_t next = 0;  // an array's next element index
    std::string key;       // an object's last key
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Frame> open;
  const bool record = options.duplicates != nullptr;
  const bool check_keys = record || options.reject_duplicate_keys;
  // The pointer of the value that starts now, inside the innermost container.
  auto element_pointer = [&]() -> std::string {
    if (open.empty()) return {};
    Frame& parent = open.back();
    if (!parent.array) return json_pointer_child(parent.pointer, parent.key);
    return json_pointer_child(parent.pointer, parent.next);
  };
  auto check = [&](int depth, typename J::parse_event_t event, J& parsed) {
    using E = typename J::parse_event_t;
    if ((event == E::object_start || event == E::array_start) &&
        static_cast<std::size_t>(depth) >= options.max_depth)
      throw TooDeep{};
    if (!check_keys) return true;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Frame frame;
        frame.array = event == E::array_start;
        if (record) frame.pointer = element_pointer();
        if (!open.empty() && open.back().array) ++open.back().next;
        open.push_back(std::move(frame));
        break;
      }
      case E::object_end:
      case E::array_end:
        open.pop_back();
        break;
      case E::key: {
        Frame& object = open.back();
        object.key = parsed.template get<std::string>();
        if (object.keys.insert(object.key).second) break;
        if (!record) throw DuplicateKey{object.key};
        options.duplicates->add(json_pointer_child(object.pointer, object.key));
        break;
      }
      case E::value:
        if (!open.empty() && open.back().array) ++open.back().next;
        break;
    }
    return true;
  };
  // The parser takes a NUL byte for the end of the input and would accept
  // `{"id":1}` NUL `junk` as the object alone. A raw NUL is never valid JSON
  // (inside a string it must be escaped), so the text is parsed up to the
  // first one, which is then the error unless the parser stopped earlier.
  const std::size_t nul = text.find('\0');
  const std::string_view head = text.substr(0, nul);
  const auto nul_error = [&] { return invalid(fmt::format("JSON syntax error at byte {}: NUL byte", nul + skipped)); };
  try {
    J value = J::parse(head.begin(), head.end(), check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (nul != std::string_view::npos) return nul_error();
    return value;
  } catch (const typename J::parse_error& e) {
    // `byte` counts from 1 and points just past the offending character.
    const std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
    if (nul != std::string_view::npos && at >= nul) return nul_error();
    return invalid(fmt::format("JSON syntax error at byte {}: {}", at + skipped, parse_detail(e.what())));
  } catch (const DuplicateKey& d) {
    return invalid(fmt::format("duplicate field `{}`", d.key));
  } catch (const TooDeep&) {
    return invalid(fmt::format("JSON nested deeper than {} levels", options.max_depth));
  } catch (const std::exception& e) {
    return invalid(fmt::format("JSON error: {}", e.what()));
  }
}

const char* expected_text(FieldType type) {
  switch (type) {
    case FieldType::text: return "a string";
    case FieldType::optional_text: return "a string or null";
    case FieldType::optional_u32: return "a non-negative 32-bit integer or null";
  }
  return "";
}

}  // namespace

std::string json_pointer_child(std::string_view parent, std::string_view key) {
  std::string out(parent);
  out.push_back('/');
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

std::string json_pointer_child(std::string_view parent, std::size_t index) {
  return fmt::format("{}/{}", parent, index);
}

Result<OrderedJson> read_json(std::string_view text, const JsonReadOptions& options) {
  return parse<OrderedJson>(text, options);
}

Result<Json> read_json_sorted(std::string_view text, const JsonReadOptions& options) {
  return parse<Json>(text, options);
}

Result<OrderedJson> read_json_file(const std::filesystem::path& path, const JsonReadOptions& options,
                                   std::size_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  if (!bytes) return bytes.error();
  return read_json(*bytes, options);
}

template <class J>
Result<RecordValues> read_record(const J& value, std::string_view name, std::span<const Field> fields,
                                 const DuplicateKeys* duplicates, std::string_view at) {
  RecordValues out(fields.size());
  // Checks one member's value against its field; null and absence are the same.
  auto take = [&](std::size_t i, const J* v) -> Result<void> {
    const Field& f = fields[i];
    if (v == nullptr || v->is_null()) {
      if (f.type == FieldType::text)
        return invalid(v ? fmt::format("invalid type for `{}`: null, expected a string", f.key)
                         : fmt::format("missing field `{}`", f.key));
      return {};
    }
    if (f.type == FieldType::optional_u32) {
      if (v->is_number_unsigned() && v->template get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        out.numbers_[i] = static_cast<std::uint32_t>(v->template get<std::uint64_t>());
        return {};
      }
      if (v->is_number_integer() && !v->is_number_unsigned() && v->template get<std::int64_t>() == 0) {
        out.numbers_[i] = 0;  // "-0"
        return {};
      }
    } else if (v->is_string()) {
      out.texts_[i] = v->template get<std::string>();
      return {};
    }
    const std::string got = v->is_primitive() ? fmt::format("{} `{}`", v->type_name(), v->dump()) : v->type_name();
    return invalid(fmt::format("invalid type for `{}`: {}, expected {}", f.key, got, expected_text(f.type)));
  };

  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Only a member read here is refused when repeated; others are skipped.
      if (duplicates && duplicates->contains(json_pointer_child(at, fields[i].key)))
        return invalid(fmt::format("duplicate field `{}`", fields[i].key));
      auto it = value.find(std::string(fields[i].key));
      auto r = take(i, it == value.end() ? nullptr : &*it);
      if (!r) return r.error();
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() != fields.size())
      return invalid(fmt::format("invalid length {}, expected {} with {} elements", value.size(), name, fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto r = take(i, &value[i]);
      if (!r) return r.error();
    }
    return out;
  }
  return invalid(fmt::format("invalid type: {}, expected {}", value.type_name(), name));
}

template Result<RecordValues> read_record<Json>(const Json&, std::string_view, std::span<const Field>,
                                               const DuplicateKeys*, std::string_view);
template Result<RecordValues> read_record<OrderedJson>(const OrderedJson&, std::string_view, std::span<const Field>,
                                                      const DuplicateKeys*, std::string_view);

}  // namespace util
