// SPDX-License-Identifier: MIT
#include "account/account.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "account/clock.h"
#include "util/atomic_file.h"
#include "util/disk_error.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

namespace account {
namespace {

namespace fs = std::filesystem;

constexpr util::Logger kLog{"account load"};

// Identifiers of 15 bytes or fewer (the empty one included) are not ours.
constexpr std::size_t kMinIdentifierBytes = 16;

// Damaged copies kept beside account.json; older ones are removed. They hold
// the user's e-mail, so they must neither pile up nor be readable by others.
constexpr std::size_t kDamagedCopiesKept = 3;

// The (seconds, number) of a name made by keep_aside, number 1 for the first
// copy of a second; none for any other name.
std::optional<std::pair<std::uint64_t, std::uint64_t>> damaged_copy_order(std::string_view name,
                                                                          std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  const auto dash = name.find('-');
  auto secs = number(name.substr(0, dash));
  if (!secs) return std::nullopt;
  if (dash == std::string_view::npos) return std::pair{*secs, std::uint64_t{1}};
  auto n = number(name.substr(dash + 1));
  if (!n) return std::nullopt;
  return std::pair{*secs, *n};
}

// Removes all but the newest kDamagedCopiesKept damaged copies of `path`.
void prune_damaged_copies(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".damaged-";
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, fs::path>> copies;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto order = damaged_copy_order(name, prefix)) copies.emplace_back(*order, it->path());
  }
  if (copies.size() <= kDamagedCopiesKept) return;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kDamagedCopiesKept; i < copies.size(); ++i) {
    if (!fs::remove(copies[i].second, ec) && ec)
      kLog("cannot remove the old damaged copy {}: {}", copies[i].second.filename().string(), ec.message());
  }
}

// The damaged file under a name of its own beside it; none when it could
// not be moved.
std::optional<fs::path> keep_aside(const fs::path& path) {
  const std::string base = fmt::format("{}.damaged-{}", path.filename().string(), now_unix_secs());
  for (int n = 1; n < 100; ++n) {
    const fs::path aside = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    std::error_code ec;
    if (fs::exists(aside, ec) || ec) continue;
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      kLog("cannot keep the damaged file: {}", util::system_error_text(errno));
      return std::nullopt;
    }
    // The copy keeps the mode the damaged file had; it holds the e-mail.
    if (::chmod(aside.c_str(), 0600) != 0)
      kLog("cannot make the damaged copy private: {}", util::system_error_text(errno));
    prune_damaged_copies(path);
    return aside;
  }
  return std::nullopt;
}

bool renew_identifier(std::string& id, std::string_view what) {
  if (id.size() >= kMinIdentifierBytes) return false;
  auto fresh = util::random_uuid_v4();
  if (!fresh) {
    kLog("no new {}: {}", what, fresh.error().message);
    return false;
  }
  id = std::move(*fresh);
  return true;
}

}  // namespace

Account::Account(fs::path path, AccountFile file)
    : path_(std::move(path)), file_(std::move(file)) {
  session_on_disk_ = !path_.empty() && file_.with([](AccountFile& f) { return f.email.has_value(); });
}

Account::Loaded Account::load(const fs::path& data_dir) {
  const fs::path path = data_dir / kAccountFileName;
  Loaded out;
  AccountFile file;
  std::optional<std::string> damage;
  // A key repeated among the members read voids the file; one repeated in
  // what is skipped (a newer version's member) must not sign the user out.
  util::DuplicateKeys duplicates;
  if (auto bytes = util::read_file(path, kMaxAccountFileBytes); !bytes) {
    if (bytes.error().code != util::ErrorCode::not_found) damage = bytes.error().message;
  } else if (auto json = util::read_json(*bytes, {.duplicates = &duplicates}); !json) {
    damage = json.error().message;
  } else if (auto parsed = account_file_from_json(*json, &duplicates); !parsed) {
    damage = parsed.error().message;
  } else {
    file = std::move(*parsed);
  }
  if (damage) {
    out.kept_aside = keep_aside(path);
    out.must_save = true;
    // The parser quotes the bytes it stopped at, which may be the user's.
    if (auto quote = damage->find("; last read"); quote != std::string::npos) damage->resize(quote);
    kLog("{} unreadable ({}){}", kAccountFileName, *damage,
         out.kept_aside ? fmt::format("; kept as {}", out.kept_aside->filename().string()) : std::string());
  }
  const bool new_fingerprint = renew_identifier(file.device_fingerprint, "device fingerprint");
  const bool new_analytics = renew_identifier(file.analytics_id, "analytics id");
  out.must_save = out.must_save || new_fingerprint || new_analytics;
  out.account = std::make_shared<Account>(path, std::move(file));
  return out;
}

