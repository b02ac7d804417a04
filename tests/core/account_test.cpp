// SPDX-License-Identifier: MIT
#include "account/account.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <thread>

#include "account/clock.h"
#include "lib/state.h"
#include "temp_tree.h"

namespace account {
namespace {

namespace fs = std::filesystem;
using testutil::slurp;
using testutil::TempTree;

// Matches the lowercase text form of a random version-4 UUID: the third group must begin with 4
// and the fourth with 8, 9, a or b. Fresh identifiers are checked for shape only, because their
// values change on every run.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Only the permission bits are kept. The mask 0777 drops the file-type and special bits, so a
// regular file saved with owner read and write compares equal to 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Files of the data folder other than account.json.
std::vector<std::string> others(const TempTree& t) {
  // Names are collected in directory_iterator order, which is unspecified, so a caller that
  // compares the whole list sorts it first. The scan is not recursive: only top-level names of the
  // data folder appear.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(t.root()))
    if (e.path().filename() != "account.json") out.push_back(e.path().filename().string());
  return out;
}

// The same values kFullFile carries. A file holding them loads with must_save false, so both count
// as valid identifiers, unlike the three-character fingerprint rejected further down.
constexpr const char* kFingerprint = "fp-0123456789abcdef";
constexpr const char* kAnalytics = "an-0123456789abcdef";

// Every member set, written the way save writes it.
const char* const kFullFile = R"({
  "device_fingerprint": "fp-0123456789abcdef",
  "analytics_id": "an-0123456789abcdef",
  "email": "ana@example.com",
  "dj_name": "DJ Ana",
  "last_state": {
    "signedIn": true,
    "email": "ana@example.com",
    "djName": "DJ Ana"
  },
  "settings": {
    "errorReports": false,
    "helpImprove": true
  },
  "recent_errors": [
    "[2025-03-07 09:05:01Z] login: network_error"
  ],
  "recent_jobs": [
    {
      "code": "AB12CD34",
      "at": 1741338301,
      "kind": "separation",
      "mode": "fast",
      "stems": 4,
      "tracks": null,
      "device": "cpu",
      "duration_ms": 65000,
      "stages": [
        {
          "name": "decode",
          "ms": 1200
        },
        {
          "name": "separate",
          "ms": 60000
        }
      ],
      "ok": true,
      "error_code": null,
      "error_detail": null
    }
  ],
  "telemetry_seq": 7
})";

// With no account.json, load makes two new distinct UUIDs and reports must_save, with nothing to
// keep aside. The expected text shows the defaults: errorReports true and helpImprove false.
TEST(AccountFile, MissingFileGetsFreshIdentifiersAndDefaults) {
  TempTree t;
  auto loaded = Account::load(t.root());
  EXPECT_TRUE(loaded.must_save);
  EXPECT_FALSE(loaded.kept_aside);
  // The exact text check below runs after save_now, since that is the call whose output format is
  // being pinned.
  ASSERT_TRUE(loaded.account->save_now().ok());
  const AccountFile f = loaded.account->snapshot();
  EXPECT_TRUE(std::regex_match(f.device_fingerprint, kUuid)) << f.device_fingerprint;
  EXPECT_TRUE(std::regex_match(f.analytics_id, kUuid)) << f.analytics_id;
  EXPECT_NE(f.device_fingerprint, f.analytics_id);
  // Every member is written, even the absent ones. Optionals become null, empty lists become [],
  // and members follow their declared order with two-space indentation.
  EXPECT_EQ(slurp(t / "account.json"), "{\n  \"device_fingerprint\": \"" + f.device_fingerprint +
                                           "\",\n  \"analytics_id\": \"" + f.analytics_id +
                                           "\",\n  \"email\": null,\n  \"dj_name\": null,\n  \"last_state\": null,\n"
                                           "  \"settings\": {\n    \"errorReports\": true,\n    \"helpImprove\": false\n"
                                           "  },\n  \"recent_errors\": [],\n  \"recent_jobs\": [],\n"
                                           "  \"telemetry_seq\": 0\n}");
  EXPECT_EQ(mode_of(t / "account.json"), 0600u) << "the fingerprint stands for the user";
  // save_now writes through account.json.tmp (see SaveErrorsNameTheirStep), and that file must be
  // gone once the save succeeds.
  EXPECT_TRUE(others(t).empty()) << "no temporary file stays";
}

