// SPDX-License-Identifier: MIT
#include "lib/app_version.h"

#include <gtest/gtest.h>

#include "lib/command_table.h"
#include "service_standin.h"

namespace lib {
namespace {

using namespace std::chrono_literals;
using testutil::ServiceStandin;
using Clock = std::chrono::steady_clock;

class AppVersion : public testing::Test {
 protected:
  void SetUp() override {
    // The base URL ends in two slashes. The request check further down shows exactly one slash is
    // kept before the route.
    auto made = account::HttpApi::create(platform::Environment({{"TRAKO_API_BASE", service.base() + "//"}}));
    ASSERT_TRUE(made.ok());
    api = *made;
  }

  util::OrderedJson policy(VersionPolicyClient client = {}) {
    // On failure this records a test failure and returns the string "failed", so the caller's
    // equality check also fails instead of dereferencing an error.
    auto r = app_version_policy(api, client);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : util::OrderedJson("failed");
  }

  ServiceStandin service;
  account::HttpApi api;
};

TEST_F(AppVersion, ThreeTextsComeBackInCamelCaseInOrder) {
  // Three texts come back in the order minimumVersion, latestVersion, downloadUrl. The request is
  // a bodyless GET with the app's User-Agent and no Content-Type.
  EXPECT_EQ(policy().dump(),
            R"({"minimumVersion":"0.2.0","latestVersion":"0.3.1","downloadUrl":"https://kovidj.com/descargar"})");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/trako/app-version") << "one slash before the route";
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("User-Agent"), "trako-kovi/0.2.2");
  EXPECT_FALSE(requests[0].header("Content-Type"));
}

TEST_F(AppVersion, AMemberOfAnotherTypeIsNullAndTheOthersStay) {
  // One member of the wrong type becomes null on its own, while the other two keep their values.
  service.set_file("app-version-mode", "wrong_type");
  EXPECT_EQ(policy().dump(),
            R"({"minimumVersion":"0.2.0","latestVersion":null,"downloadUrl":"https://kovidj.com/descargar"})");
}

struct NullCase {
  const char* name;
  const char* mode;       // the stand-in's app-version-mode
  util::Json script;      // or a scripted reply
};

class AppVersionNull : public AppVersion, public testing::WithParamInterface<NullCase> {};

// An empty mode or a null script means that override is not applied. Every listed reply must give
// a successful null answer rather than an error.
TEST_P(AppVersionNull, IsNullWhenThereIsNoUsablePolicy) {
  if (*GetParam().mode) service.set_file("app-version-mode", GetParam().mode);
  if (!GetParam().script.is_null()) service.script({{"/trako/app-version", GetParam().script}});
  EXPECT_EQ(policy(), util::OrderedJson());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, AppVersionNull,
    testing::Values(NullCase{"EmptyArray", "array", nullptr}, NullCase{"Unavailable", "503", nullptr},
                    NullCase{"Html", "", {{"status", 200}, {"body", "<html></html>"}, {"content_type", "text/html"}}},
                    NullCase{"EmptyBody", "", {{"status", 200}, {"body", ""}}},
                    NullCase{"TextBody", "", {{"status", 200}, {"body", "\"0.3.1\""}}},
                    NullCase{"ConnectionClosed", "", {{"action", "close"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppVersion, AServiceThatNeverAnswersGivesNullAtTheTimeOut) {
  service.script({{"/trako/app-version", {{"action", "hang"}}}});
  const auto start = Clock::now();
  // 300 ms in place of 15 s.
  EXPECT_EQ(policy({.connect_timeout = 300ms, .total_timeout = 300ms}), util::OrderedJson());
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(AppVersion, AnUnreachableServiceGivesNull) {
  // Points the client at a port with no listener, so the connection fails and the policy comes
  // back null.
  api.base = "http://127.0.0.1:" + std::to_string(testutil::closed_port());
  EXPECT_EQ(policy(), util::OrderedJson());
}

TEST_F(AppVersion, TheCommandAnswersThePolicy) {
  ManagedState app;
  // The command needs only an HttpApi in the managed state to answer the policy.
  app.manage(std::make_shared<account::HttpApi>(api));
  auto r = run_command(app, "app_version_policy", util::OrderedJson::object());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r)["latestVersion"], "0.3.1");
}

}  // namespace
}  // namespace lib
