// SPDX-License-Identifier: MIT
#include "account/account_file.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>
#include <string_view>

namespace account {
namespace {

using util::OrderedJson;

// Every parse failure in this file is reported as invalid_input carrying only the message, so
// Account::load treats each one the same way: the file is damaged.
util::Error invalid(std::string message) { return util::Error{util::ErrorCode::invalid_input, std::move(message)}; }

// The message names the member, the JSON type actually found and the expected shape. For example,
// a number under "email" gives "invalid type for `email`: number, expected a string or null".
util::Error wrong_type(std::string_view key, const OrderedJson& v, std::string_view expected) {
  return invalid(fmt::format("invalid type for `{}`: {}, expected {}", key, v.type_name(), expected));
}

// Where a record sits in its document, and the repeated keys found there.
struct Where {
  // Null when the document was read without noting repeated keys; the duplicate check in
  // Members::of is then skipped.
  const util::DuplicateKeys* duplicates = nullptr;
  // JSON pointer of the record within the document: empty for the file's root, and extended per
  // member or array element by json_pointer_child.
  std::string pointer;
};

// The members of a record given as an object (matched by key, others
// ignored) or as an array of at most one value per member, in order.
class Members {
 public:
  // `where` places the record in a document read with its duplicates noted.
  static util::Result<Members> of(const OrderedJson& v, std::span<const std::string_view> keys,
                                  std::string_view name, const Where& where) {
    // Object form: only the keys this record reads are checked for repeats. Other members, such as
    // those a newer version wrote, are neither read nor checked.
    if (v.is_object()) {
      // A repeated member is an error only when it is one of ours; repeats
      // among the members skipped here are skipped with them.
      if (where.duplicates)
        for (std::string_view key : keys)
          if (where.duplicates->contains(util::json_pointer_child(where.pointer, key)))
            return invalid(fmt::format("duplicate field `{}`", key));
      return Members(v, keys, false, where);
    }
    // Array form is positional: element i is the member keys[i]. Fewer elements are allowed and
    // the missing ones read as absent. For example, ["intro", 5] as a Stage gives name "intro" and
    // ms 5.
    if (v.is_array()) {
      // More elements than keys fails. Three elements for a Stage give "invalid length 3, expected
      // struct Stage with 2 elements".
      if (v.size() > keys.size())
        return invalid(fmt::format("invalid length {}, expected {} with {} elements", v.size(), name, keys.size()));
      return Members(v, keys, true, where);
    }
    // Strings, numbers, booleans and null are all rejected as records.
    return invalid(fmt::format("invalid type: {}, expected {}", v.type_name(), name));
  }

  // Null when the member is missing.
  const OrderedJson* get(std::size_t i) const {
    // Array form looks member i up by position, object form by its key name; both return null when
    // it is absent.
    if (array_) return i < value_->size() ? &(*value_)[i] : nullptr;
    auto it = value_->find(std::string(keys_[i]));
    return it == value_->end() ? nullptr : &*it;
  }
  std::string_view key(std::size_t i) const { return keys_[i]; }
  // Where member i sits, for the records nested in it.
  Where at(std::size_t i) const {
    // The child pointer follows the form actually read, index or key, so it names the same place
    // the JSON reader used when it recorded repeated keys.
    return {where_.duplicates, array_ ? util::json_pointer_child(where_.pointer, i)
                                      : util::json_pointer_child(where_.pointer, keys_[i])};
  }