// Loading kFullFile and saving it again must give the same bytes. This pins member order, nested
// object and array layout, null job fields and the integer widths of at, duration_ms and ms.
TEST(AccountFile, RoundTripsEveryMemberInDeclaredOrder) {
  TempTree t;
  t.write("account.json", kFullFile);
  auto loaded = Account::load(t.root());
  EXPECT_FALSE(loaded.must_save);
  const AccountFile f = loaded.account->snapshot();
  EXPECT_EQ(f.telemetry_seq, 7u);
  ASSERT_EQ(f.recent_jobs.size(), 1u);
  EXPECT_EQ(f.recent_jobs[0].stages[1], (Stage{"separate", 60000}));
  ASSERT_TRUE(loaded.account->save_now().ok());
  EXPECT_EQ(slurp(t / "account.json"), kFullFile);
}

TEST(AccountFile, ExistingFileGetsMode0600OnSave) {
  TempTree t;
  t.write("account.json", kFullFile);
  ::chmod((t / "account.json").c_str(), 0644);
  auto loaded = Account::load(t.root());
  ASSERT_TRUE(loaded.account->save_now().ok());
  EXPECT_EQ(mode_of(t / "account.json"), 0600u);
}

TEST(AccountFile, ShortFingerprintIsReplacedAndTheValidIdKept) {
  TempTree t;
  // Only the fingerprint fails the check. It alone is replaced, while the valid analytics_id is
  // kept and must_save asks for the new value to be written.
  t.write("account.json", R"({"device_fingerprint": "abc", "analytics_id": "an-0123456789abcdef"})");
  auto loaded = Account::load(t.root());
  EXPECT_TRUE(loaded.must_save);
  const AccountFile f = loaded.account->snapshot();
  EXPECT_TRUE(std::regex_match(f.device_fingerprint, kUuid));
  EXPECT_EQ(f.analytics_id, kAnalytics);
}

// An empty object parses, so nothing is moved aside. must_save still comes back true because both
// identifiers are missing and get generated.
TEST(AccountFile, EmptyObjectLoadsWithDefaults) {
  TempTree t;
  t.write("account.json", "{}");
  auto loaded = Account::load(t.root());
  EXPECT_TRUE(loaded.must_save) << "both identifiers are empty";
  EXPECT_FALSE(loaded.kept_aside) << "an empty object is a valid file";
  const AccountFile f = loaded.account->snapshot();
  EXPECT_EQ(f.settings, Settings{});
  EXPECT_FALSE(f.email);
  EXPECT_EQ(f.telemetry_seq, 0u);
}

// The top level may be an array read by position in declared order: fingerprint, analytics_id,
// email, dj_name, last_state, settings, recent_errors, recent_jobs, telemetry_seq. Here there are
// eight elements, so telemetry_seq defaults. The settings array [false] fills errorReports only,
// and helpImprove keeps its default false. A job can be an array too: [null, 5, "engine_install"]
// gives code null, at 5 and kind engine_install.
TEST(AccountFile, ArrayFormAndUnknownKeysAreRead) {
  TempTree t;
  t.write("account.json",
          R"(["fp-0123456789abcdef", "an-0123456789abcdef", "a@b.c", "DJ", {"signedIn": true, "x": 1},)"
          R"( [false], ["e1"], [[null, 5, "engine_install"], {"kind": "separation", "note": "dropped"}]])");
  auto loaded = Account::load(t.root());
  EXPECT_FALSE(loaded.must_save);
  const AccountFile f = loaded.account->snapshot();
  EXPECT_EQ(f.email, "a@b.c");
  EXPECT_EQ(f.settings, (Settings{false, false}));
  EXPECT_EQ(f.recent_errors, std::vector<std::string>{"e1"});
  ASSERT_EQ(f.recent_jobs.size(), 2u);
  EXPECT_EQ(f.recent_jobs[0].at, 5u);
  EXPECT_EQ(f.recent_jobs[0].kind, "engine_install");
  EXPECT_FALSE(f.recent_jobs[1].ok) << "a record without ok reads as not finished";
  EXPECT_EQ(f.telemetry_seq, 0u) << "missing trailing members take their defaults";
  ASSERT_TRUE(loaded.account->save_now().ok());
  // Unknown keys are read past but not stored, so "note" is gone from the file once the next save
  // runs.
  EXPECT_EQ(slurp(t / "account.json").find("note"), std::string::npos) << "unknown keys go at the next save";
}

