// SPDX-License-Identifier: MIT
#include "account_fixture.h"
#include "account/sign_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "account/account.h"
#include "account/clock.h"
#include "account/http_api.h"
#include "account_cmds/sign_in.h"
#include "lib/command_table.h"
#include "lib/second_instance.h"
#include "recording_sink.h"
#include "service_standin.h"
#include "temp_tree.h"
#include "util/log.h"
#include "util/tasks.h"

namespace account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ServiceStandin;
using testutil::TempTree;
using Clock = std::chrono::steady_clock;

std::int64_t now() { return static_cast<std::int64_t>(now_unix_secs()); }

// --- Deep links ------------------------------------------------------------------

struct TicketCase {
  // Becomes the test's name suffix through the name generator at the end of the instantiation.
  const char* name;
  const char* link;
  // std::nullopt means the link must yield no ticket at all, while an empty string means a ticket
  // pair that has no value, as in TicketWithoutValue.
  std::optional<std::string> ticket;
};

// Holds no state; each TicketCase below runs as its own test.
class SignInTicket : public testing::TestWithParam<TicketCase> {};

TEST_P(SignInTicket, IsReadFromTheFirstTicketPairOfASignInLink) {
  // The link is streamed into the failure message so a failing case shows which input broke.
  EXPECT_EQ(sign_in_ticket(GetParam().link), GetParam().ticket) << GetParam().link;
}

