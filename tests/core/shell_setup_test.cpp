// SPDX-License-Identifier: MIT
// The core's part of the set-up step and of the exit: the private data
// folder, the bridge file writer, tray.json, deep-link arguments and the
// worker stopped at exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/job_lock.h"
#include "job_runs.h"
#include "lib/run_events.h"
#include "lib/setup.h"
#include "temp_tree.h"
#include "tray/tray_file.h"
#include "util/tasks.h"

namespace lib {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(BridgeFile, IsPrivateCompactAndNeverWrittenThroughALink) {
  testutil::TempTree t;
  const auto dir = t.mkdir("data");
  ::chmod(dir.c_str(), 0755);
  // A link planted under the temporary name must not redirect the write.
  const auto victim = t.write("victim.txt", "keep");
  std::filesystem::create_symlink(victim, dir / "mcp-bridge.json.tmp");
  const std::string line = R"({"v":1,"port":4242,"token":"ab","pid":7,"app_version":"0.2.2"})";
  ASSERT_TRUE(write_bridge_file(dir, line));
  EXPECT_EQ(testutil::slurp(dir / "mcp-bridge.json"), line);
  EXPECT_EQ(mode_of(dir / "mcp-bridge.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(testutil::slurp(victim), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "mcp-bridge.json.tmp"));
}

TEST(BridgeFile, AReadOnlyFolderGivesTheBridgeFileText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  testutil::TempTree t;
  const auto dir = t.mkdir("data");
  ::chmod(dir.c_str(), 0500);
  auto r = write_bridge_file(dir, "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("bridge file: ")) << r.error().message;
}

TEST(SetUp, MakesThePrivateDataFolderAndRegistersAccountAndTrayFile) {
  testutil::TempTree t;
  auto env = platform::Environment{{"HOME", t.root().string()}};
  ManagedState state;
  auto dir = prepare_data_dir(env);
  ASSERT_TRUE(dir);
  setup_core(state, env, *dir);
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_TRUE(std::filesystem::exists(*dir / "account.json"));
  EXPECT_NE(managed_account(state), nullptr);
  auto tray = state.try_get<tray::TrayFileState>();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->path, *dir / "tray.json");
}

TEST(SetUp, RemovesTheFoldersThatKilledRunsLeftInTheJobsFolder) {
  testutil::TempTree t;
  auto app = std::make_shared<AppState>();
  app->jobs_dir = t.mkdir("jobs");
  const auto killed = t.mkdir("jobs/Killed-1");
  testutil::killed_run(killed);  // its lock dropped unreleased
  const auto users = t.mkdir("jobs/Mis cosas");
  ManagedState state;
  state.manage(app);
  const platform::Environment env{{"HOME", t.root().string()}};
  auto dir = prepare_data_dir(env);
  ASSERT_TRUE(dir);
  setup_core(state, env, *dir);
  ASSERT_TRUE(util::TaskRunner::process().wait_idle(std::chrono::seconds(20)));
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_TRUE(std::filesystem::is_directory(users));
}

TEST(SetUp, HasNoDataFolderWithoutAHomeFolder) { EXPECT_FALSE(prepare_data_dir(platform::Environment())); }

struct TrayCase {
  const char* text;
  bool shown;
};
class TrayFileText : public ::testing::TestWithParam<TrayCase> {};
TEST_P(TrayFileText, ReadsTheNoticeFlag) { EXPECT_EQ(tray::parse_tray_file(GetParam().text).close_notice_shown, GetParam().shown); }
INSTANTIATE_TEST_SUITE_P(Cases, TrayFileText,
                         ::testing::Values(TrayCase{R"({"closeNoticeShown":true})", true},
                                           TrayCase{R"({"other":1,"closeNoticeShown":true})", true},
                                           TrayCase{R"([true])", true}, TrayCase{R"({})", false},
                                           TrayCase{R"({"closeNoticeShown":true,"closeNoticeShown":true})", false},
                                           TrayCase{R"({"closeNoticeShown":"yes"})", false},
                                           TrayCase{R"([true,false])", false}, TrayCase{"not json", false},
                                           TrayCase{"", false}));

TEST(DeepLinks, AreArgumentsOfTheSchemeInAnyCase) {
  const std::vector<std::string> args = {"trakokovi:x", "--minimized", "TRAKOKOVI://oauth?ticket=1",
                                         "https://kovidj.com", "trakokovi://oauth?ticket=2"};
  EXPECT_EQ(deep_links_in(args), (std::vector<std::string>{"TRAKOKOVI://oauth?ticket=1", "trakokovi://oauth?ticket=2"}));
  EXPECT_TRUE(is_absolute_url("trakokovi://oauth?ticket=2"));
  EXPECT_FALSE(is_absolute_url("oauth?ticket=2"));
}

TEST(Exit, StopsARunningWorkerAndItsChildrenAndMarksTheJobCancelled) {
  // A stand-in worker with one child, in its own process group.
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    ::execl("/bin/sh", "sh", "-c", "sleep 30 & wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(200 * 1000);
  ManagedState state;
  auto app = std::make_shared<AppState>();
  app->worker_pid->with([&](std::optional<std::uint32_t>& p) { p = static_cast<std::uint32_t>(worker); });
  state.manage(app);
  on_exit(state);
  EXPECT_TRUE(app->job_cancel_requested->load());
  // The worker (and with it the child it waits for) is gone at once.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 50 && ended == 0; ++i) {
    ended = ::waitpid(worker, &status, WNOHANG);
    if (ended == 0) ::usleep(100 * 1000);
  }
  if (ended == 0) ::kill(worker, SIGKILL);
  EXPECT_EQ(ended, worker);
}

}  // namespace
}  // namespace lib