TEST(AccountFile, SettingsDefaultMemberByMember) {
  TempTree t;
  t.write("account.json", R"({"settings": {"helpImprove": true, "theme": "dark"}})");
  // Members are defaulted one at a time. errorReports is absent and takes true, helpImprove is
  // read as true, and the unknown "theme" is ignored, giving {true, true}.
  EXPECT_EQ(Account::load(t.root()).account->consents(), (Settings{true, true}));
}

struct DamagedCase {
  const char* name;
  std::string bytes;
};
// Found by argument-dependent lookup. gtest prints the case name instead of the raw bytes, some of
// which are not valid UTF-8.
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedAccountFile : public testing::TestWithParam<DamagedCase> {};

// A damaged file is moved aside before a fresh one replaces it, so the
// consents and history in it can still be recovered.
TEST_P(DamagedAccountFile, IsKeptAsideAndReplaced) {
  TempTree t;
  t.write("account.json", GetParam().bytes);
  auto loaded = Account::load(t.root());
  EXPECT_TRUE(loaded.must_save);
  ASSERT_TRUE(loaded.kept_aside);
  // The copy goes into the same folder under the account.json.damaged- prefix, and its bytes match
  // the original exactly, so nothing is lost before the fresh file overwrites account.json.
  EXPECT_EQ(loaded.kept_aside->parent_path(), t.root());
  EXPECT_TRUE(loaded.kept_aside->filename().string().starts_with("account.json.damaged-"));
  EXPECT_EQ(slurp(*loaded.kept_aside), GetParam().bytes);
  EXPECT_EQ(loaded.account->snapshot().settings, Settings{});
  ASSERT_TRUE(loaded.account->save_now().ok());
  // Reloading what was just saved must give an equal snapshot and no further copy. This shows the
  // replacement file is itself valid.
  EXPECT_TRUE(Account::load(t.root()).account->snapshot() == loaded.account->snapshot());
}

// Any repeated key among members this reader knows voids the file, at every nesting level. The
// same holds for trailing text, truncation, invalid UTF-8, a byte-order mark, a wrong type, a
// negative counter and a settings array longer than two. It also holds for a null setting, stems
// equal to 2^32 (one past the unsigned 32-bit range) and a top level that is not an object or
// array. The stage case uses the array form: seven nulls fill fingerprint through recent_errors,
// so the eighth element is recent_jobs.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedAccountFile,
    testing::Values(DamagedCase{"duplicate_key", R"({"email": "a@b.c", "email": "x@y.z"})"},
                    DamagedCase{"duplicate_key_in_a_job", R"({"recent_jobs": [{"ok": true, "ok": false}]})"},
                    DamagedCase{"duplicate_setting", R"({"settings": {"helpImprove": true, "helpImprove": false}})"},
                    DamagedCase{"duplicate_in_last_state", R"({"last_state": {"signedIn": true, "signedIn": true}})"},
                    DamagedCase{"duplicate_in_a_stage", R"([null, null, null, null, null, null, null,)"
                                                        R"( [{"stages": [{"ms": 1}, {"ms": 1, "ms": 2}]}]])"},
                    DamagedCase{"text_after_the_object", R"({"telemetry_seq": 3} x)"},
                    DamagedCase{"cut_short", R"({"device_fingerprint": "fp-0123)"},
                    DamagedCase{"not_utf8", "{\"email\": \"\xFF\"}"},
                    DamagedCase{"byte_order_mark", "\xEF\xBB\xBF{}"},
                    DamagedCase{"wrong_type", R"({"telemetry_seq": "5"})"},
                    DamagedCase{"negative_counter", R"({"telemetry_seq": -1})"},
                    DamagedCase{"settings_array_too_long", R"({"settings": [true, false, true]})"},
                    DamagedCase{"settings_not_boolean", R"({"settings": {"errorReports": null}})"},
                    DamagedCase{"stems_past_32_bits", R"({"recent_jobs": [{"stems": 4294967296}]})"},
                    DamagedCase{"top_level_text", R"("account")"}),
    [](const auto& info) { return std::string(info.param.name); });