// Together the cases pin the rules: the scheme matches in any case but the host "oauth" only in
// lower case, the host may also stand as the path, the query is decoded form-style ("a+b%2Bc"
// gives "a b+c"), the first ticket pair wins, the fragment is dropped and blanks around the whole
// link are trimmed.
INSTANTIATE_TEST_SUITE_P(
    Links, SignInTicket,
    testing::Values(TicketCase{"Plain", "trakokovi://oauth?ticket=tk-123", "tk-123"},
                    // Without "//" the path names the host.
                    TicketCase{"WithoutSlashes", "trakokovi:oauth?ticket=tk-1", "tk-1"},
                    TicketCase{"TripleSlashAndTrailingSlash", "trakokovi:///oauth/?ticket=tk-2", "tk-2"},
                    TicketCase{"PathOauth", "trakokovi://x/oauth/?ticket=tk-3", "tk-3"},
                    TicketCase{"SchemeInCapitals", "TRAKOKOVI://oauth?ticket=tk-4", "tk-4"},
                    // "+" is a blank, "%2B" a plus; bad UTF-8 becomes U+FFFD.
                    TicketCase{"PlusAndPercent", "trakokovi://oauth?ticket=a+b%2Bc", "a b+c"},
                    TicketCase{"EmptyPiecesAndBadUtf8", "trakokovi://oauth?&&x=1&ticket=%FF", "\xEF\xBF\xBD"},
                    TicketCase{"FirstTicketCounts", "trakokovi://oauth?ticket=first&ticket=second", "first"},
                    TicketCase{"FragmentDropped", "trakokovi://oauth?ticket=tk-5#fragment", "tk-5"},
                    TicketCase{"SurroundingBlanks", "  trakokovi://oauth?ticket=tk-6\n", "tk-6"},
                    TicketCase{"TicketWithoutValue", "trakokovi://oauth?ticket", ""},
                    TicketCase{"HostInCapitals", "trakokovi://OAuth?ticket=tk", std::nullopt},
                    TicketCase{"OtherHost", "trakokovi://other?ticket=tk", std::nullopt},
                    TicketCase{"OtherScheme", "https://oauth?ticket=tk", std::nullopt},
                    TicketCase{"NoTicketPair", "trakokovi://oauth?code=tk", std::nullopt},
                    TicketCase{"NoQuery", "trakokovi://oauth", std::nullopt},
                    TicketCase{"NotAUrl", "--minimized", std::nullopt},
                    TicketCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verifier, IsSixtyFourHexDigitsFromTwoVersionFourUuids) {
  auto a = make_verifier();
  auto b = make_verifier();
  // Both must succeed before they are dereferenced below.
  ASSERT_TRUE(a && b);
  // Each 32-character half is 12 hex digits, the version digit 4, 3 hex digits, one of 8, 9, a or
  // b, then 15 hex digits: 12+1+3+1+15 = 32, and two halves give 64.
  EXPECT_TRUE(std::regex_match(*a, std::regex("([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}){2}")))
      << *a;
  // Two calls in a row must differ, so no verifier is reused across sign-ins.
  EXPECT_NE(*a, *b);
  // The standard test vector of SHA-256.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SignInPage, JoinsTheBaseWithoutItsTrailingSlashes) {
  EXPECT_EQ(sign_in_page("https://api.example//", "google", "ab12"),
            "https://api.example/auth/google/start?app=trako&challenge=ab12");
}

// --- Pending sign-ins and recent links ---------------------------------------------

TEST(PendingLogins, KeepTheLastThreeAndSendOnlyTheValidOnes) {
  // An empty path and an empty initial file; only the in-memory lists are exercised here.
  Account account("", {});
  const std::int64_t now = 1'700'000'000;
  // Four adds against a limit of three: the oldest, v1, is dropped.
  for (const char* v : {"v1", "v2", "v3", "v4"}) account.add_pending_login(v, now);
  EXPECT_EQ(account.pending_verifiers(now), (std::vector<std::string>{"v2", "v3", "v4"}));

  account.clear_pending_logins();
  account.pending_logins.with([&](std::vector<PendingLogin>& list) {
    // Written straight into the list so each entry sits at an edge of the validity window: 900 s
    // old, 899 s old, 61 s ahead and 60 s ahead.
    list = {{"old", now - 900}, {"young", now - 899}, {"ahead", now + 61}, {"near", now + 60}};
  });
  // 900 s old and 61 s ahead are no longer valid; 899 s and 60 s still are.
  EXPECT_EQ(account.pending_verifiers(now), (std::vector<std::string>{"young", "near"}));
  // A new sign-in drops what is out of date (older than 899 s, or more than
  // 60 s ahead).
  account.add_pending_login("new", now);
  // "old" and "ahead" are dropped and "new" is added, so three of the five remain.
  EXPECT_EQ(account.pending_logins.with([](std::vector<PendingLogin>& list) { return list.size(); }), 3u);
  // Survivors keep their insertion order, with the new one last.
  EXPECT_EQ(account.pending_verifiers(now), (std::vector<std::string>{"young", "near", "new"}));
}

TEST(RecentLinks, ARepeatWithinFiveSecondsIsRefusedAndAcceptedAgainAfterwards) {
  Account account("", {});
  const auto t0 = Clock::now();
  // The first sight of a link is accepted.
  EXPECT_TRUE(account.note_deep_link("trakokovi://oauth?ticket=a", t0));
  // The same link 4.9 s later is refused as a repeat.
  EXPECT_FALSE(account.note_deep_link("trakokovi://oauth?ticket=a", t0 + 4900ms));
  // A different link at the same moment is accepted, so the window applies per link, not globally.
  EXPECT_TRUE(account.note_deep_link("trakokovi://oauth?ticket=b", t0 + 4900ms));
  // At exactly 5 s the same link is accepted again, so only repeats less than 5 s apart are
  // refused.
  EXPECT_TRUE(account.note_deep_link("trakokovi://oauth?ticket=a", t0 + 5s));
  // Only digests are kept, never the link with its ticket.
  account.recent_links.with([](auto& links) {
    // Each stored entry is a text and a time; the text must not contain "ticket", so the raw link
    // is not what is kept.
    for (const auto& [text, at] : links) EXPECT_EQ(text.find("ticket"), std::string::npos);
  });
}

// --- Against the service's stand-in -------------------------------------------------

class RecordingOpener : public lib::Opener {
 public:
  // Records every URL, failed ones included, so a test can see that an open was attempted.
  util::Result<void> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    // Once fail_with has been called, every open fails with a process error carrying that text.
    if (failure_) return util::Error{util::ErrorCode::process, *failure_};
    return {};
  }
  // Returns a copy taken under the lock, so callers can iterate while background tasks keep
  // opening URLs.
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  // Mimics a browser launcher that exits with an error.
  void fail_with(std::string text) { failure_ = std::move(text); }
  // Sign-in never opens folders or files.
  util::Result<void> open_folder(const std::filesystem::path&) override {
    // Answers with an error so that any unexpected call fails visibly.
    return util::Error{util::ErrorCode::unavailable, "not expected"};
  }
  util::Result<void> reveal_file(const std::filesystem::path&) override {
    return util::Error{util::ErrorCode::unavailable, "not expected"};
  }
  // Notes each scheme asked about and reports the handler state chosen with take_links.
  LinkHandler link_handler(std::string_view scheme) override {
    std::lock_guard lock(mutex_);
    schemes_.emplace_back(scheme);
    return handler_;
  }
  // Sets what link_handler reports for every later sign-in.
  void take_links(LinkHandler handler) { handler_ = handler; }
  std::vector<std::string> schemes() const {
    std::lock_guard lock(mutex_);
    return schemes_;
  }

 private:
  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  std::vector<std::string> schemes_;
  std::optional<std::string> failure_;
  // known by default, so a "waiting" event carries no linkProblem unless a test changes it.
  LinkHandler handler_ = LinkHandler::known;
};