AccountFile Account::snapshot() {
  return file_.with([](AccountFile& f) { return f; });
}

util::Result<void> Account::save(const AccountFile& file) const {
  // A full disk, or a data folder that cannot be written, reads as the
  // Spanish sentence that names the folder; the prefixed system text stays
  // as its detail.
  auto failure = [&](std::string_view prefix, std::string_view what, int errnum = 0) {
    std::string text = fmt::format("{}{}", prefix, what);
    if (auto e = util::folder_write_error(errnum, path_.parent_path(), text)) return std::move(*e);
    return util::Error{util::ErrorCode::io, std::move(text), errnum};
  };
  // Without a data folder (no home folder) the record lives in memory only:
  // an empty path would write "account.json.tmp" into the working folder.
  if (path_.empty())
    return util::Error{util::ErrorCode::io, std::string(kNoDataFolder), 0, "account write: no data folder"};
  std::string text;
  try {
    text = encode_account_file(file);
  } catch (const std::exception& e) {
    return failure("account encode: ", e.what());
  }
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return failure("account write: ", ec.message(), ec.value());
  fs::path temp = path_;
  temp.replace_extension("json.tmp");
  util::AtomicWriteStep step = util::AtomicWriteStep::write;
  // The file holds the device fingerprint, which stands for the user at the
  // service: nobody else may read it.
  auto r = util::write_file_atomic(path_, text, {.temp_path = temp, .mode = 0600, .failed_step = &step});
  if (!r)
    return failure(step == util::AtomicWriteStep::write ? "account write: " : "account save: ", r.error().message,
                   r.error().errnum);
  session_on_disk_ = file.email.has_value();
  return {};
}

util::Result<void> Account::save_now() {
  return file_.with([&](AccountFile& f) { return save(f); });
}

AccountState Account::state() {
  return file_.with([](AccountFile& f) {
    if (f.email && f.last_state && f.last_state->signed_in) return *f.last_state;
    return AccountState{};
  });
}

std::optional<Identity> Account::identity() {
  return file_.with([](AccountFile& f) -> std::optional<Identity> {
    if (!f.email || !f.dj_name) return std::nullopt;
    return Identity{*f.email, *f.dj_name, f.device_fingerprint};
  });
}

std::optional<util::Json> Account::identity_json() {
  auto id = identity();
  if (!id) return std::nullopt;
  return util::Json{{"app", "trako"},
                    {"device_fingerprint", id->device_fingerprint},
                    {"dj_name", id->dj_name},
                    {"email", id->email}};
}

bool Account::email_matches(std::string_view email) {
  return file_.with([&](AccountFile& f) { return f.email && *f.email == email; });
}

Settings Account::consents() {
  return file_.with([](AccountFile& f) { return f.settings; });
}

void Account::clear_session() {
  file_.with([&](AccountFile& f) {
    f.email.reset();
    f.dj_name.reset();
    f.last_state.reset();
    (void)save(f);
  });
}

void Account::record_error(std::string_view message, Names names) { record_error("", message, names); }

void Account::record_error(std::string_view prefix, std::string_view message, Names names) {
  const std::uint64_t now = now_unix_secs();
  // Trimmed as a whole: an empty message leaves the prefix without its
  // blank. One line, so that no name or program's words can pass for
  // another entry where the errors are listed one per line.
  const std::string text = one_line(sanitize_error_words({prefix, message}, names), kMaxRecentErrorChars);
  if (text.empty()) return;
  std::string entry = fmt::format("[{}] {}", utc_stamp(now), text);
  file_.with([&](AccountFile& f) {
    f.recent_errors.push_back(std::move(entry));
    if (f.recent_errors.size() > kMaxRecentErrors)
      f.recent_errors.erase(f.recent_errors.begin(),
                            f.recent_errors.end() - static_cast<std::ptrdiff_t>(kMaxRecentErrors));
    (void)save(f);
  });
}

}  // namespace account
