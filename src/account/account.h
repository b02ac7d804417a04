// SPDX-License-Identifier: MIT
// The signed-in account and everything the application remembers about the
// user between runs, kept in account.json in the application data folder.
// The file is read once at set-up; from then on the record in memory is the
// truth, every change is made under its lock, and the whole file is
// rewritten after each change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account_file.h"
#include "account/redaction.h"
#include "util/error.h"
#include "util/guarded.h"
#include "util/json_read.h"

namespace lib {
class EventSink;
}

namespace account {

struct HttpApi;

inline constexpr std::string_view kAccountFileName = "account.json";
// Larger files are treated as damaged.
inline constexpr std::size_t kMaxAccountFileBytes = 16u << 20;
// A save with no data folder (no home folder): the record lives in memory.
inline constexpr std::string_view kNoDataFolder =
    "la app no tiene carpeta de datos porque no hay carpeta personal (HOME).";
// Recent errors keep at most this many characters after their time stamp.
inline constexpr std::size_t kMaxRecentErrorChars = 1000;

// A browser sign-in started and not yet completed.
struct PendingLogin {
  std::string verifier;      // 64 hexadecimal characters
  std::int64_t created = 0;  // Unix seconds
};

// What service calls carry of the signed-in account. Exists only while both
// an e-mail and a DJ name are stored.
struct Identity {
  std::string email;
  std::string dj_name;
  std::string device_fingerprint;
};

class Account {
 public:
  struct Loaded {
    std::shared_ptr<Account> account;
    bool must_save = false;  // an identifier was made, or the file was damaged
    // Where a damaged file was moved before a fresh one replaces it.
    std::optional<std::filesystem::path> kept_aside;
  };

  // Reads <data_dir>/account.json. A missing file gives the defaults; a file
  // that cannot be read or parsed is first moved aside, as
  // "account.json.damaged-<unix seconds>" (mode 0600; only the newest three
  // such copies stay), so that nothing of it is lost, and the defaults are
  // used. A key repeated among the members read makes the file damaged; one
  // repeated among the members skipped does not. A device fingerprint or analytics id of 15
  // bytes or fewer is replaced by a new random one. Never fails.
  static Loaded load(const std::filesystem::path& data_dir);

  Account(std::filesystem::path path, AccountFile file);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Runs fn(AccountFile&) with the file lock held. Keep fn short: no network
  // call, no wait for a process.
  template <class F>
  decltype(auto) with_file(F&& fn) {
    return file_.with(std::forward<F>(fn));
  }
  AccountFile snapshot();

  // Writes `file` (the caller holds the lock) to account.json: readable by
  // the user only, through "account.json.tmp", flushed to the disk before it
  // replaces the old file. Errors: "account encode: ", "account write: " or
  // "account save: " followed by the system's text.
  util::Result<void> save(const AccountFile& file) const;
  // Takes the lock and saves the record as it is.
  util::Result<void> save_now();

  // Runs fn(AccountFile&) on a copy of the record, with the file lock held,
  // and saves the copy; the record in memory becomes the copy only once the
  // file holds it. A refused save leaves the record and the file as they
  // were: a consent the user could not save is never acted upon. The save's
  // error on failure.
  template <class F>
  util::Result<void> commit(F&& fn) {
    return file_.with([&](AccountFile& f) -> util::Result<void> {
      AccountFile next = f;
      std::forward<F>(fn)(next);
      if (auto saved = save(next); !saved) return saved;
      f = std::move(next);
      return {};
    });
  }

  // The state last confirmed by the service while an e-mail is stored and
  // it says signed in; else the signed-out state.
  AccountState state();
  std::optional<Identity> identity();
  // {"app":"trako","device_fingerprint","dj_name","email"}; none when signed out.
  std::optional<util::Json> identity_json();
  bool email_matches(std::string_view email);
  Settings consents();

  // Signs out after the service rejected the session: e-mail, DJ name and
  // last state become null and the file is saved (a failed save is
  // ignored: nothing more is sent under a rejected session, saved or not).
  // Pending sign-ins stay.
  void clear_session();

