// SPDX-License-Identifier: MIT
#include "account/http_api.h"

#include <gtest/gtest.h>

#include <ostream>

#include "util/log.h"

namespace account {
namespace {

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

struct BaseCase {
  const char* name;
  const char* value;
  const char* base;  // nullptr: the built-in one
};

void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }

class ApiBaseOverride : public testing::TestWithParam<BaseCase> {};

TEST_P(ApiBaseOverride, TakesOnlySafeAddresses) {
  std::vector<std::string> lines;
  auto previous = util::set_line_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto api = HttpApi::create(platform::Environment({{"TRAKO_API_BASE", GetParam().value}}));
  util::set_line_sink(previous);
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

}  // namespace
}  // namespace account