// The browser's part: loads the sign-in page on the stand-in, which sends it
// on to the deep link; answers that link.
std::string browse_to_deep_link(const std::string& page) {
  // An immediately invoked lambda lets the match be const; ADD_FAILURE does not abort, so a
  // mismatch yields an empty match.
  const std::smatch m = [&] {
    std::smatch out;
    static const std::regex form(R"(http://127\.0\.0\.1:(\d+)(/.*))");
    if (!std::regex_match(page, out, form)) ADD_FAILURE() << "not a page of the stand-in: " << page;
    return out;
  }();
  // An empty result makes the caller's ASSERT on the link fail.
  if (m.empty()) return {};
  // A plain TCP socket to the loopback address at the page's port, acting as the browser.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // std::stoi cannot fail here because the regex allows only digits in group 1.
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(m[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed before returning so it does not leak.
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    ADD_FAILURE() << "cannot reach the stand-in";
    return {};
  }
  const std::string request = "GET " + m[2].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(s, request.data(), request.size());
  std::string reply;
  char buf[4096];
  // Reads until end of file (0) or an error (-1), appending exactly the bytes received each time.
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  std::smatch location;
  // The redirect's Location header holds the deep link; without it the page did not redirect.
  if (!std::regex_search(reply, location, std::regex("\r\nLocation: ([^\r]*)\r\n"))) {
    ADD_FAILURE() << "no redirect: " << reply;
    return {};
  }
  // Converts the sub-match to the returned string.
  return location[1];
}

// Takes the hex run after "challenge=" at the very end of the page URL, or an empty string if
// there is none.
std::string challenge_of(const std::string& page) {
  std::smatch m;
  return std::regex_search(page, m, std::regex("challenge=([0-9a-f]*)$")) ? m[1].str() : std::string();
}

class SignIn : public testing::Test {
 protected:
  // The temp tree is declared before the service, so it already exists when the watched path is
  // built here.
  SignIn() : service({.watch = t / "data/account.json"}) {}

  void SetUp() override {
    auto f = testutil::this_device();
    // Saved once at the start so saved() can load a file even in tests that never sign in.
    account = std::make_shared<Account>(t / "data/account.json", f);
    ASSERT_TRUE(account->save_now().ok());
    auto made = HttpApi::create(platform::Environment({{"TRAKO_API_BASE", service.base() + "/"}}));
    ASSERT_TRUE(made.ok());
    api = std::make_shared<HttpApi>(*made);
    api->settings.connect_timeout = 2000ms;
    api->settings.total_timeout = 5000ms;
    // Each registered object is what commands run through run_command look up in app.
    app.manage(api);
    app.manage(account);
    app.manage<lib::EventSink>(sink);
    app.manage<lib::Opener>(opener);
    // Every log line is collected so tests can check that a ticket never reaches the log; the
    // previous sink is kept for TearDown.
    previous_sink = util::set_line_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log += std::string(line) + "\n";
    });
  }
  void TearDown() override {
    // Background completions must finish before the fixture's members they use are destroyed and
    // before the old sink is restored.
    ASSERT_TRUE(tasks.wait_idle(20s));
    util::set_line_sink(previous_sink);
  }

  // run_command has an outer result for the call itself and an inner CommandResult; an outer
  // failure is reported and turned into an io error so callers still get a failed result.
  lib::CommandResult run(std::string_view command, util::OrderedJson args = util::OrderedJson::object()) {
    auto r = lib::run_command(app, command, args);
    EXPECT_TRUE(r) << command;
    return r ? std::move(*r) : lib::CommandResult(util::Error{util::ErrorCode::io, "unknown"});
  }

  // account_login, then the browser's round trip: the deep link it ends on.
  std::string sign_in_link(const char* provider = "google") {
    auto r = run("account_login", {{"provider", provider}});
    // If the login fails, this streams its error message; a successful result passes without
    // evaluating it.
    EXPECT_TRUE(r) << r.error().message;
    // Without a successful login or an opened page there is no link to follow.
    if (!r || opener->urls().empty()) return {};
    // The last opened URL is the page of this login.
    return browse_to_deep_link(opener->urls().back());
  }

  // Returns copies of the recorded requests whose path matches exactly.
  std::vector<testutil::RecordedRequest> requests_to(std::string_view path) const {
    std::vector<testutil::RecordedRequest> out;
    for (auto& r : service.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  // Every event seen must be "account-login"; their statuses are returned in emission order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      EXPECT_EQ(e.name, "account-login");
      out.push_back(e.payload.at("status").get<std::string>());
    }
    return out;
  }

  // Reads the file back from disk so checks see what was written rather than in-memory state.
  AccountFile saved() { return Account::load(t / "data").account->snapshot(); }

  void sign_in_as(const std::string& email, const std::string& dj_name) {
    // ASSERT inside a helper only leaves the helper; the calling test goes on.
    ASSERT_TRUE(account->store_signed_in(email, dj_name));
  }

  TempTree t;
  ServiceStandin service;
  std::shared_ptr<Account> account;
  std::shared_ptr<HttpApi> api;
  // Created with the fixture so SetUp can register it.
  std::shared_ptr<testutil::RecordingSink> sink = std::make_shared<testutil::RecordingSink>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  lib::ManagedState app;
  // Runs the completions started by deep links; tests wait on it before checking results.
  util::TaskRunner tasks;
  util::LineSink previous_sink;
  // Guards log, which may be written from any thread that logs.
  std::mutex log_mutex;
  std::string log;
};

