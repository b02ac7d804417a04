// SPDX-License-Identifier: MIT
// The one strict JSON reader of the application. nlohmann-json on its own
// takes the last of two equal keys, skips a byte-order mark without being
// asked, ends the input at a NUL byte (ignoring whatever follows it) and
// reports no offset in its no-exception mode; this reader refuses duplicate
// keys (or notes where they are, for record readers that refuse only the
// members they read), takes a byte-order mark only where the caller allows
// one, refuses a NUL byte anywhere, keeps the byte offset of a syntax error,
// and returns a result.
// Record readers on top check the members' names, types and the array form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace util {

using Json = nlohmann::json;                // members sorted by key, in byte order
using OrderedJson = nlohmann::ordered_json;  // members in the order read or built

// JSON Pointers (RFC 6901: "/settings/errorReports", "/recent_jobs/0/kind")
// of the keys that occur more than once in their object.
class DuplicateKeys {
 public:
  void add(std::string pointer) { pointers_.insert(std::move(pointer)); }
  bool contains(std::string_view pointer) const { return pointers_.find(pointer) != pointers_.end(); }
  bool empty() const { return pointers_.empty(); }

 private:
  std::set<std::string, std::less<>> pointers_;
};

// The pointer of a member or an element inside the value at `parent`.
std::string json_pointer_child(std::string_view parent, std::string_view key);
std::string json_pointer_child(std::string_view parent, std::size_t index);

struct JsonReadOptions {
  bool drop_bom = false;               // drop one leading U+FEFF; a second one is an error
  bool reject_duplicate_keys = true;   // a key twice in one object is an error
  std::size_t max_depth = 512;         // deeper nesting is an error (writers recurse)
  // When set, a key twice in one object is no error here: its pointer is
  // added (the last value is kept), and the record reader refuses it only
  // for a member it reads. Files whose readers skip unknown members must not
  // be voided by a repeat inside what they skip.
  DuplicateKeys* duplicates = nullptr;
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
// ignored, a missing required member an error, a matched key that the
// reader noted in `duplicates` an error) or as an array holding exactly one
// value per field, in field order.
enum class FieldType {
  text,           // a string; required
  optional_text,  // a string, null or missing
  optional_u32,   // a non-negative integer that fits 32 bits, null or missing
};

struct Field {
  std::string_view key;
  FieldType type;
};

class RecordValues;

// `name` is the record's name in messages ("struct InstallConfig"); `at` is
// the record's pointer in the document that `duplicates` describes.
template <class J>
Result<RecordValues> read_record(const J& value, std::string_view name, std::span<const Field> fields,
                                 const DuplicateKeys* duplicates = nullptr, std::string_view at = {});

class RecordValues {
 public:
  explicit RecordValues(std::size_t n) : texts_(n), numbers_(n) {}
  const std::optional<std::string>& text(std::size_t i) const { return texts_.at(i); }
  std::optional<std::uint32_t> u32(std::size_t i) const { return numbers_.at(i); }

 private:
  template <class J>
  friend Result<RecordValues> read_record(const J&, std::string_view, std::span<const Field>, const DuplicateKeys*,
                                          std::string_view);
  std::vector<std::optional<std::string>> texts_;
  std::vector<std::optional<std::uint32_t>> numbers_;
};

}  // namespace util