  // A missing member reads as the empty string, but null is a type error here, unlike
  // optional_text.
  util::Result<std::string> text(std::size_t i) const {
    const OrderedJson* v = get(i);
    if (!v) return std::string();
    if (!v->is_string()) return wrong_type(key(i), *v, "a string");
    return v->get<std::string>();
  }
  // Missing and null both read as no value; only a string gives one.
  util::Result<std::optional<std::string>> optional_text(std::size_t i) const {
    const OrderedJson* v = get(i);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return wrong_type(key(i), *v, "a string or null");
    return std::optional<std::string>(v->get<std::string>());
  }
  // Only a missing member takes `fallback`; an explicit null is a type error.
  util::Result<bool> boolean(std::size_t i, bool fallback) const {
    const OrderedJson* v = get(i);
    if (!v) return fallback;
    if (!v->is_boolean()) return wrong_type(key(i), *v, "a boolean");
    return v->get<bool>();
  }
  // A missing member reads as 0.
  util::Result<std::uint64_t> u64(std::size_t i) const {
    const OrderedJson* v = get(i);
    if (!v) return std::uint64_t{0};
    return whole_number(key(i), *v, std::numeric_limits<std::uint64_t>::max());
  }
  // The cast cannot lose digits, because whole_number has already refused anything above the
  // uint32 maximum.
  util::Result<std::optional<std::uint32_t>> optional_u32(std::size_t i) const {
    const OrderedJson* v = get(i);
    if (!v || v->is_null()) return std::optional<std::uint32_t>();
    auto n = whole_number(key(i), *v, std::numeric_limits<std::uint32_t>::max());
    if (!n) return n.error();
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
  }

 private:
  Members(const OrderedJson& v, std::span<const std::string_view> keys, bool array, Where where)
      : value_(&v), keys_(keys), array_(array), where_(std::move(where)) {}

  // Accepts unsigned integers up to `max`, and a signed integer only when it is 0. Negative
  // numbers, fractions such as 1.5 and numbers above `max` fail. With max 4294967295, a value of
  // 4294967296 fails with "expected an integer from 0 to 4294967295".
  static util::Result<std::uint64_t> whole_number(std::string_view key, const OrderedJson& v, std::uint64_t max) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0) return std::uint64_t{0};
    return wrong_type(key, v, fmt::format("an integer from 0 to {}", max));
  }

  const OrderedJson* value_;
  std::span<const std::string_view> keys_;
  bool array_;
  Where where_;
};

// The place of element i of an array at `where`.
Where element(const Where& where, std::size_t i) {
  return {where.duplicates, util::json_pointer_child(where.pointer, i)};
}

// Assigns the value of a member read, or hands its error on.
#define TK_TAKE(target, expr)             \
  do {                                    \
    auto tk_r = (expr);                   \
    if (!tk_r) return tk_r.error();       \
    target = std::move(*tk_r);            \
  } while (0)

// The index of each key here is the index account_file_from_json passes to Members, and in array
// form it is also the element position, so reordering this list changes how files are read.
constexpr std::array<std::string_view, 9> kFileKeys = {"device_fingerprint", "analytics_id", "email",
                                                       "dj_name",            "last_state",   "settings",
                                                       "recent_errors",      "recent_jobs",  "telemetry_seq"};
// The state and settings records use camelCase keys, while the file and job records use
// snake_case.
constexpr std::array<std::string_view, 3> kStateKeys = {"signedIn", "email", "djName"};
constexpr std::array<std::string_view, 2> kSettingsKeys = {"errorReports", "helpImprove"};
constexpr std::array<std::string_view, 12> kJobKeys = {"code",  "at",          "kind",  "mode",
                                                       "stems", "tracks",      "device", "duration_ms",
                                                       "stages", "ok",         "error_code", "error_detail"};
constexpr std::array<std::string_view, 2> kStageKeys = {"name", "ms"};

// A stage with no name reads as the empty string, and one with no ms as 0.
util::Result<Stage> stage_from_json(const OrderedJson& value, const Where& where) {
  auto m = Members::of(value, kStageKeys, "struct Stage", where);
  if (!m) return m.error();
  Stage s;
  TK_TAKE(s.name, m->text(0));
  TK_TAKE(s.ms, m->u64(1));
  return s;
}

}  // namespace

