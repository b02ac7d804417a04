// SPDX-License-Identifier: MIT
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <ostream>

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(AppDataDir, ComesFromHomeAlone) {
  EXPECT_EQ(app_data_dir(Environment({{"HOME", "/home/dj"}, {"XDG_DATA_HOME", "/elsewhere"}})),
            fs::path("/home/dj/.local/share/com.kovidj.trakokovi"));
  EXPECT_FALSE(app_data_dir(Environment()));
  EXPECT_FALSE(app_data_dir(Environment({{"HOME", ""}})));
}

TEST(ShellDataDir, FollowsXdgDataHomeWhenAbsolute) {
  EXPECT_EQ(shell_data_dir(Environment({{"HOME", "/home/dj"}, {"XDG_DATA_HOME", "/data"}})),
            fs::path("/data/com.kovidj.trakokovi"));
  EXPECT_EQ(shell_data_dir(Environment({{"HOME", "/home/dj"}, {"XDG_DATA_HOME", "relative"}})),
            fs::path("/home/dj/.local/share/com.kovidj.trakokovi"));
  EXPECT_EQ(shell_data_dir(Environment({{"HOME", "/home/dj"}})), fs::path("/home/dj/.local/share/com.kovidj.trakokovi"));
}

struct HomeCase {
  const char* name;
  std::optional<std::string> home, override_dir;
  const char* expected;
};

void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class DefaultEngineHome : public testing::TestWithParam<HomeCase> {};

TEST_P(DefaultEngineHome, Chooses) {
  const auto& c = GetParam();
  EXPECT_EQ(default_engine_home(c.home, c.override_dir, "/tmp"), fs::path(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultEngineHome,
    testing::Values(HomeCase{"override_trimmed", "/home/dj", "  /data/engine \n", "/data/engine"},
                    HomeCase{"blank_override", "/home/dj", " \t", "/home/dj/.local/share/TRAKO KOVI DJ"},
                    HomeCase{"no_override", "/home/dj", std::nullopt, "/home/dj/.local/share/TRAKO KOVI DJ"},
                    HomeCase{"home_trimmed", " /home/dj ", std::nullopt, "/home/dj/.local/share/TRAKO KOVI DJ"},
                    HomeCase{"blank_home", "  ", std::nullopt, "/tmp/TRAKO KOVI DJ"},
                    HomeCase{"nothing", std::nullopt, std::nullopt, "/tmp/TRAKO KOVI DJ"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineHome, ReadsTheEnvironment) {
  EXPECT_EQ(engine_home(Environment({{"HOME", "/h"}, {"TRAKO_ENGINE_HOME", "   "}})),
            fs::path("/h/.local/share/TRAKO KOVI DJ"));
  EXPECT_EQ(engine_home(Environment({{"TMPDIR", "/var/t"}})), fs::path("/var/t/TRAKO KOVI DJ"));
  EXPECT_EQ(engine_home(Environment()), fs::path("/tmp/TRAKO KOVI DJ"));
  // Bytes that are not UTF-8 count as unset.
  EXPECT_EQ(engine_home(Environment({{"HOME", "/h"}, {"TRAKO_ENGINE_HOME", "/x\xFF"}})),
            fs::path("/h/.local/share/TRAKO KOVI DJ"));
  EXPECT_EQ(jobs_dir(Environment({{"TRAKO_ENGINE_HOME", "/e"}})), fs::path("/e/jobs"));
}

TEST(ExecutablePath, IsThisProgram) {
  auto p = executable_path();
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_TRUE(p->is_absolute());
  EXPECT_EQ(p->filename(), "core_tests");
}

}  // namespace
}  // namespace platform