TEST_F(SignIn, GoogleEndToEndCompletesOnceForATicketDeliveredTwice) {
  const std::string link = sign_in_link("google");
  ASSERT_FALSE(link.empty());
  ASSERT_EQ(opener->urls().size(), 1u);
  const std::string page = opener->urls()[0];
  // Dots in the base are escaped so the regex matches them literally; 64 hex digits is the length
  // of a SHA-256 digest in hex.
  EXPECT_TRUE(std::regex_match(page, std::regex(std::regex_replace(service.base(), std::regex("\\."), "\\.") +
                                                "/auth/google/start\\?app=trako&challenge=[0-9a-f]{64}")))
      << page;
  EXPECT_EQ(statuses(), (std::vector<std::string>{"waiting"}));

  // The deep-link event and the second start hand the same link over.
  EXPECT_EQ(account_cmds::handle_deep_link(app, link, tasks), 1u);
  EXPECT_EQ(account_cmds::handle_deep_link(app, link, tasks), 0u) << "a repeat within 5 s";
  ASSERT_TRUE(tasks.wait_idle(20s));

  const auto completions = requests_to("/auth/complete");
  ASSERT_EQ(completions.size(), 1u);
  const auto body = util::read_json_sorted(completions[0].body);
  ASSERT_TRUE(body.ok());
  const std::string ticket = link.substr(link.find("ticket=") + 7);
  ASSERT_EQ((*body)["verifiers"].size(), 1u);
  // The verifier sent hashes to the challenge the page was opened with, tying the completion to
  // this sign-in.
  EXPECT_EQ(sha256_hex((*body)["verifiers"][0].get<std::string>()), challenge_of(page));
  // Members in key order, compact.
  EXPECT_EQ(completions[0].body,
            util::Json({{"app", "trako"},
                        {"device_fingerprint", "fp-0123456789abcdef"},
                        {"instance_name", "trako-kovi"},
                        {"platform", "macos"},
                        {"ticket", ticket},
                        {"verifiers", (*body)["verifiers"]}})
                .dump());

  // A second event follows the first "waiting" event: "signed-in".
  EXPECT_EQ(statuses(), (std::vector<std::string>{"waiting", "signed-in"}));
  EXPECT_EQ(sink->events()[1].payload,
            util::Json({{"status", "signed-in"},
                        {"state", {{"signedIn", true}, {"email", "dj.prueba@example.com"}, {"djName", "DJ Prueba"}}}}));
  const AccountFile f = saved();
  EXPECT_EQ(f.email, "dj.prueba@example.com");
  EXPECT_EQ(f.dj_name, "DJ Prueba");
  EXPECT_EQ(f.last_state, (AccountState{true, "dj.prueba@example.com", "DJ Prueba"}));
  // A successful completion clears every pending sign-in.
  EXPECT_TRUE(account->pending_verifiers(now()).empty());

  // The same ticket once more (as after 5 s) finds no pending sign-in.
  auto again = account->complete_login(*api, sink.get(), ticket);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "oauth_no_pending_login");
  EXPECT_EQ(statuses().back(), "error");
  EXPECT_EQ(requests_to("/auth/complete").size(), 1u) << "nothing to send without a pending sign-in";

  // The ticket is a credential: not in the account file, not in the log.
  EXPECT_EQ(util::read_file(t / "data/account.json", 1 << 20)->find(ticket), std::string::npos);
  // Taken because the log is written under the same mutex.
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(log.find(ticket), std::string::npos) << log;
}

