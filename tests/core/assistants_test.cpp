// SPDX-License-Identifier: MIT
#include "platform/assistants.h"

#include <gtest/gtest.h>

#include "temp_tree.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

// Blank here means only spaces and tabs. A holds a space and a tab. B holds a lone 0xFF byte,
// which is no valid UTF-8. D is empty and E is absent. C has a letter in it, so it is returned
// with its surrounding spaces still on.
TEST(EnvSetting, BlankOrNotUtf8CountsAsUnset) {
  const Environment env({{"A", "  \t"}, {"B", "\xFF"}, {"C", " x "}, {"D", ""}});
  EXPECT_FALSE(env_setting(env, "A"));
  EXPECT_FALSE(env_setting(env, "B"));
  EXPECT_EQ(env_setting(env, "C"), " x ") << "used untrimmed";
  EXPECT_FALSE(env_setting(env, "D"));
  EXPECT_FALSE(env_setting(env, "E"));
}

// One row of the table. claude and codex are the expected config paths, and nullopt means no path
// can be derived from that environment.
struct ConfigCase {
  const char* name;
  HostOs os;
  Environment env;
  std::optional<fs::path> claude, codex;
};
// Lets gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigLocations : public testing::TestWithParam<ConfigCase> {};

// The config paths come from the environment and the OS alone, so each row needs no files on disk.
TEST_P(ConfigLocations, FollowTheSystemsRules) {
  const auto places = assistant_places(GetParam().env, GetParam().os);
  EXPECT_EQ(places.claude_config, GetParam().claude);
  EXPECT_EQ(places.codex_config, GetParam().codex);
}

// The rows pin these rules. On macOS the first config sits under HOME/Library/Application Support,
// and on Linux under XDG_CONFIG_HOME when that is absolute, else under HOME/.config. The second
// config is CODEX_HOME/config.toml when CODEX_HOME is set and not blank, else it sits under
// HOME/.codex. A blank HOME leaves the first path unknown, but CODEX_HOME alone still gives the
// second.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLocations,
    testing::Values(
        ConfigCase{"macos_home", HostOs::macos, {{"HOME", "/Users/dj"}},
                   "/Users/dj/Library/Application Support/Claude/claude_desktop_config.json",
                   "/Users/dj/.codex/config.toml"},
        ConfigCase{"macos_codex_home_wins", HostOs::macos, {{"HOME", "/Users/dj"}, {"CODEX_HOME", "/cx"}},
                   "/Users/dj/Library/Application Support/Claude/claude_desktop_config.json", "/cx/config.toml"},
        ConfigCase{"blank_codex_home_falls_back_to_home", HostOs::linux, {{"HOME", "/home/dj"}, {"CODEX_HOME", "  "}},
                   "/home/dj/.config/Claude/claude_desktop_config.json", "/home/dj/.codex/config.toml"},
        ConfigCase{"linux_xdg_config_home", HostOs::linux, {{"HOME", "/home/dj"}, {"XDG_CONFIG_HOME", "/cfg"}},
                   "/cfg/Claude/claude_desktop_config.json", "/home/dj/.codex/config.toml"},
        ConfigCase{"linux_relative_xdg_config_home_is_ignored", HostOs::linux,
                   {{"HOME", "/home/dj"}, {"XDG_CONFIG_HOME", "cfg"}},
                   "/home/dj/.config/Claude/claude_desktop_config.json", "/home/dj/.codex/config.toml"},
        ConfigCase{"no_home", HostOs::macos, {{"HOME", " "}}, std::nullopt, std::nullopt},
        ConfigCase{"no_home_but_codex_home", HostOs::linux, {{"CODEX_HOME", "/cx"}}, std::nullopt,
                   "/cx/config.toml"}));

// Points HOME at t/home and the system root at t/sys, so each test fakes installs inside its own
// temporary tree.
class Detection : public testing::Test {
 protected:
  // path is a PATH value; the empty default means no PATH folder is searched.
  AssistantPlaces places(HostOs os, std::string path = "") {
    return assistant_places(Environment({{"HOME", (t / "home").string()}, {"PATH", path}}), os, t / "sys");
  }
  TempTree t;
};

// Bundles are looked for under both the system's and the user's Applications folder, and a plain
// file with a bundle's name is not counted.
TEST_F(Detection, MacBundlesMustBeFolders) {
  t.mkdir("sys/Applications/Claude.app");
  t.write("home/Applications/Codex.app");  // a plain file, not a bundle
  const auto p = places(HostOs::macos);
  EXPECT_TRUE(app_present(p, AssistantApp::claude));
  EXPECT_FALSE(app_present(p, AssistantApp::codex));
  EXPECT_FALSE(app_present(p, AssistantApp::chatgpt));
  // The folder is made after p was computed and is still found, so app_present looks at the disk
  // on each call rather than when the places were derived.
  t.mkdir("home/Applications/ChatGPT.app");
  EXPECT_TRUE(app_present(p, AssistantApp::chatgpt));
}

// The Homebrew bin under the system root is searched for one tool whatever PATH holds, while
// /usr/local/bin counts for the other tool only through PATH.
TEST_F(Detection, MacCodexToolInHomebrewFolderButClaudeOnlyOnPath) {
  t.write("sys/opt/homebrew/bin/codex");
  t.write("sys/usr/local/bin/claude");
  const auto p = places(HostOs::macos, "/nowhere");
  EXPECT_TRUE(tool_present(p, "codex"));
  EXPECT_FALSE(tool_present(p, "claude")) << "/usr/local/bin is searched for claude only when on PATH";
  EXPECT_TRUE(tool_present(places(HostOs::macos, (t / "sys/usr/local/bin").string()), "claude"));
}

TEST_F(Detection, ClaudeToolInTheUsersLocalBin) {
  // ~/.local/bin is searched without any PATH entry.
  t.write("home/.local/bin/claude");
  EXPECT_TRUE(tool_present(places(HostOs::linux), "claude"));
  // A folder of that name is no tool.
  t.mkdir("path/codex");
  EXPECT_FALSE(tool_present(places(HostOs::linux, (t / "path").string()), "codex"));
}

// On Linux the desktop app counts if its desktop entry is under the system's share/applications or
// if a claude-desktop program is on PATH.
TEST_F(Detection, LinuxClaudeDesktopFromItsDesktopEntryOrProgram) {
  EXPECT_FALSE(app_present(places(HostOs::linux), AssistantApp::claude));
  t.write("sys/usr/share/applications/claude-desktop.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(app_present(places(HostOs::linux), AssistantApp::claude));
  TempTree other;
  other.write("bin/claude-desktop");
  // A fresh tree with no HOME at all, and a PATH whose first folder does not exist, so the search
  // must go on past a missing entry.
  const auto p = assistant_places(Environment({{"PATH", "/nowhere:" + (other / "bin").string()}}), HostOs::linux,
                                  other / "sys");
  EXPECT_TRUE(app_present(p, AssistantApp::claude));
}

// Bundles and desktop entries of the other two apps are ignored on Linux.
TEST_F(Detection, LinuxHasNoChatGptOrCodexApp) {
  t.mkdir("sys/Applications/ChatGPT.app");
  t.write("home/.local/share/applications/chatgpt.desktop");
  const auto p = places(HostOs::linux);
  EXPECT_FALSE(app_present(p, AssistantApp::chatgpt));
  EXPECT_FALSE(app_present(p, AssistantApp::codex));
}

}  // namespace
}  // namespace platform
