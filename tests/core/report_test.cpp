// SPDX-License-Identifier: MIT
#include "account_cmds/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "account/clock.h"
#include "account_fixture.h"
#include "engine/preflight.h"
#include "lib/command_table.h"
#include "service_standin.h"
#include "system_report/system_report.h"
#include "temp_tree.h"
#include "util/text.h"

namespace account_cmds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using account::Account;
using account::AccountFile;
using testutil::ServiceStandin;
using testutil::TempTree;
using util::Json;
using Clock = std::chrono::steady_clock;

// Replaces the shared preflight result inside the cache's `with` accessor. `std::nullopt` empties
// it, so a report that needs runtime data must start a real preflight.
void set_preflight_cache(std::optional<engine::ToolCheck> check) {
  engine::preflight_cache().with([&](std::optional<engine::ToolCheck>& slot) { slot = std::move(check); });
}

// The fixture builds a signed-in account saved to disk, an API aimed at the local ServiceStandin,
// and an engine whose python is a script that touches "<script>.ran" when started. Tests check for
// that file to prove that no preflight ran.
class Report : public testing::Test {
 protected:
  void SetUp() override {
    AccountFile f = testutil::signed_in_ana();
    account = std::make_shared<Account>(t / "data/account.json", f);
    ASSERT_TRUE(account->save_now().ok());
    // The API's base address comes only from this environment map, so every request reaches
    // `service`.
    auto made = account::HttpApi::create(platform::Environment({{"TRAKO_API_BASE", service.base()}}));
    ASSERT_TRUE(made.ok());
    api = std::make_shared<account::HttpApi>(*made);
    // Limits how long a request may take, so a hung reply fails the test instead of stalling it.
    api->settings.total_timeout = 5000ms;
    auto state = std::make_shared<lib::AppState>();
    state->jobs_dir = t / "engine home/jobs";
    state->engine_home = t / "engine home";
    // A worker that leaves a mark when a preflight starts it.
    state->python = t.write("python", "#!/bin/sh\ntouch \"$0.ran\"\n");
    // Makes the written script executable; without this it could not be started as the worker.
    fs::permissions(state->python, fs::perms::owner_all);
    state->worker_script = t.write("separate.py");
    state->python_override = true;
    engine = std::make_shared<lib::EngineManager>(t / "engine home", state);
    engine::ToolCheck cached;
    cached.device = "cpu";
    cached.message = "Listo";
    // This cached result is what reports read as runtime.device, so they need no worker run while
    // it is set.
    set_preflight_cache(cached);
    app.manage(api);
    app.manage(account);
    app.manage(engine);
  }
  // The cache outlives the fixture, so it is emptied here; otherwise a later test would see this
  // cpu result.
  void TearDown() override { set_preflight_cache(std::nullopt); }

  // `log` and `system` choose whether recent errors and the system report are attached.
  util::Result<util::OrderedJson> send(std::string_view message, bool log, bool system) {
    return report_problem(*account, *api, *engine, message, log, system, env);
  }

  // Keeps only the requests to "/feedback", so other requests the service records do not change
  // the counts.
  std::vector<testutil::RecordedRequest> feedback() const {
    std::vector<testutil::RecordedRequest> out;
    for (auto& r : service.requests())
      if (r.path == "/feedback") out.push_back(r);
    return out;
  }

  // Replaces the account's recent_errors list through `with_file`.
  void set_errors(std::vector<std::string> errors) {
    account->with_file([&](AccountFile& f) { f.recent_errors = std::move(errors); });
  }

  TempTree t;
  ServiceStandin service;
  // HOME points inside the temp tree, so nothing outside the test is read as the user's home.
  platform::Environment env{{"HOME", (t / "home").string()}};
  std::shared_ptr<Account> account;
  std::shared_ptr<account::HttpApi> api;
  std::shared_ptr<lib::EngineManager> engine;
  // `run_command` looks up the account, API and engine among the objects managed here.
  lib::ManagedState app;
};

// With neither attachment, both members are null. With the log asked for but nothing recorded,
// recent_errors is still null rather than an empty string, and a preview never contacts the
// service.
TEST_F(Report, PreviewShowsNothingThatIsNotAttached) {
  EXPECT_EQ(report_preview(*account, *engine, false, false, env),
            util::OrderedJson({{"recent_errors", nullptr}, {"system_report", nullptr}}));
  // The log attached, but nothing recorded.
  EXPECT_EQ(report_preview(*account, *engine, true, false, env)["recent_errors"], nullptr);
  EXPECT_TRUE(service.requests().empty());
}

