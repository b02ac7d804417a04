// SPDX-License-Identifier: MIT
#include "account/telemetry.h"

#include <gtest/gtest.h>

#include <regex>

#include "account/account.h"
#include "account/clock.h"
#include "account_cmds/telemetry.h"
#include "account_fixture.h"
#include "service_standin.h"
#include "temp_tree.h"
#include "util/tasks.h"

namespace account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ServiceStandin;
using testutil::TempTree;

class Telemetry : public testing::Test {
 protected:
  Telemetry() : service({.watch = t / "account.json"}) {}

  void SetUp() override {
    AccountFile f = testutil::signed_in_ana();
    // The counter starts at 41, so the first event sent is number 42.
    f.telemetry_seq = 41;
    account = std::make_shared<Account>(t / "account.json", f);
    // Saved to disk first, because saved_seq reads the file and not the object in memory.
    ASSERT_TRUE(account->save_now().ok());
    auto made = HttpApi::create(platform::Environment({{"TRAKO_API_BASE", service.base()}}));
    ASSERT_TRUE(made.ok());
    api = std::make_shared<HttpApi>(*made);
    // Short client time-outs keep the service-down cases within their three-second limit.
    api->settings.connect_timeout = 1000ms;
    api->settings.total_timeout = 1000ms;
    // spawn_telemetry finds the API and the account through this state. An empty state spawns
    // nothing.
    app.manage(api);
    app.manage(account);
  }

  void consent(bool error_reports, bool help_improve) {
    // Settings takes error_reports first and help_improve second.
    account->with_file([&](AccountFile& f) { f.settings = Settings{error_reports, help_improve}; });
  }

  // Starts the task the way the job end does, and waits for it.
  void spawn(bool usage, std::string name, util::Json details, std::vector<std::string> names = {}) {
    account_cmds::spawn_telemetry(app, std::move(names), usage, std::move(name), std::move(details), tasks);
    ASSERT_TRUE(tasks.wait_idle(10s));
  }

  // Loads the account from disk again, so it shows what was saved, not what is in memory.
  std::uint64_t saved_seq() { return Account::load(t.root()).account->snapshot().telemetry_seq; }

  TempTree t;
  ServiceStandin service;
  std::shared_ptr<Account> account;
  std::shared_ptr<HttpApi> api;
  lib::ManagedState app;
  // tasks is declared last, so it is destroyed first. Its destructor waits for tasks in flight
  // while the API, account and service still exist.
  util::TaskRunner tasks;
};

