// SPDX-License-Identifier: MIT
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <utility>
#include <vector>

#include "temp_tree.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

// app_data_dir takes XDG_DATA_HOME only when it is absolute; an empty or relative value falls back
// to HOME/.local/share, and both paths end in the application folder.
TEST(AppDataDir, FollowsXdgDataHomeWhenAbsoluteElseHome) {
  // The application and the assistant process both take it from here.
  EXPECT_EQ(app_data_dir(Environment({{"HOME", "/home/dj"}, {"XDG_DATA_HOME", "/data"}})),
            fs::path("/data/com.kovidj.trakokovi"));
  // An absolute XDG_DATA_HOME is enough on its own: HOME is not consulted.
  EXPECT_EQ(app_data_dir(Environment({{"XDG_DATA_HOME", "/data"}})), fs::path("/data/com.kovidj.trakokovi"));
  EXPECT_EQ(app_data_dir(Environment({{"HOME", "/home/dj"}, {"XDG_DATA_HOME", "relative"}})),
            fs::path("/home/dj/.local/share/com.kovidj.trakokovi"));
  EXPECT_EQ(app_data_dir(Environment({{"HOME", "/home/dj"}, {"XDG_DATA_HOME", ""}})),
            fs::path("/home/dj/.local/share/com.kovidj.trakokovi"));
  EXPECT_EQ(app_data_dir(Environment({{"HOME", "/home/dj"}})), fs::path("/home/dj/.local/share/com.kovidj.trakokovi"));
  // With no usable base (nothing set, an empty HOME, or a relative HOME beside a relative
  // XDG_DATA_HOME) the result tests false instead of giving a path.
  EXPECT_FALSE(app_data_dir(Environment()));
  EXPECT_FALSE(app_data_dir(Environment({{"HOME", ""}})));
  EXPECT_FALSE(app_data_dir(Environment({{"HOME", "relative"}, {"XDG_DATA_HOME", "relative"}})));
}

// One row for default_engine_home: the raw HOME and override strings (nullopt when unset) and the
// path expected; name also serves as the test's name and its printed form.
struct HomeCase {
  const char* name;
  std::optional<std::string> home, override_dir;
  const char* expected;
};

// GoogleTest calls this to print a parameter in failure output, so a failing row shows its name.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class DefaultEngineHome : public testing::TestWithParam<HomeCase> {};

TEST_P(DefaultEngineHome, Chooses) {
  const auto& c = GetParam();
  // "/tmp" stands in for the temporary folder, which is used only when no usable home remains.
  EXPECT_EQ(default_engine_home(c.home, c.override_dir, "/tmp"), fs::path(c.expected));
}

// Whitespace is trimmed from both override and home; a blank override counts as none, so
// home/.local/share/TRAKO KOVI DJ is used, and a blank or absent home falls back to the temporary
// folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultEngineHome,
    testing::Values(HomeCase{"override_trimmed", "/home/dj", "  /data/engine \n", "/data/engine"},
                    HomeCase{"blank_override", "/home/dj", " \t", "/home/dj/.local/share/TRAKO KOVI DJ"},
                    HomeCase{"no_override", "/home/dj", std::nullopt, "/home/dj/.local/share/TRAKO KOVI DJ"},
                    HomeCase{"home_trimmed", " /home/dj ", std::nullopt, "/home/dj/.local/share/TRAKO KOVI DJ"},
                    HomeCase{"blank_home", "  ", std::nullopt, "/tmp/TRAKO KOVI DJ"},
                    HomeCase{"nothing", std::nullopt, std::nullopt, "/tmp/TRAKO KOVI DJ"}),
    [](const auto& info) { return std::string(info.param.name); });

// TRAKO_ENGINE_HOME is the override here: all blanks leaves the HOME-based default.
TEST(EngineHome, ReadsTheEnvironment) {
  EXPECT_EQ(*engine_home(Environment({{"HOME", "/h"}, {"TRAKO_ENGINE_HOME", "   "}})),
            fs::path("/h/.local/share/TRAKO KOVI DJ"));
  // Bytes that are not UTF-8 count as unset.
  EXPECT_EQ(*engine_home(Environment({{"HOME", "/h"}, {"TRAKO_ENGINE_HOME", "/x\xFF"}})),
            fs::path("/h/.local/share/TRAKO KOVI DJ"));
  // jobs_dir is the engine home's jobs folder, so an override of "/e" gives "/e/jobs" even without
  // HOME.
  EXPECT_EQ(*jobs_dir(Environment({{"TRAKO_ENGINE_HOME", "/e"}})), fs::path("/e/jobs"));
}

