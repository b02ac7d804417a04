// SPDX-License-Identifier: MIT
// The one strict JSON reader of the application. nlohmann-json on its own
// takes the last of two equal keys, skips a byte-order mark without being
// asked and reports no offset in its no-exception mode; this reader refuses
// duplicate keys, takes a byte-order mark only where the caller allows one,
// keeps the byte offset of a syntax error, and returns a result. Record
// readers on top check the members' names, types and the array form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace util {

using Json = nlohmann::json;                // members sorted by key, in byte order
using OrderedJson = nlohmann::ordered_json;  // members in the order read or built

struct JsonReadOptions {
  bool drop_bom = false;               // drop one leading U+FEFF; a second one is an error
  bool reject_duplicate_keys = true;   // a key twice in one object is an error
  std::size_t max_depth = 512;         // deeper nesting is an error (writers recurse)
};

// Parses one JSON value filling the whole text (white space around it
// allowed). Errors have the code invalid_input and a message naming the byte
// offset in `text` for syntax and encoding errors, or the duplicate key.
Result<OrderedJson> read_json(std::string_view text, const JsonReadOptions& options = {});
Result<Json> read_json_sorted(std::string_view text, const JsonReadOptions& options = {});

// A file's JSON: not_found or io when it cannot be read, invalid_input when
// it is larger than max_bytes or is not JSON.
inline constexpr std::size_t kDefaultMaxJsonFile = 4u << 20;
Result<OrderedJson> read_json_file(const std::filesystem::path& path, const JsonReadOptions& options = {},
                                   std::size_t max_bytes = kDefaultMaxJsonFile);

// Records read as an object (members matched by exact key, other keys
// ignored, a missing required member an error) or as an array holding
// exactly one value per field, in field order.
enum class FieldType {
  text,           // a string; required
  optional_text,  // a string, null or missing
  optional_u32,   // a non-negative integer that fits 32 bits, null or missing
};

struct Field {
  std::string_view key;
  FieldType type;
};

class RecordValues {
 public:
  explicit RecordValues(std::size_t n) : texts_(n), numbers_(n) {}
  const std::optional<std::string>& text(std::size_t i) const { return texts_.at(i); }
  std::optional<std::uint32_t> u32(std::size_t i) const { return numbers_.at(i); }

 private:
  template <class J>
  friend Result<RecordValues> read_record(const J&, std::string_view, std::span<const Field>);
  std::vector<std::optional<std::string>> texts_;
  std::vector<std::optional<std::uint32_t>> numbers_;
};

// `name` is the record's name in messages ("struct InstallConfig").
template <class J>
Result<RecordValues> read_record(const J& value, std::string_view name, std::span<const Field> fields);

}  // namespace util
