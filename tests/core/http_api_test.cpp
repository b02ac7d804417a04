// SPDX-License-Identifier: MIT
#include "account/http_api.h"

#include <gtest/gtest.h>

#include <ostream>

#include "service_standin.h"
#include "util/log.h"

namespace account {
namespace {

// With an empty environment, create falls back to the built-in settings and base; the base carries
// no trailing slash, so a route joined as base + "/route" gets exactly one slash between them.
TEST(HttpApi, FixedSettings) {
  auto api = HttpApi::create(platform::Environment());
  ASSERT_TRUE(api.ok());
  EXPECT_EQ(api->settings.user_agent, "trako-kovi/0.2.2");
  EXPECT_EQ(api->settings.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(api->settings.total_timeout, std::chrono::seconds(20));
  EXPECT_EQ(api->settings.max_redirects, 10);
  EXPECT_EQ(api->base, kServiceBase);
  EXPECT_FALSE(api->base.ends_with('/'));
}

// One TRAKO_API_BASE value and the base it must yield; a null base means the value is refused and
// kServiceBase is kept instead.
struct BaseCase {
  const char* name;
  const char* value;
  const char* base;  // nullptr: the built-in one
};

// Lets gtest name a failing case by its name field instead of dumping the struct's bytes.
void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }

class ApiBaseOverride : public testing::TestWithParam<BaseCase> {};

TEST_P(ApiBaseOverride, TakesOnlySafeAddresses) {
  std::vector<std::string> lines;
  // The sink is put back before any ASSERT, because a failed ASSERT returns at once and would
  // leave the sink writing into `lines` after this frame is gone.
  auto previous = util::set_line_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto api = HttpApi::create(platform::Environment({{"TRAKO_API_BASE", GetParam().value}}));
  util::set_line_sink(previous);
  // A refused override still yields a usable client: create succeeds and keeps the built-in base
  // rather than failing.
  ASSERT_TRUE(api.ok());
  EXPECT_EQ(api->base, GetParam().base ? std::string(GetParam().base) : std::string(kServiceBase));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiBaseOverride,
    testing::Values(BaseCase{"https", "https://staging.example.test/api//", "https://staging.example.test/api"},
                    BaseCase{"loopback_http", " http://127.0.0.1:8123/ ", "http://127.0.0.1:8123"},
                    BaseCase{"localhost_http", "http://localhost:9000", "http://localhost:9000"},
                    BaseCase{"ipv6_loopback", "http://[::1]:9000", "http://[::1]:9000"},
                    BaseCase{"remote_http", "http://example.test", nullptr},
                    BaseCase{"lookalike_host", "http://127.0.0.1.example.test", nullptr},
                    BaseCase{"user_part", "http://127.0.0.1@example.test", nullptr},
                    BaseCase{"other_scheme", "ftp://x", nullptr},
                    BaseCase{"blank", "   ", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpApi, StripsEveryTrailingSlash) {
  EXPECT_EQ(strip_trailing_slashes("https://a.test///"), "https://a.test");
  EXPECT_EQ(strip_trailing_slashes("https://a.test"), "https://a.test");
}

using namespace std::chrono_literals;
using testutil::ServiceStandin;

// A client of the stand-in with short time-outs.
HttpApi standin_client(const ServiceStandin& service, std::chrono::milliseconds total = 2000ms) {
  auto api = HttpApi::create(platform::Environment({{"TRAKO_API_BASE", service.base() + "//"}}));
  EXPECT_TRUE(api.ok());
  api->settings.connect_timeout = 1000ms;
  api->settings.total_timeout = total;
  return *api;
}

TEST(PostJson, SendsCompactSortedJsonWithOurHeaders) {
  ServiceStandin service;
  const HttpApi api = standin_client(service);
  util::Json body;
  body["zeta"] = "última";
  body["alpha"] = {{"b", 1}, {"a", nullptr}};
  body["Mid"] = true;
  // The reply is ok for any complete HTTP answer, and its body is parsed back into Json for
  // comparison.
  auto reply = api.post_json(api.base + "/telemetry", body);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, util::Json({{"ok", true}}));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/telemetry") << "one slash between base and route";
  // Keys in byte order at every depth ("M" before "a"), no blanks.
  EXPECT_EQ(requests[0].body, R"({"Mid":true,"alpha":{"a":null,"b":1},"zeta":"última"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "trako-kovi/0.2.2");
  // header returns a falsy value when the request carried no such header.
  EXPECT_FALSE(requests[0].header("Expect"));
}

struct ReplyCase {
  const char* name;
  util::Json script;  // the stand-in's reply to "/x"
  int status;
  util::Json body;
  // The body's "error" member when it is a string, or else "http_" followed by the status, as in
  // "http_502".
  const char* error_code;  // api_error_code of the reply
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class PostJsonReply : public testing::TestWithParam<ReplyCase> {};

// Every complete reply is a success at this layer, whatever its status.
TEST_P(PostJsonReply, GivesStatusAndBody) {
  ServiceStandin service;
  service.script({{"/x", GetParam().script}});
  const HttpApi api = standin_client(service);
  auto reply = api.post_json(api.base + "/x", util::Json::object());
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->status, GetParam().status);
  EXPECT_EQ(reply->body, GetParam().body);
  EXPECT_EQ(api_error_code(*reply), GetParam().error_code);
}

// A body that does not parse (HTML, empty, cut short) comes back as null. {"error":7} parses, but
// because its error is not a string the code falls back to "http_403".
INSTANTIATE_TEST_SUITE_P(
    Cases, PostJsonReply,
    testing::Values(
        ReplyCase{"error_500_with_code", {{"status", 500}, {"body", R"({"error":"rate_limited"})"}}, 500,
                  {{"error", "rate_limited"}}, "rate_limited"},
        ReplyCase{"html_502", {{"status", 502}, {"body", "<html>Bad gateway</html>"}, {"content_type", "text/html"}},
                  502, nullptr, "http_502"},
        ReplyCase{"empty_200", {{"status", 200}, {"body", ""}}, 200, nullptr, "http_200"},
        ReplyCase{"error_not_a_string", {{"status", 403}, {"body", R"({"error":7})"}}, 403, {{"error", 7}},
                  "http_403"},
        ReplyCase{"cut_short", {{"status", 200}, {"body", R"({"ok":tr)"}}, 200, nullptr, "http_200"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on closed_port, so the refusal comes at once. The connect time-out is left at
// its 10-second default here, and the 2-second bound shows the call did not wait it out.
TEST(PostJson, RefusedConnectionIsANetworkError) {
  const int port = testutil::closed_port();
  auto api = HttpApi::create(platform::Environment({{"TRAKO_API_BASE", "http://127.0.0.1:" + std::to_string(port)}}));
  ASSERT_TRUE(api.ok());
  const auto start = std::chrono::steady_clock::now();
  auto reply = api->post_json(api->base + "/telemetry", util::Json::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "network_error");
  EXPECT_EQ(reply.error().code, util::ErrorCode::network);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(PostJson, ServiceThatNeverAnswersTimesOut) {
  ServiceStandin service;
  service.script({{"/telemetry", {{"action", "hang"}}}});
  // Only the total time-out is shortened to 700 ms. The 600 ms floor allows for timer slack and
  // shows that the hang was waited on and not cut short.
  const HttpApi api = standin_client(service, 700ms);
  const auto start = std::chrono::steady_clock::now();
  auto reply = api.post_json(api.base + "/telemetry", util::Json::object());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "network_error");
  EXPECT_GE(elapsed, 600ms);
  EXPECT_LT(elapsed, 5s);
  // The client goes on: the next call on another route is answered.
  auto next = api.post_json(api.base + "/account/status", {{"email", "a@b.c"}, {"dj_name", "DJ"}});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->status, 200);
}

TEST(PostJson, ConnectionClosedWithoutAReplyIsANetworkError) {
  ServiceStandin service;
  // "*" applies the close action to every route.
  service.script({{"*", {{"action", "close"}}}});
  const HttpApi api = standin_client(service);
  auto reply = api.post_json(api.base + "/feedback", util::Json::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "network_error");
}

TEST(PostJson, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  // A self-signed certificate that no authority vouches for: the identity
  // in the body must never reach such a peer.
  ServiceStandin service({.tls = true});
  const HttpApi api = standin_client(service);
  ASSERT_TRUE(api.base.starts_with("https://"));
  auto reply = api.post_json(api.base + "/telemetry", {{"email", "ana@example.com"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "network_error");
  EXPECT_TRUE(service.requests().empty());
}

// A status and body paired with whether is_session_rejected must report a rejection.
struct RejectionCase {
  const char* name;
  int status;
  util::Json body;
  bool rejected;
};
void PrintTo(const RejectionCase& c, std::ostream* os) { *os << c.name; }

class SessionRejection : public testing::TestWithParam<RejectionCase> {};

TEST_P(SessionRejection, NeedsStatusAndKnownCode) {
  // The reply is built directly from an ApiResponse, so no network is involved.
  const ApiReply reply(ApiResponse{static_cast<std::uint16_t>(GetParam().status), GetParam().body});
  EXPECT_EQ(is_session_rejected(reply), GetParam().rejected);
}

// Rejection needs both a listed status and an exact error string. account_blocked with 400, an
// unknown code, a number, a differently-cased code and a null body all fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRejection,
    testing::Values(RejectionCase{"device_mismatch_401", 401, {{"error", "device_mismatch"}}, true},
                    RejectionCase{"not_authorized_409", 409, {{"error", "not_authorized"}}, true},
                    RejectionCase{"account_blocked_404", 404, {{"error", "account_blocked"}}, true},
                    RejectionCase{"unknown_code_401", 401, {{"error", "token_expired"}}, false},
                    RejectionCase{"account_blocked_400", 400, {{"error", "account_blocked"}}, false},
                    RejectionCase{"number_403", 403, {{"error", 5}}, false},
                    RejectionCase{"other_case_401", 401, {{"error", "Device_Mismatch"}}, false},
                    RejectionCase{"body_null_401", 401, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionRejection, NetworkErrorIsNeverARejection) {
  // An ApiReply that holds an error rather than a response is never a rejection.
  EXPECT_FALSE(is_session_rejected(ApiReply(util::Error{util::ErrorCode::network, "network_error"})));
}

}  // namespace
}  // namespace account