// Unlike the other records, the state is accepted only as an object; an array is refused before
// Members sees it.
util::Result<AccountState> account_state_from_json(const OrderedJson& value, const util::DuplicateKeys* duplicates,
                                                   std::string_view at) {
  if (!value.is_object()) return invalid(fmt::format("invalid type: {}, expected struct AccountState", value.type_name()));
  auto m = Members::of(value, kStateKeys, "struct AccountState", Where{duplicates, std::string(at)});
  if (!m) return m.error();
  AccountState s;
  TK_TAKE(s.signed_in, m->boolean(0, false));
  TK_TAKE(s.email, m->optional_text(1));
  TK_TAKE(s.dj_name, m->optional_text(2));
  return s;
}

// Missing members take error_reports true and help_improve false.
util::Result<Settings> settings_from_json(const OrderedJson& value, const util::DuplicateKeys* duplicates,
                                          std::string_view at) {
  auto m = Members::of(value, kSettingsKeys, "struct Settings", Where{duplicates, std::string(at)});
  if (!m) return m.error();
  Settings s;
  TK_TAKE(s.error_reports, m->boolean(0, true));
  TK_TAKE(s.help_improve, m->boolean(1, false));
  return s;
}

// Missing members take the readers' defaults: empty kind, at and duration 0, ok false, and no
// value for the optional texts and numbers.
util::Result<RecentJob> recent_job_from_json(const OrderedJson& value, const util::DuplicateKeys* duplicates,
                                             std::string_view at) {
  auto m = Members::of(value, kJobKeys, "struct RecentJob", Where{duplicates, std::string(at)});
  if (!m) return m.error();
  RecentJob j;
  TK_TAKE(j.code, m->optional_text(0));
  TK_TAKE(j.at, m->u64(1));
  TK_TAKE(j.kind, m->text(2));
  TK_TAKE(j.mode, m->optional_text(3));
  TK_TAKE(j.stems, m->optional_u32(4));
  TK_TAKE(j.tracks, m->optional_u32(5));
  TK_TAKE(j.device, m->optional_text(6));
  TK_TAKE(j.duration_ms, m->u64(7));
  // A missing stages member leaves the list empty. Each stage is placed at the stages pointer plus
  // its index, so a repeated key inside one stage fails the whole file.
  if (const OrderedJson* stages = m->get(8)) {
    if (!stages->is_array()) return wrong_type("stages", *stages, "a sequence");
    for (std::size_t i = 0; i < stages->size(); ++i) {
      auto stage = stage_from_json((*stages)[i], element(m->at(8), i));
      if (!stage) return stage.error();
      j.stages.push_back(std::move(*stage));
    }
  }
  TK_TAKE(j.ok, m->boolean(9, false));
  TK_TAKE(j.error_code, m->optional_text(10));
  TK_TAKE(j.error_detail, m->optional_text(11));
  return j;
}

// The root pointer is empty; every nested pointer is built from it.
util::Result<AccountFile> account_file_from_json(const OrderedJson& value, const util::DuplicateKeys* duplicates) {
  auto m = Members::of(value, kFileKeys, "struct AccountFile", Where{duplicates, ""});
  if (!m) return m.error();
  AccountFile f;
  TK_TAKE(f.device_fingerprint, m->text(0));
  TK_TAKE(f.analytics_id, m->text(1));
  TK_TAKE(f.email, m->optional_text(2));
  TK_TAKE(f.dj_name, m->optional_text(3));
  // A null or missing last_state leaves it empty rather than being parsed.
  if (const OrderedJson* v = m->get(4); v && !v->is_null())
    TK_TAKE(f.last_state, account_state_from_json(*v, duplicates, m->at(4).pointer));
  // A missing settings member keeps the defaults AccountFile is constructed with.
  if (const OrderedJson* v = m->get(5)) TK_TAKE(f.settings, settings_from_json(*v, duplicates, m->at(5).pointer));
  if (const OrderedJson* v = m->get(6)) {
    if (!v->is_array()) return wrong_type("recent_errors", *v, "a sequence");
    for (const auto& e : *v) {
      // One non-string entry fails the whole file; nothing is skipped.
      if (!e.is_string()) return wrong_type("recent_errors", e, "a string");
      f.recent_errors.push_back(e.get<std::string>());
    }
  }
  if (const OrderedJson* v = m->get(7)) {
    if (!v->is_array()) return wrong_type("recent_jobs", *v, "a sequence");
    for (std::size_t i = 0; i < v->size(); ++i) {
      // Each job is placed at "/recent_jobs/<i>" so that repeats inside it can be matched.
      auto job = recent_job_from_json((*v)[i], duplicates, element(m->at(7), i).pointer);
      if (!job) return job.error();
      f.recent_jobs.push_back(std::move(*job));
    }
  }
  TK_TAKE(f.telemetry_seq, m->u64(8));
  return f;
}

