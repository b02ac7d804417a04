// SPDX-License-Identifier: MIT
// The short command bodies that run inside the dispatcher, through the rows
// of the real table, with a recording opener in place of the desktop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/account.h"
#include "lib/app_cmds.h"
#include "lib/command_table.h"
#include "lib/jobs.h"
#include "lib/shell_hooks.h"
#include "temp_tree.h"

namespace lib {
namespace {

// Records every call before deciding whether to fail. An empty calls list therefore proves a
// command refused a request before reaching the opener, and fail_code picks the error code a
// failure carries.
class RecordingOpener final : public Opener {
 public:
  util::Result<void> open_url(std::string_view url) override { return record("url", std::string(url)); }
  util::Result<void> open_folder(const std::filesystem::path& f) override { return record("folder", f); }
  util::Result<void> reveal_file(const std::filesystem::path& f) override { return record("reveal", f); }
  std::vector<std::pair<std::string, std::string>> calls;
  bool fail = false;
  util::ErrorCode fail_code = util::ErrorCode::process;

 private:
  util::Result<void> record(const char* kind, std::string target) {
    calls.emplace_back(kind, std::move(target));
    if (fail) return util::Error{fail_code, "no browser"};
    return {};
  }
};

class AppCommands : public ::testing::Test {
 protected:
  // The recorder is registered under the Opener base type, so commands that look up Opener get it.
  // The account is loaded from the empty temporary tree, so it starts with fresh identifiers and
  // default settings.
  AppCommands() {
    state.manage<Opener>(opener);
    auto loaded = account::Account::load(tree.root());
    account = loaded.account;
    state.manage(account);
    state.manage(std::make_shared<EngineManager>(tree.root()));
    state.manage(std::make_shared<AppState>());
  }
  CommandResult call(std::string_view name, std::string_view args) {
    // Dereferences run_command's outer result without a check, so call is used only with command
    // names found in the table.
    return *run_command(state, name, *util::read_json(args));
  }
  testutil::TempTree tree;
  ManagedState state;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<account::Account> account;
};

struct UrlCase {
  const char* name;
  const char* url;
  const char* opened;  // what the browser gets, or "" when refused
};

class OpenUrl : public AppCommands, public ::testing::WithParamInterface<UrlCase> {};

// Only https to the site's own host or its www host is opened, with no port, no user part, and no
// blank, control or backslash character. What reaches the browser is the URL written back out: a
// bare host gains "/", and the scheme is lowercased while the host keeps its case.
TEST_P(OpenUrl, OpensOnlyTheMakersSiteAsReserialised) {
  util::OrderedJson args = util::OrderedJson::object();
  args["url"] = GetParam().url;
  auto r = *run_command(state, "open_url", args);
  // The empty string in opened marks a case that must be refused.
  if (*GetParam().opened == '\0') {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "url_not_allowed");
    EXPECT_TRUE(opener->calls.empty());
  } else {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->is_null());
    ASSERT_EQ(opener->calls.size(), 1u);
    EXPECT_EQ(opener->calls[0].second, GetParam().opened);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenUrl,
    ::testing::Values(UrlCase{"site_path_and_query", "https://kovidj.com/trako?x=1#y", "https://kovidj.com/trako?x=1#y"},
                      UrlCase{"www", "https://www.kovidj.com", "https://www.kovidj.com/"},
                      UrlCase{"upper_case_host", "HTTPS://KOVIDJ.COM/a", "https://KOVIDJ.COM/a"},
                      UrlCase{"http", "http://kovidj.com/", ""},
                      UrlCase{"other_host", "https://evil.example/kovidj.com", ""},
                      UrlCase{"suffix_host", "https://kovidj.com.evil.example/", ""},
                      UrlCase{"sub_host", "https://api.kovidj.com/", ""},
                      UrlCase{"explicit_port", "https://kovidj.com:443/", ""},
                      UrlCase{"user", "https://me@kovidj.com/", ""},
                      UrlCase{"user_and_password", "https://me:pw@kovidj.com/", ""},
                      UrlCase{"space", "https://kovidj.com/a b", ""},
                      UrlCase{"leading_space", " https://kovidj.com/", ""},
                      UrlCase{"newline", "https://kovidj.com/\nx", ""},
                      UrlCase{"backslash", "https://evil.example\\@kovidj.com/", ""},
                      UrlCase{"no_scheme", "kovidj.com", ""},
                      UrlCase{"file", "file:///etc/passwd", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppCommands, OpenUrlReportsTheOpenersFailure) {
  opener->fail = true;
  auto r = call("open_url", R"({"url":"https://kovidj.com/"})");
  ASSERT_FALSE(r);
  // The opener's error text is passed on with the command name in front.
  EXPECT_EQ(r.error().message, "open_url: no browser");
}

TEST_F(AppCommands, OpenUpdateDownloadFallsBackToTheHomePage) {
  // A null, missing, unparseable, foreign-host or plain-http url each falls back to the home page.
  // A secure url on the api subdomain, refused by open_url, is accepted here, while a non-string
  // url is an argument error.
  for (const char* args : {R"({"url":null})", R"({})", R"({"url":"not a url"})", R"({"url":"https://evil.example/x"})",
                           R"({"url":"http://kovidj.com/x"})"}) {
    opener->calls.clear();
    auto r = call("open_update_download", args);
    ASSERT_TRUE(r) << args;
    ASSERT_EQ(opener->calls.size(), 1u);
    EXPECT_EQ(opener->calls[0].second, "https://kovidj.com") << args;
  }
  opener->calls.clear();
  ASSERT_TRUE(call("open_update_download", R"({"url":"https://api.kovidj.com/trako/app.deb"})"));
  EXPECT_EQ(opener->calls.at(0).second, "https://api.kovidj.com/trako/app.deb");
  EXPECT_FALSE(call("open_update_download", R"({"url":5})"));
}

TEST_F(AppCommands, OpenInExplorerOpensFoldersAndOnlyShowsFiles) {
  const auto folder = tree.mkdir("jobs/a");
  const auto file = tree.write("jobs/a/vocals.flac", "x");
  // An existing folder goes to open_folder and an existing file to reveal_file, so a file is shown
  // in its folder and never opened.
  ASSERT_TRUE(call("open_in_explorer", fmt::format(R"({{"path":"{}"}})", folder.string())));
  ASSERT_TRUE(call("open_in_explorer", fmt::format(R"({{"path":"{}"}})", file.string())));
  ASSERT_EQ(opener->calls.size(), 2u);
  EXPECT_EQ(opener->calls[0], std::make_pair(std::string("folder"), folder.string()));
  EXPECT_EQ(opener->calls[1], std::make_pair(std::string("reveal"), file.string()));

  const auto missing = (tree / "nothing here").string();
  auto r = call("open_in_explorer", fmt::format(R"({{"path":"{}"}})", missing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Path does not exist: " + missing);
  // The opener would read "<file>\0 more" as the file.
  r = call("open_in_explorer", fmt::format(R"({{"path":"{}\u0000 more"}})", file.string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "invalid args `path` for command `open_in_explorer`: invalid value: a path with a NUL character");
  EXPECT_EQ(opener->calls.size(), 2u);
}

// With no program for folders the answer names the folder to open by hand
// (a file's own folder); other failures keep the opener's text.
TEST_F(AppCommands, OpenInExplorerWithoutAProgramForFoldersNamesTheFolder) {
  const auto folder = tree.mkdir("jobs/Mi canción-1");
  const auto file = tree.write("jobs/Mi canción-1/stems/vocals.flac", "x");
  opener->fail = true;
  opener->fail_code = util::ErrorCode::not_found;
  // With not_found, the message names the folder itself, or the folder holding the file. Any other
  // failure code passes the opener's text on unchanged.
  for (const auto& [path, named] : {std::pair{folder, folder}, std::pair{file, file.parent_path()}}) {
    auto r = call("open_in_explorer", fmt::format(R"({{"path":"{}"}})", path.string()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "no se encontró ningún programa para abrir carpetas; abre a mano la carpeta " + named.string());
  }
  opener->fail_code = util::ErrorCode::process;
  auto r = call("open_in_explorer", fmt::format(R"({{"path":"{}"}})", folder.string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no browser");
}

TEST_F(AppCommands, UpdaterLogKeepsTheCollapsedFirst200Characters) {
  // 500 "ab" pairs with runs of blanks and line breaks between: 1000+ characters.
  std::string message = "  ";
  // Leading blanks and each run of spaces, newlines and tabs collapse to one space. "ñ" counts as
  // a single character in the 200-character cut, not as two bytes.
  for (int i = 0; i < 500; ++i) message += i % 2 ? "ñb \n\t " : "ab   ";
  util::OrderedJson args = util::OrderedJson::object();
  args["message"] = message;
  ASSERT_TRUE(*run_command(state, "updater_log", args));
  const auto errors = account->snapshot().recent_errors;
  ASSERT_EQ(errors.size(), 1u);
  // Each word "ab"/"ñb" and one blank: 3 characters; 200 characters hold 66
  // words and their blanks (198) and the first 2 characters of the 67th.
  std::string expected;
  // 66 words with one blank each take 66 × 3 = 198 characters, and the first two characters of
  // word 67 bring the total to exactly 200.
  for (int i = 0; i < 67; ++i) expected += (i % 2 ? "ñb" : "ab") + std::string(i < 66 ? " " : "");
  EXPECT_TRUE(errors[0].ends_with("actualizador: " + expected)) << errors[0];
}

TEST_F(AppCommands, SettingsSetTakesDefaultsForMissingMembers) {
  // Both settings start false. Sending only helpImprove then shows that errorReports is reset to
  // its default true rather than keeping the stored false, and the change is saved to the file.
  account->with_file([](account::AccountFile& f) { f.settings = {false, false}; });
  ASSERT_TRUE(call("settings_set", R"({"settings":{"helpImprove":true}})"));
  auto got = call("settings_get", "{}");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"errorReports":true,"helpImprove":true})");
  EXPECT_NE(testutil::slurp(tree / "account.json").find("\"helpImprove\": true"), std::string::npos);

  auto bad = call("settings_set", R"({"settings":{"helpImprove":"yes"}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid args `settings` for command `settings_set`: "))
      << bad.error().message;
  auto missing = call("settings_set", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `settings` for command `settings_set`: command settings_set missing required key settings");
}

TEST_F(AppCommands, EngineFlagsAreSetWhetherOrNotADownloadRuns) {
  auto& engine = state.get<EngineManager>();
  // The pause and cancel flags are set even though no download is running, so a download that
  // starts later would see them.
  ASSERT_TRUE(call("engine_pause", "{}"));
  EXPECT_TRUE(engine.download_control.pause_requested.load());
  EXPECT_FALSE(engine.download_control.cancel_requested.load());
  ASSERT_TRUE(call("engine_cancel", "{}"));
  EXPECT_TRUE(engine.download_control.cancel_requested.load());
}

TEST_F(AppCommands, RetryRefusesJobsThatAreNotFailedAssistantJobs) {
  auto& app = state.get<AppState>();
  // Three jobs are set up. One is a UI job with no third argument, and one is done but has a
  // stored request. The last is failed but has no request, so none of the three can be retried.
  register_job(*app.job_queue, "ui-job", "fast", std::nullopt);
  register_job(*app.job_queue, "ai-done", "fast", "Claude");
  register_job(*app.job_queue, "ai-failed-no-request", "fast", "Claude");
  app.job_queue->with([](JobQueue& q) {
    for (auto& r : q) {
      if (r.id == "ui-job") r.status = JobStatus::failed;
      if (r.id == "ai-done") {
        r.status = JobStatus::done;
        r.request = SeparateRequest{"/song.wav"};
      }
      if (r.id == "ai-failed-no-request") r.status = JobStatus::failed;
    }
  });
  for (const char* id : {"ui-job", "ai-done", "ai-failed-no-request", "unknown"}) {
    // The ids are sent with blanks around them, and the unknown id gets the same refusal as the
    // three real jobs.
    auto r = call("retry_ai_job", fmt::format(R"({{"jobId":"  {} "}})", id));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, "Este pedido ya no se puede reintentar. Pídeselo otra vez a tu IA.") << id;
  }
  auto missing = call("retry_ai_job", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `jobId` for command `retry_ai_job`: command retry_ai_job missing required key jobId");
  // A refused retry removes nothing, so all three registered jobs stay in the queue.
  EXPECT_EQ(app.job_queue->with([](JobQueue& q) { return q.size(); }), 3u);
}

TEST_F(AppCommands, AccountCommandsNeedTheAccountFromTheSetUpStep) {
  ManagedState bare;
  // Without an account registered, settings_get fails with a message naming the missing state and
  // the command.
  auto r = *run_command(bare, "settings_get", util::OrderedJson::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "state `account` is not ready for command `settings_get`");
}

TEST(CheckedHttpsUrl, ComparesHostsWithoutLetterCase) {
  // The host match ignores letter case. A trailing dot is a different host and is refused, as is a
  // C1 control character in the path.
  EXPECT_TRUE(checked_https_url("https://Api.Kovidj.com/x", {"api.kovidj.com"}));
  EXPECT_FALSE(checked_https_url("https://api.kovidj.com./x", {"api.kovidj.com"}));
  EXPECT_FALSE(checked_https_url("https://kovidj.com/\xc2\x85", {"kovidj.com"}));  // U+0085, a C1 control
}

}  // namespace
}  // namespace lib