// The attachment holds whole entries, the newest that fit in 2000
// characters: a cut inside one would start the report with a fragment that
// reads as an entry of its own.
struct AttachmentCase {
  const char* name;
  std::vector<std::string> errors;
  std::string expected;
};
void PrintTo(const AttachmentCase& c, std::ostream* os) { *os << c.name; }

// Reuses the Report fixture, so each case starts with a fresh account.
class Attachment : public Report, public testing::WithParamInterface<AttachmentCase> {};

TEST_P(Attachment, StartsAtAnEntry) {
  set_errors(GetParam().errors);
  const auto preview = report_preview(*account, *engine, true, false, env);
  ASSERT_TRUE(preview["recent_errors"].is_string());
  const std::string attached = preview["recent_errors"];
  EXPECT_EQ(attached, GetParam().expected);
  // The limit counts code points, not bytes; the two-byte "ñ" entries would count about double in
  // bytes.
  EXPECT_LE(util::to_code_points(attached).size(), kRecentErrorsAttachmentChars);
  // Each expected attachment starts at a real stamp, never partway through an entry.
  EXPECT_TRUE(attached.starts_with("[2025-03-06 21:00:")) << attached.substr(0, 60);
}

// An entry of 1000 "ñ" after its 23-character stamp: 1023 characters, two
// bytes each but the stamp's.
std::string entry(int second, std::size_t chars = 1000, std::string_view body = "ñ") {
  // The stamp with its trailing blank is 23 characters; padding the second to two digits keeps
  // that length for every second used.
  std::string text = fmt::format("[2025-03-06 21:00:{:02}Z] ", second);
  for (std::size_t i = 0; i < chars; ++i) text += body;
  return text;
}

// 676 characters that read as an entry of 21:00:59.
std::string forged() {
  // The text begins like a stamp dated later than every real entry used with it, then is padded
  // with 'y' to exactly 676 ASCII characters, so `size()` equals the character count.
  std::string text = "[2025-03-06 21:00:59Z] entrada falsa ";
  return text + std::string(676 - text.size(), 'y');
}

// Joined entries are separated by one line feed, counted as one character. An entry too long on
// its own is cut to 23 + 1977 = 2000 characters, keeping its stamp at the start.
INSTANTIATE_TEST_SUITE_P(
    Cases, Attachment,
    testing::Values(
        // 3 × 1023 + 2 = 3071 characters: two entries would be 2047.
        AttachmentCase{"only_the_newest_fits", {entry(0), entry(1), entry(2)}, entry(2)},
        // 1023 + 1 + 900 + 23 = 1947: the two newest, whole.
        AttachmentCase{"the_newest_two_fit", {entry(0), entry(1), entry(2, 900, "x")},
                       entry(1) + "\n" + entry(2, 900, "x")},
        // Exactly 2000: 23 + 976 + 1 + 23 + 977.
        AttachmentCase{"exactly_the_limit", {entry(0, 5), entry(1, 976, "a"), entry(2, 977, "b")},
                       entry(1, 976, "a") + "\n" + entry(2, 977, "b")},
        // Where the last 2000 characters would begin, an older entry holds
        // words that read as an entry of their own: the attachment never
        // begins there. 23 + 300 + 676, then 1 + 1323.
        AttachmentCase{"a_forged_entry_inside_an_older_one",
                       {entry(0, 300, "x") + forged(), entry(2, 1300, "z")},
                       entry(2, 1300, "z")},
        // An older file's entry longer than the attachment keeps its start.
        AttachmentCase{"one_entry_longer_than_the_attachment", {entry(0), entry(1, 2500, "w")},
                       entry(1, 1977, "w")}),
    [](const auto& info) { return std::string(info.param.name); });

// Stored entries are cleaned again when attached: the e-mail becomes `<correo>` and the path
// `<ruta>`.
TEST_F(Report, RecentErrorsAreCleanedAgainBeforeTheyLeave) {
  set_errors({"[2025-03-06 21:00:00Z] error de ana@example.com en /home/ana/Música/canción.mp3"});
  EXPECT_EQ(report_preview(*account, *engine, true, false, env)["recent_errors"],
            "[2025-03-06 21:00:00Z] error de <correo> en <ruta>");
}