#undef TK_TAKE

namespace {

// Writes an absent optional as JSON null, which the optional readers above read back as no value.
template <class T>
OrderedJson optional_value(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

// Absent email and djName are left out rather than written as null; account_state_from_json reads
// both forms as no value.
OrderedJson to_json(const AccountState& state) {
  OrderedJson j = OrderedJson::object();
  j["signedIn"] = state.signed_in;
  if (state.email) j["email"] = *state.email;
  if (state.dj_name) j["djName"] = *state.dj_name;
  return j;
}

OrderedJson to_json(const Settings& settings) {
  OrderedJson j = OrderedJson::object();
  j["errorReports"] = settings.error_reports;
  j["helpImprove"] = settings.help_improve;
  return j;
}

// Every member of a job is written, with absent optionals as null and stages always as an array,
// so a saved job reads back unchanged.
OrderedJson to_json(const RecentJob& job) {
  OrderedJson stages = OrderedJson::array();
  for (const auto& s : job.stages) {
    OrderedJson st = OrderedJson::object();
    st["name"] = s.name;
    st["ms"] = s.ms;
    stages.push_back(std::move(st));
  }
  OrderedJson j = OrderedJson::object();
  j["code"] = optional_value(job.code);
  j["at"] = job.at;
  j["kind"] = job.kind;
  j["mode"] = optional_value(job.mode);
  j["stems"] = optional_value(job.stems);
  j["tracks"] = optional_value(job.tracks);
  j["device"] = optional_value(job.device);
  j["duration_ms"] = job.duration_ms;
  j["stages"] = std::move(stages);
  j["ok"] = job.ok;
  j["error_code"] = optional_value(job.error_code);
  j["error_detail"] = optional_value(job.error_detail);
  return j;
}

// Members are written in the order of kFileKeys, because OrderedJson keeps insertion order;
// last_state is written as null when there is none.
OrderedJson to_json(const AccountFile& file) {
  OrderedJson errors = OrderedJson::array();
  for (const auto& e : file.recent_errors) errors.push_back(e);
  OrderedJson jobs = OrderedJson::array();
  for (const auto& job : file.recent_jobs) jobs.push_back(to_json(job));
  OrderedJson j = OrderedJson::object();
  j["device_fingerprint"] = file.device_fingerprint;
  j["analytics_id"] = file.analytics_id;
  j["email"] = optional_value(file.email);
  j["dj_name"] = optional_value(file.dj_name);
  j["last_state"] = file.last_state ? to_json(*file.last_state) : OrderedJson(nullptr);
  j["settings"] = to_json(file.settings);
  j["recent_errors"] = std::move(errors);
  j["recent_jobs"] = std::move(jobs);
  j["telemetry_seq"] = file.telemetry_seq;
  return j;
}

// The output is indented by two spaces and non-ASCII text is written as is; invalid UTF-8 becomes
// the replacement character instead of throwing.
std::string encode_account_file(const AccountFile& file) {
  // Texts that are not UTF-8 are repaired rather than failing the save.
  return to_json(file).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace account
