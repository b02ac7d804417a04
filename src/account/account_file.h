// SPDX-License-Identifier: MIT
// The records of account.json and their JSON forms. Reading follows the
// file's history: members are matched by name (other keys ignored), each
// member is optional and takes its default when missing, and a record may
// also be written as an array of its members in declared order. Writing
// keeps the declared member order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_read.h"

namespace account {

// The account as the user interface shows it.
struct AccountState {
  bool signed_in = false;                // "signedIn"
  std::optional<std::string> email;      // written only when present
  std::optional<std::string> dj_name;    // "djName", written only when present
  bool operator==(const AccountState&) const = default;
};

// The user's two consents.
struct Settings {
  bool error_reports = true;  // "errorReports": error reports and error telemetry
  bool help_improve = false;  // "helpImprove": usage telemetry
  bool operator==(const Settings&) const = default;
};

// One phase of a job and the milliseconds spent in it.
struct Stage {
  std::string name;
  std::uint64_t ms = 0;
  bool operator==(const Stage&) const = default;
};

// One finished or failed job, kept for problem reports.
struct RecentJob {
  std::optional<std::string> code;          // short reference the user can quote
  std::uint64_t at = 0;                     // Unix seconds
  std::string kind;                         // "separation", "engine_install", ...
  std::optional<std::string> mode;          // the profile id of a separation
  std::optional<std::uint32_t> stems;
  std::optional<std::uint32_t> tracks;      // always none in records written here
  std::optional<std::string> device;
  std::uint64_t duration_ms = 0;
  std::vector<Stage> stages;
  bool ok = false;
  std::optional<std::string> error_code;    // at most 64 characters
  std::optional<std::string> error_detail;  // cleaned, at most 300 characters
  bool operator==(const RecentJob&) const = default;
};

inline constexpr std::size_t kMaxRecentErrors = 20;
inline constexpr std::size_t kMaxRecentJobs = 10;

// The contents of account.json, members in written order.
struct AccountFile {
  std::string device_fingerprint;
  std::string analytics_id;
  std::optional<std::string> email;
  std::optional<std::string> dj_name;
  std::optional<AccountState> last_state;
  Settings settings;
  std::vector<std::string> recent_errors;  // oldest first
  std::vector<RecentJob> recent_jobs;      // oldest first
  std::uint64_t telemetry_seq = 0;
  bool operator==(const AccountFile&) const = default;
};

// The parsed file; any error (wrong type, array too long, a member read
// here that `duplicates` lists as repeated) is invalid_input. Read the text
// with JsonReadOptions::duplicates set to that list: a repeat among the
// members skipped here is no error. `at` is the record's JSON Pointer.
util::Result<AccountFile> account_file_from_json(const util::OrderedJson& value,
                                                 const util::DuplicateKeys* duplicates = nullptr);
util::Result<AccountState> account_state_from_json(const util::OrderedJson& value,
                                                   const util::DuplicateKeys* duplicates = nullptr,
                                                   std::string_view at = {});
util::Result<Settings> settings_from_json(const util::OrderedJson& value,
                                          const util::DuplicateKeys* duplicates = nullptr, std::string_view at = {});
util::Result<RecentJob> recent_job_from_json(const util::OrderedJson& value,
                                             const util::DuplicateKeys* duplicates = nullptr,
                                             std::string_view at = {});

// Declared member order at every depth.
util::OrderedJson to_json(const AccountFile& file);
util::OrderedJson to_json(const AccountState& state);
util::OrderedJson to_json(const Settings& settings);
util::OrderedJson to_json(const RecentJob& job);

// The text of account.json: two blanks of indentation per level, ": "
// after each key, no line break at the end.
std::string encode_account_file(const AccountFile& file);

}  // namespace account