// A newer version may add members; a repeat among members this reader
// skips must not void the file, move it aside and sign the user out.
TEST(AccountFile, ARepeatAmongSkippedMembersKeepsTheFile) {
  // Every repeat here sits under a key this reader skips: top-level "future", "tier", "theme", the
  // stage's "n" and the job's "extra". The file therefore loads as is, and nothing is moved aside
  // or rewritten.
  TempTree t;
  t.write("account.json", R"({"device_fingerprint": "fp-0123456789abcdef", "future": 1,)"
                          R"( "analytics_id": "an-0123456789abcdef", "email": "ana@example.com", "dj_name": "DJ Ana",)"
                          R"( "last_state": {"signedIn": true, "email": "ana@example.com", "tier": 1, "tier": 2},)"
                          R"( "settings": {"helpImprove": true, "theme": "a", "theme": "b"},)"
                          R"( "recent_jobs": [{"kind": "separation", "stages": [{"name": "x", "ms": 1, "n": 1,)"
                          R"( "n": 1}], "extra": {"k": 1, "k": 2}}], "future": {"a": 1, "a": 2}})");
  auto loaded = Account::load(t.root());
  EXPECT_FALSE(loaded.must_save);
  EXPECT_FALSE(loaded.kept_aside);
  EXPECT_TRUE(others(t).empty());
  // last_state has no djName, so the state carries nullopt for it. errorReports is absent from
  // settings and takes its default true.
  EXPECT_EQ(loaded.account->state(), (AccountState{true, "ana@example.com", std::nullopt}));
  EXPECT_EQ(loaded.account->consents(), (Settings{true, true}));
  const AccountFile f = loaded.account->snapshot();
  ASSERT_EQ(f.recent_jobs.size(), 1u);
  EXPECT_EQ(f.recent_jobs[0].stages, (std::vector<Stage>{{"x", 1}}));
}