TEST_F(SignIn, MicrosoftOpensItsOwnPage) {
  // The provider name is used in the page's path.
  ASSERT_TRUE(run("account_login", {{"provider", "microsoft"}}));
  ASSERT_EQ(opener->urls().size(), 1u);
  EXPECT_NE(opener->urls()[0].find("/auth/microsoft/start?app=trako&challenge="), std::string::npos);
}

TEST_F(SignIn, AnUnknownProviderIsRefusedWithoutAnyTrace) {
  // Providers match case-sensitively, so "Google" is refused.
  auto r = run("account_login", {{"provider", "Google"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown_provider");
  // Refused before anything starts: no event, no page, no pending sign-in, no recorded error.
  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(opener->urls().empty());
  EXPECT_TRUE(account->pending_verifiers(now()).empty());
  EXPECT_TRUE(saved().recent_errors.empty());
}

TEST_F(SignIn, ABrowserThatDoesNotOpenLeavesNothingPending) {
  // Every open_url from now on fails with this text.
  opener->fail_with("xdg-open exited with status 3");
  auto r = run("account_login", {{"provider", "google"}});
  ASSERT_FALSE(r);
  // The opener's text is prefixed with "open_browser_failed: ".
  EXPECT_EQ(r.error().message, "open_browser_failed: xdg-open exited with status 3");
  // The pending sign-in added for this attempt is removed again when the browser does not open.
  EXPECT_TRUE(account->pending_verifiers(now()).empty());
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].payload,
            util::Json({{"status", "error"}, {"error", "open_browser_failed: xdg-open exited with status 3"}}));
  const auto errors = saved().recent_errors;
  ASSERT_EQ(errors.size(), 1u);
  // The entry starts with a bracketed prefix that the check skips by matching only the end.
  EXPECT_TRUE(errors[0].ends_with("] No se pudo iniciar sesión: open_browser_failed: xdg-open exited with status 3"))
      << errors[0];
}

// Where the desktop cannot hand the sign-in link back to the app, "waiting"
// says why at once: the sign-in would otherwise wait for ever.
TEST_F(SignIn, WaitingSaysWhenTheDesktopCannotHandTheLinkBack) {
  using Handler = lib::Opener::LinkHandler;
  // Each handler state maps to the "waiting" payload it must produce.
  const std::vector<std::pair<Handler, util::Json>> rows = {
      {Handler::known, {{"status", "waiting"}}},
      {Handler::not_indexed, {{"status", "waiting"}, {"linkProblem", "link_not_indexed"}}},
      {Handler::none, {{"status", "waiting"}, {"linkProblem", "no_link_handler"}}},
  };
  for (const auto& [handler, payload] : rows) {
    // Counted before each login so exactly one new event per row is checked.
    const std::size_t before = sink->events().size();
    opener->take_links(handler);
    ASSERT_TRUE(run("account_login", {{"provider", "google"}}));
    ASSERT_EQ(sink->events().size(), before + 1);
    EXPECT_EQ(sink->events().back().payload, payload);
  }
  // The link handler is asked about once per login, for the app's scheme.
  EXPECT_EQ(opener->schemes(), (std::vector<std::string>(3, "trakokovi")));
  // The sign-in is under way all the same: a desktop that hands the link
  // over after all still completes it.
  EXPECT_EQ(opener->urls().size(), 3u);
  // Three logins fit the limit of three pending sign-ins, so none is dropped.
  EXPECT_EQ(account->pending_verifiers(now()).size(), 3u);
  EXPECT_TRUE(saved().recent_errors.empty());
}

TEST_F(SignIn, WithoutAnOpenerTheBrowserCannotOpen) {
  // A state with no opener registered.
  lib::ManagedState bare;
  bare.manage(api);
  bare.manage(account);
  auto r = lib::run_command(bare, "account_login", {{"provider", "google"}});
  // The command itself runs (outer result) but reports failure (inner result).
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message, "open_browser_failed: no browser opener");
}

