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

  std::vector<std::set<std::string>> keys;  // one set per open object
  auto check = [&](int depth, typename J::parse_event_t event, J& parsed) {
    using E = typename J::parse_event_t;
    if ((event == E::object_start || event == E::array_start) &&
        static_cast<std::size_t>(depth) >= options.max_depth)
      throw TooDeep{};
    if (!options.reject_duplicate_keys) return true;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      keys.pop_back();
    } else if (event == E::key) {
      auto key = parsed.template get<std::string>();
      if (!keys.back().insert(key).second) throw DuplicateKey{std::move(key)};
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const typename J::parse_error& e) {
    // `byte` counts from 1 and points just past the offending character.
    const std::size_t at = (e.byte > 0 ? e.byte - 1 : 0) + skipped;
    return invalid(fmt::format("JSON syntax error at byte {}: {}", at, parse_detail(e.what())));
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
Result<RecordValues> read_record(const J& value, std::string_view name, std::span<const Field> fields) {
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

template Result<RecordValues> read_record<Json>(const Json&, std::string_view, std::span<const Field>);
template Result<RecordValues> read_record<OrderedJson>(const OrderedJson&, std::string_view, std::span<const Field>);

}  // namespace util