// lstat reports a symbolic link's own mode, not its target's; masking with 07777 drops the
// file-type bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Without HOME the data home lies in a temporary folder, where the
// application would run the interpreter it finds: it is made ours first.
TEST(EngineHome, WithoutHomeIsAPrivateFolderInTheTemporaryFolder) {
  TempTree t;
  // With only TMPDIR set, the engine home is TMPDIR/TRAKO KOVI DJ, created with mode 0700.
  const auto home = engine_home(Environment({{"TMPDIR", t.root().string()}}));
  ASSERT_TRUE(home.ok()) << home.error().message;
  EXPECT_EQ(*home, t / "TRAKO KOVI DJ");
  EXPECT_EQ(mode_of(*home), 0700u);

  // Without TMPDIR on Linux: the login session's own folder.
  const auto run = t.mkdir("run");
  EXPECT_EQ(*engine_home(Environment({{"XDG_RUNTIME_DIR", run.string()}})), run / "TRAKO KOVI DJ");
  // When both are set, temp_dir takes TMPDIR before XDG_RUNTIME_DIR.
  EXPECT_EQ(*temp_dir(Environment({{"TMPDIR", "/var/t"}, {"XDG_RUNTIME_DIR", run.string()}})), fs::path("/var/t"));

  // A planted link in its place is refused, and so is everything below it.
  const auto planted = t.mkdir("planted");
  // A link standing where the engine home would be, pointing at a real folder.
  fs::create_directory_symlink(t.mkdir("elsewhere"), planted / "TRAKO KOVI DJ");
  const auto refused = engine_home(Environment({{"TMPDIR", planted.string()}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "engine data home: " + (planted / "TRAKO KOVI DJ").string() + " is not used: it is a symbolic link");
  // jobs_dir is built on engine_home, so it fails on the same refused link.
  EXPECT_FALSE(jobs_dir(Environment({{"TMPDIR", planted.string()}})).ok());
}

TEST(OwnPrivateFolder, IsCreatedClosedToOthers) {
  TempTree t;
  // A missing folder is created with mode 0700.
  const auto made = own_private_folder(t / "new");
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(mode_of(t / "new"), 0700u);

  ::chmod(t.mkdir("open").c_str(), 0777);
  ASSERT_TRUE(own_private_folder(t / "open").ok());
  EXPECT_EQ(mode_of(t / "open"), 0755u) << "nobody else may add anything to it";
}

TEST(OwnPrivateFolder, RefusesWhatIsNotOursToTrust) {
  TempTree t;
  fs::create_directory_symlink(t.mkdir("real"), t / "link");
  t.write("file");
  // Each refusal reads path + " is not used: " + reason. A missing parent yields the system's
  // error text, so parents are not created.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {t / "link", "it is a symbolic link"},
      {t / "file", "it is not a folder"},
      {t / "missing/child", "No such file or directory"}};
  for (const auto& [dir, why] : cases) {
    const auto r = own_private_folder(dir);
    ASSERT_FALSE(r.ok()) << dir;
    EXPECT_EQ(r.error().message, dir.string() + " is not used: " + why);
  }
}

TEST(OwnPrivateFolder, RefusesAnotherUsersFolder) {
  // Handing the folder to another uid with chown needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempTree t;
  const auto planted = t.mkdir("planted");
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  const auto r = own_private_folder(planted);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, planted.string() + " is not used: it belongs to another user (uid 65534)");
}

// executable_path is the absolute path of the running test binary itself.
TEST(ExecutablePath, IsThisProgram) {
  auto p = executable_path();
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_TRUE(p->is_absolute());
  EXPECT_EQ(p->filename(), "core_tests");
}

}  // namespace
}  // namespace platform