TEST_F(Telemetry, UsageEventArrivesAsExactSortedJson) {
  consent(true, true);
  const std::uint64_t before = now_unix_ms();
  // Details built out of key order; they arrive sorted.
  util::OrderedJson built;
  built["profile"] = "fast";
  built["duration_ms"] = 65000;
  built["device"] = "auto";
  built["device_used"] = "cpu";
  built["device_fallback"] = false;
  spawn(true, "song_separated", util::Json(built));
  const std::uint64_t after = now_unix_ms();

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/telemetry");
  std::smatch m;
  const std::string& body = requests[0].body;
  // The id and the timestamp vary from run to run, so they are pulled out first and then spliced
  // into the exact expected body.
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"re("id":"(evt-[0-9a-f-]{36})".*"timestamp_unix_ms":(\d+))re")))
      << body;
  const std::string id = m[1];
  const std::uint64_t stamp = std::stoull(m[2]);
  // The id is "evt-" followed by a version-4 UUID layout.
  EXPECT_TRUE(std::regex_match(id, std::regex("evt-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // seq is 42, one past the stored 41, and the event type is "usage" because the first argument to
  // spawn was true.
  EXPECT_EQ(body, R"({"analytics_id":"an-0123456789abcdef","app":"trako","app_version":"0.2.2",)"
                  R"("device_fingerprint":"fp-0123456789abcdef","dj_name":"DJ Ana","email":"ana@example.com",)"
                  R"("events":[{"details":{"device":"auto","device_fallback":false,"device_used":"cpu",)"
                  R"("duration_ms":65000,"profile":"fast"},"event_name":"song_separated","event_type":"usage",)"
                  R"("id":")" + id + R"(","seq":42,"timestamp_unix_ms":)" + std::to_string(stamp) +
                      R"(}],"platform":"macos"})");
}

TEST_F(Telemetry, EachEventTakesTheNextNumberSavedBeforeItLeaves) {
  consent(true, true);
  spawn(true, "song_separated", {{"profile", "fast"}});
  spawn(false, "separation_failed", {{"profile", "fast"}, {"error", "boom"}});
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The two events take 42 and 43, in the order they were spawned.
    const std::uint64_t seq = 42 + i;
    auto sent = util::read_json_sorted(requests[i].body);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ((*sent)["events"][0]["seq"], seq);
    // account.json as it was when the request arrived already held the number.
    ASSERT_TRUE(requests[i].watched);
    auto on_disk = util::read_json_sorted(*requests[i].watched);
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ((*on_disk)["telemetry_seq"], seq);
  }
  // The file keeps the last number given out.
  EXPECT_EQ(saved_seq(), 43u);
}

struct ConsentCase {
  const char* name;
  bool error_reports;
  bool help_improve;
  bool usage_sent;
  bool error_sent;
};
// Prints only the case name, so failure messages stay short.
void PrintTo(const ConsentCase& c, std::ostream* os) { *os << c.name; }

class TelemetryConsent : public Telemetry, public testing::WithParamInterface<ConsentCase> {};

TEST_P(TelemetryConsent, EachEventNeedsItsOwnConsent) {
  const ConsentCase& c = GetParam();
  // A usage event needs help_improve, and an error event needs error_reports.
  consent(c.error_reports, c.help_improve);
  spawn(true, "song_separated", {{"profile", "fast"}});
  spawn(false, "separation_failed", {{"profile", "fast"}, {"error", "x"}});
  std::vector<std::string> types;
  for (const auto& r : service.requests())
    types.push_back(util::read_json_sorted(r.body)->at("events")[0]["event_type"].get<std::string>());
  std::vector<std::string> expected;
  if (c.usage_sent) expected.push_back("usage");
  if (c.error_sent) expected.push_back("error");
  EXPECT_EQ(types, expected);
  EXPECT_EQ(saved_seq(), 41u + expected.size()) << "only sent events take a number";
}

// Each row gives the name, error_reports, help_improve, and whether a usage event and an error
// event are expected to be sent.
INSTANTIATE_TEST_SUITE_P(Cases, TelemetryConsent,
                         testing::Values(ConsentCase{"defaults_errors_only", true, false, false, true},
                                         ConsentCase{"both", true, true, true, true},
                                         ConsentCase{"usage_only", false, true, true, false},
                                         ConsentCase{"none", false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Telemetry, SignedOutSendsNothingAndKeepsTheCounter) {
  consent(true, true);
  // With dj_name cleared, the account counts as signed out.
  account->with_file([](AccountFile& f) { f.dj_name.reset(); });
  // The arguments after the account and the API are the names to clip, the usage flag, the event
  // name and the details.
  EXPECT_EQ(send_telemetry(*account, *api, {}, false, "separation_failed", {{"error", "x"}}),
            TelemetryOutcome::signed_out);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(account->snapshot().telemetry_seq, 41u);
}

TEST_F(Telemetry, FailedSaveDropsTheEvent) {
  consent(true, true);
  // A non-empty directory takes the path account.json.tmp, which the test relies on to make the
  // save fail.
  fs::create_directories(t / "account.json.tmp/blocker");
  EXPECT_EQ(send_telemetry(*account, *api, {}, true, "song_separated", {{"profile", "fast"}}),
            TelemetryOutcome::not_saved);
  EXPECT_TRUE(service.requests().empty());
  // The counter is put back in memory too, so it matches the file.
  EXPECT_EQ(account->snapshot().telemetry_seq, 41u) << "the counter stays as the file has it";
  EXPECT_EQ(saved_seq(), 41u);
}

TEST_F(Telemetry, DetailTextsAreCleanedAndCut) {
  consent(true, true);
  // The full path, the file name and the name without its extension are all given as names to
  // clip.
  const std::vector<std::string> names{"/Users/ana/Music/Fiesta.mp3", "Fiesta.mp3", "Fiesta"};
  util::Json details = {
      {"profile", "fast"},
      {"device_name", std::string(600, 'g')},
      {"nested", {{"list", {"Fiesta en casa", "/Users/ana/otra.wav", 3}}}},
  };
  spawn(true, "song_separated", details, names);
  auto sent = util::read_json_sorted(service.requests().at(0).body);
  ASSERT_TRUE(sent.ok());
  const util::Json& d = (*sent)["events"][0]["details"];
  // String values are cut to 500 characters.
  EXPECT_EQ(d["device_name"], std::string(500, 'g'));
  // Strings nested in objects and arrays are cleaned too. A name inside text becomes <archivo> and
  // a path becomes <ruta>, while numbers stay.
  EXPECT_EQ(d["nested"]["list"], util::Json({"<archivo> en casa", "<ruta>", 3}));
  EXPECT_EQ(d["profile"], "fast");
}

// The error text of an error event gets the full error-text cleaning: the
// path-word pass alone would leave e-mail addresses and tag values in it.
TEST_F(Telemetry, ErrorTextLosesEmailsAndTagValues) {
  const std::vector<std::string> names{"Fiesta.mp3"};
  const std::string error =
      "Fallo de ana@example.com al leer Fiesta.mp3\n    title           : Mi Canción\n    artist: Ana";
  spawn(false, "separation_failed", {{"stage", "separation"}, {"error", error}}, names);
  auto sent = util::read_json_sorted(service.requests().at(0).body);
  ASSERT_TRUE(sent.ok());
  // The e-mail address becomes <correo> and the file name becomes <archivo>. Each value after a
  // tag's colon becomes <etiqueta>, with the blanks before it kept.
  EXPECT_EQ((*sent)["events"][0]["details"]["error"],
            "Fallo de <correo> al leer <archivo>\n    title           : <etiqueta>\n    artist: <etiqueta>");
  EXPECT_EQ((*sent)["events"][0]["event_type"], "error");
}

struct DownCase {
  const char* name;
  // For each case, the service either follows a script for /telemetry or, when the script is null,
  // is replaced by a port where nothing listens.
  util::Json script;  // null: nothing listens
};
void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }

class TelemetryServiceDown : public Telemetry, public testing::WithParamInterface<DownCase> {};

// A broken service never delays the job end, and the next event still goes out.
TEST_P(TelemetryServiceDown, JobEndGoesOn) {
  consent(true, true);
  if (GetParam().script.is_null()) {
    // A closed local port, so the connection is refused.
    api->base = "http://127.0.0.1:" + std::to_string(testutil::closed_port());
  } else {
    service.script({{"/telemetry", GetParam().script}});
  }
  const auto start = std::chrono::steady_clock::now();
  // Called directly instead of through the fixture's spawn, so the time until it returns can be
  // measured.
  account_cmds::spawn_telemetry(app, {}, true, "song_separated", {{"profile", "fast"}}, tasks);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "the job end does not wait";
  ASSERT_TRUE(tasks.wait_idle(5s)) << "the task ends within the client's time-out";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(saved_seq(), 42u) << "the number is spent even though nothing arrived";

  // Clears the script and points the API back at the service for the follow-up event.
  service.script(util::Json::object());
  api->base = service.base();
  spawn(true, "song_separated", {{"profile", "fast"}});
  auto last = util::read_json_sorted(service.requests().back().body);
  ASSERT_TRUE(last.ok());
  // The lost event's number is not reused.
  EXPECT_EQ((*last)["events"][0]["seq"], 43u) << "no retry: the service sees a gap when the first was lost";
}

// The four failures are a refused connection, an HTTP 500 reply, no reply at all (bounded by the
// one-second time-outs), and a closed connection.
INSTANTIATE_TEST_SUITE_P(Cases, TelemetryServiceDown,
                         testing::Values(DownCase{"refused", nullptr},
                                         DownCase{"error_500", {{"status", 500}, {"body", R"({"error":"x"})"}}},
                                         DownCase{"never_answers", {{"action", "hang"}}},
                                         DownCase{"closes", {{"action", "close"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TelemetryTask, NothingBeforeStartUpRegisteredTheAccount) {
  lib::ManagedState empty;
  util::TaskRunner tasks;
  // Neither an account nor an API is registered in this state, so spawn_telemetry starts no task.
  account_cmds::spawn_telemetry(empty, {}, true, "song_separated", util::Json::object(), tasks);
  EXPECT_EQ(tasks.in_flight(), 0u);
}

TEST(ClipJsonStrings, LeavesKeysAndOtherValues) {
  const std::vector<std::string> names{"Secreto"};
  const util::Json in = {{"Secreto", "Secreto"}, {"n", 1.5}, {"b", true}, {"z", nullptr}};
  // Only string values are matched against the names. An object key equal to a name is kept, and
  // so are numbers, booleans and null.
  EXPECT_EQ(clip_json_strings(in, names),
            util::Json({{"Secreto", "<archivo>"}, {"n", 1.5}, {"b", true}, {"z", nullptr}}));
}

}  // namespace
}  // namespace account