// The preview holds the system report exactly as it would be sent, with the runtime taken from the
// cached check. The missing python.ran shows that no worker was started to build it.
TEST_F(Report, PreviewCarriesTheSystemReportAsItWouldBeSent) {
  const auto preview = report_preview(*account, *engine, false, true, env);
  const auto& r = preview["system_report"];
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["app"], "trako");
  EXPECT_EQ(r["app_version"], "0.2.2");
  EXPECT_EQ(r["settings"], util::OrderedJson({{"account", {{"signed_in", true}}}, {"error_reports", true},
                                              {"help_improve", false}}));
  EXPECT_EQ(r["runtime"]["device"], "cpu") << "the cached snapshot";
  EXPECT_EQ(r["runtime"]["install"], util::OrderedJson({{"engine_variant", nullptr}, {"packages", util::OrderedJson::array()}}));
  EXPECT_FALSE(fs::exists(t / "python.ran"));
}

// Both refusals happen before anything is gathered. The cache is emptied first, so any gathering
// would have had to start the worker, and no mark file proves it never ran.
TEST_F(Report, SignedOutOrBlankIsRefusedBeforeAnythingIsGathered) {
  set_preflight_cache(std::nullopt);
  auto blank = send(" \n\t ", true, true);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "empty_message");
  ASSERT_TRUE(account->sign_out());
  auto out = send("hola", true, true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "TRAKO_SIGNED_OUT");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs::exists(t / "python.ran")) << "no preflight was started";
}

// Only the ends of the message are trimmed; the e-mail inside it is sent unmasked. The whole body
// string is compared, so any extra or missing member fails. The reply carries only the reference.
TEST_F(Report, TheMessageTravelsTrimmedWithEightMembersAndTheReferenceComesBack) {
  auto sent = send("  La exportación falla; escríbeme a otra@example.com \n", false, false);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->dump(), R"({"reference":"KOVI-000001"})");
  const auto requests = feedback();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, Json({{"app", "trako"},
                                    {"app_version", "0.2.2"},
                                    {"device_fingerprint", "fp-0123456789abcdef"},
                                    {"dj_name", "DJ Ana"},
                                    {"email", "ana@example.com"},
                                    {"message", "La exportación falla; escríbeme a otra@example.com"},
                                    {"os", "macos"},
                                    {"type", "bug"}})
                                  .dump());
}

// When attached, recent_errors and system_report become members of the body. When the log is asked
// for but empty, the member is left out entirely, unlike the preview's null.
TEST_F(Report, AttachmentsArriveWithTheMessage) {
  set_errors({"[2025-03-06 21:00:00Z] login: network_error"});
  auto sent = send("falla", true, true);
  ASSERT_TRUE(sent) << sent.error().message;
  const auto body = util::read_json_sorted(feedback().at(0).body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["recent_errors"], "[2025-03-06 21:00:00Z] login: network_error");
  EXPECT_EQ((*body)["system_report"]["v"], 1);
  EXPECT_EQ((*body)["system_report"]["settings"]["account"]["signed_in"], true);

  // The log asked for but empty: no member at all.
  set_errors({});
  ASSERT_TRUE(send("falla", true, false));
  const auto second = util::read_json_sorted(feedback().at(1).body);
  EXPECT_FALSE(second->contains("recent_errors"));
  EXPECT_FALSE(second->contains("system_report"));
}

// `mode` is written to the service's feedback-mode file, and `error` is the message expected back.
struct ReplyCase {
  const char* name;
  const char* mode;  // the stand-in's feedback-mode; "close" drops the connection
  const char* error;
};

class FeedbackReply : public Report, public testing::WithParamInterface<ReplyCase> {};

// Every failure kind sends exactly one request, records nothing in recent_errors, and leaves the
// account signed in.
TEST_P(FeedbackReply, IsTheServiceErrorCode) {
  if (std::string_view(GetParam().mode) == "close")
    service.script({{"/feedback", {{"action", "close"}}}});
  else
    service.set_file("feedback-mode", GetParam().mode);
  auto sent = send("falla", false, false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, GetParam().error);
  EXPECT_EQ(feedback().size(), 1u) << "nothing is retried";
  EXPECT_TRUE(account->snapshot().recent_errors.empty()) << "nothing is stored";
  EXPECT_TRUE(account->state().signed_in) << "a rejection does not sign out here";
}