// Each damaged copy holds the user's e-mail: only the newest three stay,
// readable by the user alone.
TEST(AccountFile, OnlyTheNewestThreeDamagedCopiesStayAndNobodyElseReadsThem) {
  TempTree t;
  // The copies carry numeric suffixes, and 300-2 ranks newer than 300. The .txt file shares the
  // prefix yet stays afterwards, so it is not counted among the copies that get pruned.
  for (const char* old : {"account.json.damaged-100", "account.json.damaged-200", "account.json.damaged-300",
                          "account.json.damaged-300-2"})
    t.write(old, "old");
  t.write("account.json.damaged-notes.txt", "not a copy");
  t.write("account.json", R"({"email": "ana@example.com", "email": "ana@example.com"})");
  ::chmod((t / "account.json").c_str(), 0644);
  auto loaded = Account::load(t.root());
  ASSERT_TRUE(loaded.kept_aside);
  EXPECT_EQ(mode_of(*loaded.kept_aside), 0600u);
  std::vector<std::string> names = others(t);
  std::sort(names.begin(), names.end());
  // Newest first: the one just kept (now), 300-2, 300; 200 and 100 go.
  std::vector<std::string> expected = {loaded.kept_aside->filename().string(), "account.json.damaged-300",
                                       "account.json.damaged-300-2", "account.json.damaged-notes.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// Both inputs are cut short and damaged. Two loads in a row must produce two different copy names,
// so the second copy never replaces the first.
TEST(AccountFile, SecondDamagedFileDoesNotOverwriteTheFirst) {
  TempTree t;
  t.write("account.json", "{");
  auto first = Account::load(t.root());
  t.write("account.json", "[");
  auto second = Account::load(t.root());
  ASSERT_TRUE(first.kept_aside && second.kept_aside);
  EXPECT_NE(*first.kept_aside, *second.kept_aside);
  EXPECT_EQ(slurp(*first.kept_aside), "{");
  EXPECT_EQ(slurp(*second.kept_aside), "[");
}

TEST(AccountFile, SaveErrorsNameTheirStep) {
  TempTree t;
  // Building an Account from an AccountFile writes nothing yet; the file only appears through a
  // save.
  Account account(t / "account.json", AccountFile{});
  // A non-empty directory where the temporary file goes makes the write step fail. The blocker
  // subdirectory keeps the directory non-empty, so it cannot just be replaced.
  fs::create_directories(t / "account.json.tmp/blocker");
  auto r = account.save_now();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("account write: ")) << r.error().message;

  fs::remove_all(t / "account.json.tmp");
  // Now the temporary file can be written, but a non-empty directory sits at the final path. The
  // failure therefore comes from the step that puts the file in place, and the temporary file must
  // be removed afterwards.
  fs::create_directories(t / "account.json/blocker");
  r = account.save_now();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("account save: ")) << r.error().message;
  EXPECT_FALSE(fs::exists(t / "account.json.tmp")) << "a failed save leaves no partial file";
}

// Sets email, dj_name and a confirmed last_state, the three members that state(), identity() and
// identity_json() read in the tests below.
AccountFile signed_in_file() {
  AccountFile f;
  f.device_fingerprint = kFingerprint;
  f.analytics_id = kAnalytics;
  f.email = "ana@example.com";
  f.dj_name = "DJ Ana";
  f.last_state = AccountState{true, "ana@example.com", "DJ Ana"};
  return f;
}

TEST(AccountState, SignedInOnlyWithAStoredEmailAndAConfirmedState) {
  TempTree t;
  Account account(t / "account.json", signed_in_file());
  EXPECT_EQ(account.state(), (AccountState{true, "ana@example.com", "DJ Ana"}));
  // last_state still says signed in, but without a stored email state() falls back to the default,
  // signed-out value.
  account.with_file([](AccountFile& f) { f.email.reset(); });
  EXPECT_EQ(account.state(), AccountState{});
}

TEST(AccountState, IdentityNeedsBothEmailAndDjName) {
  TempTree t;
  Account account(t / "account.json", signed_in_file());
  ASSERT_TRUE(account.identity_json());
  // The keys come out in alphabetical order, not insertion order, and the identity includes the
  // device fingerprint.
  EXPECT_EQ(account.identity_json()->dump(),
            R"({"app":"trako","device_fingerprint":"fp-0123456789abcdef","dj_name":"DJ Ana","email":"ana@example.com"})");
  EXPECT_TRUE(account.email_matches("ana@example.com"));
  // The e-mail comparison is exact, so a change of letter case does not match.
  EXPECT_FALSE(account.email_matches("ANA@example.com"));
  account.with_file([](AccountFile& f) { f.dj_name.reset(); });
  EXPECT_FALSE(account.identity());
  EXPECT_FALSE(account.identity_json());
}