TEST_F(SignIn, CancellingWhileTheServiceAnswersEndsTheCompletionSilently) {
  service.set_file("auth-mode", "slow 1.5");
  const std::string link = sign_in_link();
  ASSERT_EQ(account_cmds::handle_deep_link(app, link, tasks), 1u);
  // Once the request is under way, the user cancels.
  for (const auto until = Clock::now() + 10s; requests_to("/auth/complete").empty() && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(run("account_cancel_login"));
  ASSERT_TRUE(tasks.wait_idle(20s));
  // A cancelled completion emits "cancelled" and neither "signed-in" nor "error".
  EXPECT_EQ(statuses(), (std::vector<std::string>{"waiting", "cancelled"}));
  const AccountFile f = saved();
  EXPECT_FALSE(f.email);
  EXPECT_FALSE(f.last_state);
  EXPECT_TRUE(f.recent_errors.empty()) << "a cancellation leaves no trace";
  // account_state reports signed out with just signedIn false.
  EXPECT_EQ(run("account_state").value(), util::OrderedJson({{"signedIn", false}}));
}

TEST_F(SignIn, TwoCompletionsInFlightSignInOnceWithoutFlipFlopping) {
  // Two sign-ins in two browser tabs, each signing in another account.
  service.set_file("auth-account", R"({"email":"ana@example.com","dj_name":"DJ Ana"})");
  const std::string first = sign_in_link();
  service.set_file("auth-account", R"({"email":"bea@example.com","dj_name":"DJ Bea"})");
  const std::string second = sign_in_link();
  service.set_file("auth-mode", "slow 1");
  // Two distinct links, so both are accepted and both completions run at once.
  EXPECT_EQ(account_cmds::handle_deep_links(app, std::vector<std::string>{first, second}, tasks), 2u);
  ASSERT_TRUE(tasks.wait_idle(20s));

  // Both completions reach the service, but only one sign-in takes effect.
  EXPECT_EQ(requests_to("/auth/complete").size(), 2u);
  const auto events = sink->events();
  std::vector<util::Json> signed_in;
  for (const auto& e : events)
    if (e.payload["status"] == "signed-in") signed_in.push_back(e.payload["state"]);
  ASSERT_EQ(signed_in.size(), 1u) << "the later completion finds the sign-in already done";
  EXPECT_EQ(statuses(), (std::vector<std::string>{"waiting", "waiting", "signed-in"}));
  const AccountFile f = saved();
  // The account on disk must be the one in the single "signed-in" event.
  EXPECT_EQ(f.email, signed_in[0]["email"].get<std::string>()) << "the stored account is the one announced";
  EXPECT_TRUE(f.recent_errors.empty());
}

TEST_F(SignIn, BlankOrMissingTicketsAreIgnored) {
  account->add_pending_login("v", now());
  // "%20+" decodes to two blanks, the second link has no ticket pair and the third has another
  // scheme, so none counts.
  const std::vector<std::string> links = {"trakokovi://oauth?ticket=%20+", "trakokovi://oauth?state=1",
                                          "https://example.com/?ticket=x"};
  EXPECT_EQ(account_cmds::handle_deep_links(app, links, tasks), 0u);
  ASSERT_TRUE(tasks.wait_idle(10s));
  // A pending sign-in exists, yet nothing is sent and nothing announced.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(SignIn, ATicketReachesTheServiceDecodedAndUntrimmed) {
  // Scripts a successful reply so the completion runs to the end.
  service.script({{"/auth/complete", {{"status", 200}, {"body", R"({"activated":true,"account":{"email":"a@b.c","dj_name":"A"}})"}}}});
  account->add_pending_login("v", now());
  // Leading "+" decodes to a blank that must survive: only blanks around the whole link are
  // trimmed, not those in the decoded ticket.
  ASSERT_EQ(account_cmds::handle_deep_link(app, "trakokovi://oauth?ticket=+a+b%2Bc", tasks), 1u);
  ASSERT_TRUE(tasks.wait_idle(20s));
  const auto sent = requests_to("/auth/complete");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*util::read_json_sorted(sent[0].body))["ticket"], " a b+c");
}

struct CompletionCase {
  const char* name;
  util::Json reply;  // a scripted reply of the stand-in
  // The expected error message.
  const char* error;
};

// Reuses the SignIn fixture with a CompletionCase as parameter.
class Completion : public SignIn, public testing::WithParamInterface<CompletionCase> {};

TEST_P(Completion, FailuresAreRecordedAndAnnounced) {
  // The scripted reply governs this completion.
  service.script({{"/auth/complete", GetParam().reply}});
  account->add_pending_login("v", now());
  auto r = account->complete_login(*api, sink.get(), "tk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().error);
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].payload, util::Json({{"status", "error"}, {"error", GetParam().error}}));
  const auto errors = saved().recent_errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(std::string("] No se pudo iniciar sesión: ") + GetParam().error)) << errors[0];
  EXPECT_FALSE(saved().email);
  // A failed completion keeps its verifier so a later ticket can still complete the sign-in.
  EXPECT_EQ(account->pending_verifiers(now()).size(), 1u)
      << "a failed completion leaves the sign-in pending";
}