INSTANTIATE_TEST_SUITE_P(Modes, FeedbackReply,
                         testing::Values(ReplyCase{"Refused", "refused rate_limited", "rate_limited"},
                                         ReplyCase{"NoReference", "no_reference", "invalid_server_response"},
                                         ReplyCase{"ServerErrorWithoutBody", "500", "http_500"},
                                         ReplyCase{"RejectedSession", "401 device_mismatch", "device_mismatch"},
                                         ReplyCase{"ConnectionClosed", "close", "network_error"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The user thread waits for the slow script's mark, then signs out during its two-second sleep.
// Because the reply is still a sign-out refusal with no request sent, sign-in must be checked
// again after gathering.
TEST_F(Report, SigningOutDuringASlowGatherSendsNothing) {
  // No cached snapshot, and a worker whose preflight takes two seconds.
  set_preflight_cache(std::nullopt);
  engine->app->python = t.write("slow-python", "#!/bin/sh\ntouch \"$0.ran\"\nsleep 2\n"
                                               "echo '{\"stage\":\"preflight\",\"device\":\"cpu\",\"ffmpeg\":true}'\n");
  fs::permissions(engine->app->python, fs::perms::owner_all);
  std::thread user([&] {
    // Polls every 20 ms, giving up after 10 s so a script that never starts cannot hang the test.
    for (const auto until = Clock::now() + 10s; !fs::exists(t / "slow-python.ran") && Clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(account->sign_out());
  });
  auto sent = send("falla", true, true);
  // Joined before the result is checked, so the sign-out has finished by then.
  user.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "TRAKO_SIGNED_OUT");
  EXPECT_TRUE(feedback().empty());
}

// Ten jobs of about 5 KB each push the report past kMaxReportBytes, so some jobs must be dropped
// to fit.
TEST_F(Report, TenHugeRecentJobsStayWithinTheReportLimitKeepingTheNewest) {
  // Jobs as an older version stored them: uncut details and 100 stages of
  // 32 characters, about 5 KB each as JSON, 50 KB for the ten.
  account->with_file([](AccountFile& f) {
    for (int i = 1; i <= 10; ++i) {
      account::RecentJob job;
      job.code = fmt::format("JOB{:05}", i);
      // `at` grows with `i`, so JOB00010 is the newest.
      job.at = 1741298400 + static_cast<std::uint64_t>(i);
      job.kind = "separation";
      job.error_detail = std::string(5000, 'e');
      for (int s = 0; s < 100; ++s) job.stages.push_back({fmt::format("{:032}", s), 1000});
      f.recent_jobs.push_back(std::move(job));
    }
  });
  auto sent = send("falla", false, true);
  ASSERT_TRUE(sent) << sent.error().message;
  const auto body = util::read_json_sorted(feedback().at(0).body);
  const Json& report = (*body)["system_report"];
  EXPECT_LE(system_report::json_size(report), system_report::kMaxReportBytes);
  const Json& recent = report["recent"];
  ASSERT_FALSE(recent.empty());
  ASSERT_LT(recent.size(), 10u) << "some had to go";
  // Newest first, and the ones that stayed are the newest.
  for (std::size_t i = 0; i < recent.size(); ++i) EXPECT_EQ(recent[i]["code"], fmt::format("JOB{:05}", 10 - i));
  // The 5000-character detail arrives cut to 300; it is all ASCII, so bytes equal characters.
  EXPECT_EQ(recent[0]["error_detail"].get<std::string>().size(), 300u);
}

// --- Through the command table --------------------------------------------------

TEST_F(Report, CommandsReadTheirArgumentsByTheirCamelCaseNames) {
  // `run_command` returns a nested result: the outer one is the dispatch and the inner one is the
  // command's own result. The blank message parses fine and fails inside.
  auto blank = lib::run_command(app, "report_problem", {{"message", "  "}, {"attachLog", true}, {"attachSystem", true}});
  ASSERT_TRUE(blank && !*blank);
  EXPECT_EQ(blank->error().message, "empty_message");
  EXPECT_TRUE(service.requests().empty());

  auto sent = lib::run_command(app, "report_problem", {{"message", "hola"}, {"attachLog", false}, {"attachSystem", false}});
  ASSERT_TRUE(sent && *sent) << (*sent).error().message;
  EXPECT_EQ(**sent, util::OrderedJson({{"reference", "KOVI-000001"}}));

  auto preview = lib::run_command(app, "report_preview", {{"attachLog", false}, {"attachSystem", false}});
  ASSERT_TRUE(preview && *preview);
  EXPECT_EQ(**preview, util::OrderedJson({{"recent_errors", nullptr}, {"system_report", nullptr}}));

  // A wrongly typed argument also comes back as the inner error, with a message naming the
  // argument, the command and the type mismatch.
  auto missing = lib::run_command(app, "report_preview", {{"attachLog", "yes"}});
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().message,
            "invalid args `attachLog` for command `report_preview`: invalid type: string \"yes\", expected a boolean");
}

}  // namespace
}  // namespace account_cmds