TEST(AccountState, ClearSessionSignsOutAndSaves) {
  TempTree t;
  Account account(t / "account.json", signed_in_file());
  account.pending_logins.with([](auto& p) { p.push_back({"v", 1}); });
  // clear_session drops email, dj_name and last_state and saves at once. The reload below sees
  // this, while the device fingerprint and the in-memory pending_logins are left alone.
  account.clear_session();
  EXPECT_EQ(account.state(), AccountState{});
  const auto reloaded = Account::load(t.root()).account->snapshot();
  EXPECT_FALSE(reloaded.email || reloaded.dj_name || reloaded.last_state);
  EXPECT_EQ(reloaded.device_fingerprint, kFingerprint);
  EXPECT_EQ(account.pending_logins.with([](auto& p) { return p.size(); }), 1u) << "pending sign-ins stay";
}

TEST(RecentErrors, AreStampedCleanedAndCut) {
  TempTree t;
  Account account(t / "account.json", signed_in_file());
  const std::uint64_t before = now_unix_secs();
  // The message holds an e-mail address and a user path. Both must be replaced by placeholder
  // words before the entry is stored and saved.
  account.record_error("login: ana@example.com en /Users/ana/x.wav", {});
  const auto errors = Account::load(t.root()).account->snapshot().recent_errors;
  ASSERT_EQ(errors.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(errors[0], m, std::regex(R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ)\] (.*))"))) << errors[0];
  // The stamp is taken inside record_error, so the clock may have moved one second past before.
  EXPECT_TRUE(m[1] == utc_stamp(before) || m[1] == utc_stamp(before + 1));
  EXPECT_EQ(m[2], "login: <correo> en <ruta>");

  // 5000 characters keep 1000 after the stamp "[...] " of 23 characters.
  account.record_error(std::string(5000, 'x'), {});
  EXPECT_EQ(account.snapshot().recent_errors.back().size(), 23u + 1000u);
}

TEST(RecentErrors, BlankMessagesAreDropped) {
  TempTree t;
  Account account(t / "account.json", signed_in_file());
  // After trimming, blank messages are dropped and no save happens. Since the constructor wrote
  // nothing, account.json must still not exist.
  account.record_error("  \n\t ", {});
  account.record_error("\n", {});
  EXPECT_TRUE(account.snapshot().recent_errors.empty());
  EXPECT_FALSE(fs::exists(t / "account.json")) << "nothing to save";
}

TEST(RecentErrors, KeepTheLastTwenty) {
  TempTree t;
  Account account(t / "account.json", signed_in_file());
  // Twenty-one entries go in and the list is capped at twenty. "error 1", the oldest, is dropped
  // first.
  for (int i = 1; i <= 21; ++i) account.record_error("error " + std::to_string(i), {});
  const auto errors = Account::load(t.root()).account->snapshot().recent_errors;
  ASSERT_EQ(errors.size(), 20u);
  EXPECT_TRUE(errors.front().ends_with("] error 2"));
  EXPECT_TRUE(errors.back().ends_with("] error 21"));
}

TEST(RecentErrors, ConcurrentRecordsAreAllKept) {
  TempTree t;
  Account account(t / "account.json", signed_in_file());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) account.record_error(fmt::format("t{} e{}", i, k), {});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(Account::load(t.root()).account->snapshot().recent_errors.size(), 16u);
}

TEST(Clock, UtcStampIsZeroPadded) {
  // Each field is zero-padded to a fixed width. The cases cover the epoch, the last second of a
  // leap day, and a value past the signed 32-bit seconds range that falls in a century year that
  // is not a leap year.
  EXPECT_EQ(utc_stamp(0), "1970-01-01 00:00:00Z");
  EXPECT_EQ(utc_stamp(1741338301), "2025-03-07 09:05:01Z");
  EXPECT_EQ(utc_stamp(951868799), "2000-02-29 23:59:59Z");
  EXPECT_EQ(utc_stamp(4107542400), "2100-03-01 00:00:00Z");
}

TEST(ManagedAccount, IsNullUntilSetUpRegistersIt) {
  lib::ManagedState state;
  // managed_account gives null until an Account is registered with manage, after which it returns
  // that account.
  EXPECT_FALSE(lib::managed_account(state));
  TempTree t;
  state.manage(Account::load(t.root()).account);
  EXPECT_TRUE(lib::managed_account(state));
}

}  // namespace
}  // namespace account
