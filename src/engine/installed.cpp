// SPDX-License-Identifier: MIT
#include "engine/installed.h"

#include <initializer_list>
#include <system_error>

#include "engine/package.h"
#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/json_read.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

using util::is_file;


using util::OrderedJson;

// Larger files are not an installer's record.
constexpr std::size_t kMaxInstalledBytes = 4u << 20;

// The member `key` of an object (none when absent), or value `index` of an array.
const OrderedJson* member(const OrderedJson& v, std::string_view key, std::size_t index) {
  // Arrays reach this point only after is_record has confirmed they hold exactly as many values as
  // the caller expects, so `index` is always in range.
  if (v.is_array()) return &v[index];
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

// Any object qualifies, whatever members it has; an array qualifies only with exactly `fields`
// values, so [sha, size] is refused where three are needed.
bool is_record(const OrderedJson& v, std::size_t fields) {
  return v.is_object() || (v.is_array() && v.size() == fields);
}

// Whether one of `keys` occurs twice in the object at `at`. Members that are
// skipped may repeat: they are skipped with whatever they hold.
bool repeats_a_member(const OrderedJson& v, const util::DuplicateKeys& duplicates, std::string_view at,
                      std::initializer_list<std::string_view> keys) {
  // The array form has no keys, so a repeat can only happen in an object.
  if (!v.is_object()) return false;
  for (std::string_view key : keys)
    if (duplicates.contains(util::json_pointer_child(at, key))) return true;
  return false;
}

std::optional<InstalledFile> read_file_entry(const OrderedJson& v, const util::DuplicateKeys& duplicates,
                                             std::string_view at) {
  // Duplicates are keyed by JSON pointer; `at` is this entry's pointer, for example /files/a.tar.
  if (!is_record(v, 3) || repeats_a_member(v, duplicates, at, {"sha256", "size", "kind"})) return std::nullopt;
  const OrderedJson* sha = member(v, "sha256", 0);
  const OrderedJson* size = member(v, "size", 1);
  const OrderedJson* kind = member(v, "kind", 2);
  if (!sha || !sha->is_string() || !kind || !kind->is_string() || !size) return std::nullopt;
  // A value stored as unsigned passes, and so does a signed integer that is zero; -3, 2.0 and "5"
  // are refused, so the get<std::uint64_t> below never narrows a negative number.
  if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() == 0))
    return std::nullopt;
  return InstalledFile{sha->get<std::string>(), size->get<std::uint64_t>(), kind->get<std::string>()};
}

}  // namespace

std::optional<Installed> parse_installed(std::string_view text) {
  util::DuplicateKeys duplicates;
  auto doc = util::read_json(text, {.duplicates = &duplicates});
  // Only the top level's own members count as repeats here; a doubled unknown member at the root
  // is still accepted.
  if (!doc || !is_record(*doc, 2) || repeats_a_member(*doc, duplicates, "", {"variant", "files"})) return std::nullopt;
  Installed out;
  // A null variant reads the same as an absent one, which matches what serialize_installed writes
  // for none.
  if (const OrderedJson* variant = member(*doc, "variant", 0); variant && !variant->is_null()) {
    if (!variant->is_string()) return std::nullopt;
    out.variant = variant->get<std::string>();
  }
  const OrderedJson* files = member(*doc, "files", 1);
  if (!files || !files->is_object()) return std::nullopt;
  // The pointer must match the one the reader recorded duplicates under: /1 for the array form,
  // /files for the object form.
  const std::string files_at = doc->is_array() ? util::json_pointer_child("", std::size_t{1}) : "/files";
  for (const auto& [name, value] : files->items()) {
    const std::string at = util::json_pointer_child(files_at, name);
    // Every name of `files` is read: a name twice leaves which entry holds in doubt.
    if (duplicates.contains(at)) return std::nullopt;
    auto entry = read_file_entry(value, duplicates, at);
    if (!entry) return std::nullopt;
    out.files.emplace(name, std::move(*entry));
  }
  return out;
}

std::optional<Installed> load_installed(const fs::path& engine_home) {
  // A missing file, or one over the 4 MiB cap, yields none here before any parsing.
  auto text = util::read_file(engine_home / kInstalledFileName, kMaxInstalledBytes);
  if (!text) return std::nullopt;
  return parse_installed(*text);
}

std::string serialize_installed(const Installed& installed) {
  OrderedJson files = OrderedJson::object();
  for (const auto& [name, file] : installed.files)  // std::map: names in byte order
    files[name] = OrderedJson{{"sha256", file.sha256}, {"size", file.size}, {"kind", file.kind}};
  // A variant of none is written as null rather than left out, so the object form always carries
  // both members.
  OrderedJson doc{{"variant", installed.variant ? OrderedJson(*installed.variant) : OrderedJson(nullptr)},
                  {"files", std::move(files)}};
  // Invalid UTF-8 in a name or value is replaced instead of throwing, so serializing cannot fail.
  return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

util::Result<void> write_installed(const Installed& installed, const fs::path& engine_home) {
  std::error_code ec;
  // No error is reported when the directory already exists.
  fs::create_directories(engine_home, ec);
  if (ec) return util::Error{util::ErrorCode::io, ec.message(), ec.value()};
  return write_file_atomic(engine_home / kInstalledFileName, serialize_installed(installed));
}

std::optional<fs::path> engine_python(const fs::path& engine_home) {
  const fs::path bin = engine_home / "engine" / "bin";
  // python3 is tried first, so python is used only when python3 is not a file.
  for (const char* name : {"python3", "python"})
    if (is_file(bin / name)) return bin / name;
  return std::nullopt;
}

bool engine_installed(const fs::path& engine_home) {
  auto installed = load_installed(engine_home);
  if (!installed) return false;
  bool has_engine = false;
  // A single file of kind engine is enough; the model files do not count.
  for (const auto& [name, file] : installed->files) has_engine = has_engine || file.kind == "engine";
  return has_engine && engine_python(engine_home).has_value();
}

}  // namespace engine
