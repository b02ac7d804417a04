// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_fixture.h"
#include "account/account.h"
#include "account/clock.h"
#include "temp_tree.h"

namespace account {
namespace {

using testutil::slurp;
using testutil::TempTree;

// Every Account in this file starts from this account file, the fixture's `this_device()`.
AccountFile with_ids() { return testutil::this_device(); }

// Builds a successful separation job in which only `at` changes, so tests can tell from the
// timestamps which jobs survived trimming.
RecentJob separation(std::uint64_t at) {
  RecentJob j;
  j.code = "AB12CD34";
  j.at = at;
  j.kind = "separation";
  j.mode = "fast";
  j.ok = true;
  return j;
}

// Reads the account back through `Account::load` instead of the live object, so each assertion
// checks what was actually written to disk.
AccountFile reload(const TempTree& t) { return Account::load(t.root()).account->snapshot(); }

// Eleven pushes with `at` = 1..11 against a cap of ten: the job with `at` 1 drops, leaving 2 at
// the front and 11 at the back, so the list runs oldest-first and is trimmed from the front.
TEST(RecentJobs, KeepTheNewestTen) {
  TempTree t;
  Account account(t / "account.json", with_ids());
  for (std::uint64_t i = 1; i <= 11; ++i) account.push_recent_job(separation(i), {});
  const auto jobs = reload(t).recent_jobs;
  ASSERT_EQ(jobs.size(), 10u);
  EXPECT_EQ(jobs.front().at, 2u);
  EXPECT_EQ(jobs.back().at, 11u);
}

// The cap applies when a job is pushed, not when the file is loaded: fifteen saved jobs load as
// fifteen, and the next push trims 16 jobs to the newest ten, `at` 7..16.
TEST(RecentJobs, FifteenLoadedStayUntilTheNextPush) {
  TempTree t;
  AccountFile f = with_ids();
  for (std::uint64_t i = 1; i <= 15; ++i) f.recent_jobs.push_back(separation(i));
  // Saving the fifteen through a separate Account writes them without `push_recent_job`, so they
  // are never trimmed on the way in.
  ASSERT_TRUE(Account(t / "account.json", f).save_now().ok());
  auto loaded = Account::load(t.root());
  EXPECT_EQ(loaded.account->snapshot().recent_jobs.size(), 15u);
  loaded.account->push_recent_job(separation(16), {});
  const auto jobs = reload(t).recent_jobs;
  ASSERT_EQ(jobs.size(), 10u);
  EXPECT_EQ(jobs.front().at, 7u);
}

// Pushing cleans the texts: a 100-character error code is cut to 64, the path in the detail is
// masked, and a 40-character stage name is cut to 32. A whitespace-only stage name becomes empty
// but its stage stays, so the stage count matches what was given.
TEST(RecentJobs, TextsAreCleanedAndCut) {
  TempTree t;
  Account account(t / "account.json", with_ids());
  RecentJob j = separation(1);
  j.ok = false;
  j.error_code = std::string(100, 'E');
  j.error_detail = "No se pudo leer /Users/ana/Música/Mi canción.mp3: formato";
  j.stages = {{std::string(40, 's'), 10}, {"decode", 5}, {"  ", 1}};
  const std::vector<std::string> names{"/Users/ana/Música/Mi canción.mp3", "Mi canción.mp3"};
  account.push_recent_job(j, names);
  const RecentJob stored = reload(t).recent_jobs.at(0);
  EXPECT_EQ(stored.error_code, std::string(64, 'E'));
  EXPECT_EQ(stored.error_detail, "No se pudo leer <ruta>: formato");
  ASSERT_EQ(stored.stages.size(), 3u) << "a stage that cleans to nothing stays";
  EXPECT_EQ(stored.stages[0], (Stage{std::string(32, 's'), 10}));
  EXPECT_EQ(stored.stages[2], (Stage{"", 1}));
  EXPECT_EQ(stored.mode, "fast") << "kind, code, mode and device are kept as given";
}

// A whitespace-only detail and an empty code are both stored as absent, and the file holds a JSON
// null instead of an empty string.
TEST(RecentJobs, BlankDetailIsStoredAsNull) {
  TempTree t;
  Account account(t / "account.json", with_ids());
  RecentJob j = separation(1);
  j.error_detail = " \n\t";
  j.error_code = "";
  account.push_recent_job(j, {});
  const RecentJob stored = reload(t).recent_jobs.at(0);
  EXPECT_FALSE(stored.error_detail);
  EXPECT_FALSE(stored.error_code);
  // Searches the raw file text with this exact spacing, so a change to the writer's formatting
  // breaks this check.
  EXPECT_NE(slurp(t / "account.json").find("\"error_detail\": null"), std::string::npos);
}

// One call writes two records: a recent_errors line ending in "] kind: detail" after its stamp,
// and a failed job whose error_code is the kind plus "_failed". The job has no code, stages, mode,
// device, stems or tracks.
TEST(FailedJobs, AreRecordedAsErrorAndJob) {
  TempTree t;
  Account account(t / "account.json", with_ids());
  // Taken before the call, so the job's `at` can be checked from below without knowing the exact
  // clock value.
  const std::uint64_t before = now_unix_secs();
  account.record_failed_job("engine_install", std::nullopt, 1234, "timeout", {});
  const AccountFile f = reload(t);
  ASSERT_EQ(f.recent_errors.size(), 1u);
  EXPECT_TRUE(f.recent_errors[0].ends_with("] engine_install: timeout")) << f.recent_errors[0];
  ASSERT_EQ(f.recent_jobs.size(), 1u);
  const RecentJob& j = f.recent_jobs[0];
  EXPECT_FALSE(j.code);
  EXPECT_EQ(j.kind, "engine_install");
  EXPECT_FALSE(j.ok);
  EXPECT_EQ(j.duration_ms, 1234u);
  EXPECT_TRUE(j.stages.empty());
  EXPECT_EQ(j.error_code, "engine_install_failed");
  EXPECT_EQ(j.error_detail, "timeout");
  EXPECT_FALSE(j.mode || j.device || j.stems || j.tracks);
  EXPECT_GE(j.at, before);
}

// An empty code string is stored as absent, just like `std::nullopt`, and so is an empty detail.
TEST(FailedJobs, EmptyCodeAndDetailAreNull) {
  TempTree t;
  Account account(t / "account.json", with_ids());
  account.record_failed_job("separation_start", std::string(), 0, "", {});
  const AccountFile f = reload(t);
  EXPECT_FALSE(f.recent_jobs.at(0).code);
  EXPECT_FALSE(f.recent_jobs.at(0).error_detail);
  // The recorded message "separation_start: " is trimmed by the cleaning.
  EXPECT_TRUE(f.recent_errors.at(0).ends_with("] separation_start:")) << f.recent_errors.at(0);
}

// A folder named like a command: its name goes where it stands as a whole,
// and words that only hold it stay, the command's own kind among them.
TEST(FailedJobs, AFolderNamedLikeACommandHidesOnlyItself) {
  // folder is the last path segment, detail is the raw text, error is the expected tail of the
  // recent_errors line, and job_detail is the expected stored detail.
  struct Case {
    const char* folder;
    const char* detail;
    const char* error;
    const char* job_detail;
  };
  const Case cases[] = {
      {"export", "No se pudo escribir en export: ni_stems_export falló",
       "export_ni_stems: No se pudo escribir en <archivo>: ni_stems_export falló",
       "No se pudo escribir en <archivo>: ni_stems_export falló"},
      {"export_ni_stems", "No se pudo escribir en export_ni_stems",
       "export_ni_stems: No se pudo escribir en <archivo>", "No se pudo escribir en <archivo>"},
  };
  // Each case gets a fresh tree and account, so index 0 holds only that case's entries.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempTree t;
    Account account(t / "account.json", with_ids());
    // A job passes both the folder's full path and its bare name.
    const std::vector<std::string> names{std::string("/home/ana/") + c.folder, c.folder};
    account.record_failed_job("export_ni_stems", std::nullopt, 50, c.detail, names);
    const AccountFile f = reload(t);
    // In the second case the folder shares the kind's name, yet the "export_ni_stems:" prefix
    // stays unmasked.
    EXPECT_TRUE(f.recent_errors.at(0).ends_with(std::string("] ") + c.error)) << f.recent_errors.at(0);
    EXPECT_EQ(f.recent_jobs.at(0).kind, "export_ni_stems");
    EXPECT_EQ(f.recent_jobs.at(0).error_code, "export_ni_stems_failed");
    EXPECT_EQ(f.recent_jobs.at(0).error_detail, c.job_detail);
  }
}

// A name with a blank inside is masked as one piece, both in the job's detail and in the error
// line.
TEST(FailedJobs, NamesOfTheExportAreMasked) {
  TempTree t;
  Account account(t / "account.json", with_ids());
  const std::vector<std::string> names{"Fiesta Final"};
  account.record_failed_job("export_mix", std::nullopt, 50, "No se pudo escribir Fiesta Final mix", names);
  const AccountFile f = reload(t);
  EXPECT_EQ(f.recent_jobs.at(0).error_detail, "No se pudo escribir <archivo> mix");
  EXPECT_TRUE(f.recent_errors.at(0).ends_with("] export_mix: No se pudo escribir <archivo> mix"));
}

}  // namespace
}  // namespace account