// "activated" must be the boolean true; without it a given error is used, else "http_<status>"; a
// missing dj_name is invalid; a non-JSON 502 gives "http_502"; a closed connection gives
// "network_error".
INSTANTIATE_TEST_SUITE_P(
    Replies, Completion,
    testing::Values(
        CompletionCase{"NotActivated", {{"status", 200}, {"body", R"({"activated":false,"error":"account_not_activated"})"}},
                       "account_not_activated"},
        CompletionCase{"NotActivatedWithoutError", {{"status", 200}, {"body", R"({"activated":false})"}}, "http_200"},
        CompletionCase{"ActivatedAsText", {{"status", 200}, {"body", R"({"activated":"true"})"}}, "http_200"},
        CompletionCase{"NoDjName",
                       {{"status", 200}, {"body", R"({"activated":true,"account":{"email":"a@b.c"}})"}},
                       "invalid_server_response"},
        CompletionCase{"TicketRefused", {{"status", 400}, {"body", R"({"error":"invalid_ticket"})"}}, "invalid_ticket"},
        CompletionCase{"HtmlError", {{"status", 502}, {"body", "<html>bad gateway</html>"}}, "http_502"},
        CompletionCase{"ConnectionClosed", {{"action", "close"}}, "network_error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignIn, TheServiceRefusesATicketWithAnotherSignInsVerifier) {
  // A real link, so only the verifier differs from the page's own sign-in.
  const std::string link = sign_in_link();
  // Another sign-in's verifier in place of the one the page was opened with.
  account->clear_pending_logins();
  // 64 'a' characters have the form of a verifier but do not hash to this page's challenge.
  account->add_pending_login(std::string(64, 'a'), now());
  auto r = account->complete_login(*api, sink.get(), link.substr(link.find("ticket=") + 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "verifier_mismatch");
}

// --- Status refresh and sign-out --------------------------------------------------

struct RefreshCase {
  const char* name;
  const char* mode;  // the stand-in's status-mode
  // The state expected after the refresh, in memory and on disk.
  AccountState after;
};

class Refresh : public SignIn, public testing::WithParamInterface<RefreshCase> {};

// After account_refresh, the returned state, the in-memory state and the saved email must all
// equal the expected one.
TEST_P(Refresh, KeepsUpdatesOrSignsOutAsTheServiceAnswers) {
  sign_in_as("ana@example.com", "DJ Ana");
  service.set_file("status-mode", GetParam().mode);
  auto r = run("account_refresh");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, to_json(GetParam().after));
  EXPECT_EQ(account->state(), GetParam().after);
  const AccountFile f = saved();
  EXPECT_EQ(f.email, GetParam().after.email) << "saved as well";
  const auto sent = requests_to("/account/status");
  ASSERT_EQ(sent.size(), 1u);
  // The status request carries the stored email and DJ name, members in key order, compact.
  EXPECT_EQ(sent[0].body, util::Json({{"app", "trako"},
                                      {"device_fingerprint", "fp-0123456789abcdef"},
                                      {"dj_name", "DJ Ana"},
                                      {"email", "ana@example.com"}})
                              .dump());
}

// The state of the account signed in before each refresh.
const AccountState kAna{true, "ana@example.com", "DJ Ana"};
// The state after a reply that renames the DJ.
const AccountState kRenamed{true, "ana@example.com", "DJ Renombrado"};

// Only 401 device_mismatch and 403 user_not_found sign out; account_blocked with 400, an unknown
// 401 code and a 500 keep the state, and a reply without an email keeps the stored one.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Refresh,
    testing::Values(RefreshCase{"Confirmed", "", kAna}, RefreshCase{"Renamed", "renamed", kRenamed},
                    RefreshCase{"WithoutEmailKeepsTheStoredOne", "no_email", kRenamed},
                    RefreshCase{"DeviceMismatchSignsOut", "401 device_mismatch", AccountState{}},
                    RefreshCase{"UserNotFoundSignsOut", "403 user_not_found", AccountState{}},
                    RefreshCase{"BlockedWithStatus400DoesNot", "400 account_blocked", kAna},
                    RefreshCase{"UnknownCodeDoesNot", "401 session_expired", kAna},
                    RefreshCase{"ServerErrorDoesNot", "500", kAna}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignIn, RefreshWithoutAReplyKeepsTheStateAndSignedOutSendsNothing) {
  // Signed out, a refresh sends no request at all.
  EXPECT_EQ(run("account_refresh").value(), util::OrderedJson({{"signedIn", false}}));
  EXPECT_TRUE(service.requests().empty());
  sign_in_as("ana@example.com", "DJ Ana");
  service.script({{"/account/status", {{"action", "close"}}}});
  // A connection closed before any reply keeps the signed-in state.
  EXPECT_EQ(run("account_refresh").value(), to_json(kAna));
}

TEST_F(SignIn, ARefreshAnsweredAfterASignOutDoesNotSignBackIn) {
  sign_in_as("ana@example.com", "DJ Ana");
  service.set_file("status-mode", "slow 1");
  // The refresh runs on its own thread so the logout can happen while its request is outstanding.
  std::thread refresh([&] { EXPECT_EQ(account->fetch_status(*api), AccountState{}); });
  for (const auto until = Clock::now() + 10s; requests_to("/account/status").empty() && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(run("account_logout"));
  refresh.join();
  // The late reply does not restore the signed-in state after the logout.
  EXPECT_EQ(account->state(), AccountState{});
  EXPECT_FALSE(saved().email);
}

TEST_F(SignIn, LogoutForgetsPendingSignInsAndSavesWithoutAnEvent) {
  sign_in_as("ana@example.com", "DJ Ana");
  account->add_pending_login("v", now());
  // Logout answers with the signed-out state.
  EXPECT_EQ(run("account_logout").value(), util::OrderedJson({{"signedIn", false}}));
  EXPECT_TRUE(account->pending_verifiers(now()).empty());
  // Logout emits no account-login event.
  EXPECT_TRUE(sink->events().empty());
  const AccountFile f = saved();
  EXPECT_FALSE(f.email);
  EXPECT_FALSE(f.dj_name);
  EXPECT_FALSE(f.last_state);
}

TEST_F(SignIn, LogoutThatCannotSaveNamesTheFolderAndStaysSignedInWithItsSignInsUnderWay) {
  // Signed in as account.json last said, which can no longer be written.
  AccountFile on_disk;
  on_disk.email = "ana@example.com";
  on_disk.dj_name = "DJ Ana";
  on_disk.last_state = AccountState{true, "ana@example.com", "DJ Ana"};
  // An account in a folder that does not exist yet, starting from a signed-in file.
  auto stuck = std::make_shared<Account>(t / "blocked/account.json", on_disk);
  // A file put where the folder should be makes the save fail.
  t.write("blocked", "a file where the folder should be");
  stuck->add_pending_login("v", now());
  auto r = stuck->sign_out();
  ASSERT_FALSE(r);
  // The message names the folder that cannot be written.
  EXPECT_EQ(r.error().message,
            "No se puede escribir en la carpeta «" + (t / "blocked").string() + "»: una parte de esa ruta no es una carpeta.");
  EXPECT_TRUE(r.error().detail.starts_with("account write: ")) << r.error().detail;
  // A failed save leaves the account signed in and its pending sign-in in place.
  EXPECT_EQ(stuck->state(), (AccountState{true, "ana@example.com", "DJ Ana"}));
  EXPECT_EQ(stuck->pending_verifiers(now()).size(), 1u);
}

TEST_F(SignIn, AccountRowsRunAsTheTableSays) {
  for (const char* name : {"account_state", "account_login", "account_cancel_login", "account_logout"})
    EXPECT_EQ(lib::command_table().find(name)->runs, lib::CommandRuns::direct) << name;
  for (const char* name :
       {"account_refresh", "report_problem", "report_preview", "export_diagnostic", "app_version_policy"})
    EXPECT_EQ(lib::command_table().find(name)->runs, lib::CommandRuns::task) << name;
  // An empty argument object lacks the required provider key.
  auto r = run("account_login", util::OrderedJson::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "invalid args `provider` for command `account_login`: command account_login missing required key provider");
}

// --- Second start --------------------------------------------------------------

TEST_F(SignIn, ASecondStartHandsItsLinksOverAndShowsTheWindowUnlessMinimized) {
  // The return value says whether to show the window: a lone "--minimized" keeps it hidden.
  EXPECT_FALSE(lib::on_second_instance(app, std::vector<std::string>{"--minimized"}, tasks));
  EXPECT_TRUE(lib::on_second_instance(app, std::vector<std::string>{}, tasks));
  // Arguments that are not sign-in links still show the window but send nothing to the service.
  EXPECT_TRUE(lib::on_second_instance(app, std::vector<std::string>{"song.mp3", "https://x.y/"}, tasks));
  EXPECT_TRUE(service.requests().empty()) << "no sign-in link among them";

  const std::string link = sign_in_link();
  // A sign-in link overrides "--minimized" and is completed in the background.
  EXPECT_TRUE(lib::on_second_instance(app, std::vector<std::string>{"--minimized", link}, tasks))
      << "a sign-in link brings the window forward";
  ASSERT_TRUE(tasks.wait_idle(20s));
  // The link handed over by the second start completes the sign-in.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"waiting", "signed-in"}));
}

}  // namespace
}  // namespace account