  // Cleans the message (with the user's file names), keeps its first 1000
  // characters on one line (one_line), and appends "[<UTC stamp>] <text>"
  // to the recent errors, keeping the last 20. Empty results are dropped; a
  // failed save is ignored.
  void record_error(std::string_view message, Names names);
  // The same with `prefix`, the application's own words (a kind such as
  // "export_mix: ", a sentence), before the message it quotes: the names
  // that are plain words are not looked for in it (sanitize_error_words).
  void record_error(std::string_view prefix, std::string_view message, Names names);

  // Cleans the job's error detail, error code and stage names, appends it to
  // the recent jobs keeping the newest 10, and saves (a failed save is
  // ignored: the record is written by the next save).
  void push_recent_job(RecentJob job, Names names);
  // The same, the error detail being `detail`'s words in its order.
  void push_recent_job(RecentJob job, Names names, const ErrorWords& detail);

  // A failure outside the worker: the recent error "<kind>: <detail>" and a
  // failed RecentJob with the error code "<kind>_failed".
  void record_failed_job(std::string_view kind, std::optional<std::string> code, std::uint64_t duration_ms,
                         std::string_view detail, Names names);
  // The same for a detail in the application's own words, in part or whole.
  void record_failed_job(std::string_view kind, std::optional<std::string> code, std::uint64_t duration_ms,
                         const ErrorWords& detail, Names names);

  // --- Browser sign-in (sign_in.cpp) -------------------------------------
  // Lock order: pending_logins may be held while the file lock is taken
  // (a completion claims the pending list and stores the account in one
  // step), never the other way round.

  // Drops the entries dated more than 60 s ahead or older than 899 s,
  // appends {verifier, now} and keeps the newest 3.
  void add_pending_login(std::string verifier, std::int64_t now);
  // The verifiers of the entries valid at `now` (younger than 900 s, dated
  // at most 60 s ahead), oldest first. Removes nothing.
  std::vector<std::string> pending_verifiers(std::int64_t now);
  void clear_pending_logins();
  // True when the deep link was not seen in the last 5 s (and records it);
  // false for a repeat. Only a digest of the link is kept: it carries a
  // one-time ticket.
  bool note_deep_link(std::string_view link, std::chrono::steady_clock::time_point now);
  // Under the file lock: e-mail, DJ name and a signed-in last state, then a
  // save. The sign-in holds for this run even when the save fails (the
  // user did sign in); the save's error tells that the next start will not
  // remember it.
  util::Result<void> store_signed_in(const std::string& email, const std::string& dj_name);
  // Sends the ticket with every valid pending verifier to "/auth/complete"
  // and, when the service confirms it and this sign-in is still pending,
  // stores the account, empties the pending list and emits "signed-in" in
  // one step; with "saveError", the save's error, when account.json could
  // not keep the sign-in. Errors are the codes the user interface shows, and
  // "oauth_login_cancelled" for a sign-in cancelled (or completed by another
  // ticket) meanwhile, which leaves no trace. Other failures are recorded as
  // recent errors and emitted as "error". Blocks on the network.
  util::Result<AccountState> complete_login(const HttpApi& api, lib::EventSink* sink, const std::string& ticket);
  // Asks "/account/status" for the signed-in identity and stores what the
  // service answers, or signs out when it rejects the session; only while
  // the stored e-mail is still the one sent. Answers the state afterwards;
  // never fails. Blocks on the network.
  AccountState fetch_status(const HttpApi& api);
  // Signs out and empties the pending sign-ins, once account.json says so:
  // when the file cannot be written the save's error comes back and the
  // user stays signed in, in memory and on disk, with the sign-ins under
  // way (a sign-out that the next start undoes would leave a shared
  // computer signed in without the user knowing).
  util::Result<AccountState> sign_out();
  // The recent errors, each cleaned once more (no names).
  std::vector<std::string> recent_errors_for_report();

  // Browser sign-ins under way, and the deep links handled lately.
  util::Guarded<std::vector<PendingLogin>> pending_logins;
  util::Guarded<std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>> recent_links;
  // Held by a separation start from its busy check until the launch returns.
  std::mutex start_lock;

 private:
  // Cleans the error code and stage names, appends and saves.
  void keep_recent_job(RecentJob job, Names names);

  std::filesystem::path path_;
  util::Guarded<AccountFile> file_;
  // Whether account.json, as last read or saved, holds a session: a
  // sign-out whose save fails stands when nothing on disk would sign the
  // user in again.
  mutable std::atomic<bool> session_on_disk_{false};
};

}  // namespace account
