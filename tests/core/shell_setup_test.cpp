// SPDX-License-Identifier: MIT
// The core's part of the set-up step and of the exit: the private data
// folder, the bridge file writer, tray.json, deep-link arguments and the
// worker stopped at exit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "engine/job_lock.h"
#include "job_runs.h"
#include "lib/run_events.h"
#include "lib/setup.h"
#include "lib/start_report.h"
#include "temp_tree.h"
#include "tray/tray_file.h"
#include "util/tasks.h"

namespace lib {
namespace {

// Uses lstat, so a link reports its own mode and not its target's; the mask keeps permission,
// setuid, setgid and sticky bits and drops the file type, so 02775 and 0600 compare directly. A
// failed lstat is recorded as a test failure and returns 0, because st starts zeroed.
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
  // If the writer opened its temporary name following links, "keep" in victim.txt would be
  // overwritten. The last two checks prove it did not, and that the temporary name is gone after
  // the write.
  std::filesystem::create_symlink(victim, dir / "mcp-bridge.json.tmp");
  // The file must come back byte for byte, with no reformatting and no added newline.
  const std::string line = R"({"v":1,"port":4242,"token":"ab","pid":7,"app_version":"0.2.2"})";
  ASSERT_TRUE(write_bridge_file(dir, line));
  EXPECT_EQ(testutil::slurp(dir / "mcp-bridge.json"), line);
  EXPECT_EQ(mode_of(dir / "mcp-bridge.json"), 0600u);
  // The folder was set to 0755 above, so 0700 here shows write_bridge_file narrows the data
  // folder's own mode as well as the file's.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(testutil::slurp(victim), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "mcp-bridge.json.tmp"));
}

// Places where no bridge file can be written, for every user (root too):
// a data folder below a file, and a folder standing where the file goes.
TEST(BridgeFile, AFolderThatTakesNoFileGivesTheBridgeFileText) {
  testutil::TempTree t;
  t.write("file", "x");
  t.write("data/mcp-bridge.json/keep", "x");
  // The first path lies below a regular file, so no folder can be made there. In the second,
  // mcp-bridge.json is already a non-empty folder, which no file can replace.
  for (const auto& dir : {t / "file" / "data", t / "data"}) {
    auto r = write_bridge_file(dir, "{}");
    ASSERT_FALSE(r) << dir;
    // The "bridge file: " prefix is the same one bridge_problem receives in
    // BridgeProblemsNameTheFolderAndWhatToDo.
    EXPECT_TRUE(r.error().message.starts_with("bridge file: ")) << r.error().message;
  }
  // A failed write must not remove what already stands at the file's name.
  EXPECT_EQ(testutil::slurp(t / "data/mcp-bridge.json/keep"), "x");
}

TEST(SetUp, MakesThePrivateDataFolderAndRegistersAccountAndTrayFile) {
  testutil::TempTree t;
  // Only HOME is set, so the data folder is found below the temporary tree and never in the real
  // home.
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

// A run set up in a home of the test's: its data folder, the lock it holds
// and its bridge file written.
class DataFolderRestore : public testing::Test {
 protected:
  void SetUp() override {
    auto made = prepare_data_dir(env);
    ASSERT_TRUE(made);
    dir = *made;
    // The lock is taken before setup, and restore_data_folder receives it so it can put the lock's
    // file back when the folder is remade.
    lock = InstanceLock::try_take(dir);
    ASSERT_TRUE(lock.held());
    // setup_core returns a BridgeProblem only on failure, so an empty result means the bridge came
    // up. The tool handler answers every call with an empty object.
    ASSERT_FALSE(setup_core(state, env, dir, [](const std::string&, const nlohmann::ordered_json&,
                                                 const std::optional<std::string>&) -> mcp::bridge::ToolResult {
                   return nlohmann::ordered_json::object();
                 }));
  }

  // Members are initialised in declaration order, and env reads t.root(), so t must stay declared
  // before env.
  testutil::TempTree t;
  platform::Environment env{{"HOME", t.root().string()}};
  ManagedState state;
  std::filesystem::path dir;
  InstanceLock lock;
};

TEST_F(DataFolderRestore, ARemovedFolderIsMadeAgainWithItsLockAndBridgeFile) {
  const auto bridge = dir / "mcp-bridge.json";
  const auto written = testutil::slurp(bridge);
  // The result carries an error or a bool: true only when something had to be made again. With
  // everything present, the answer is false.
  auto made = restore_data_folder(state, dir, lock);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made) << "nothing had gone";

  std::filesystem::remove_all(dir);
  // Removing the folder takes the lock's file with it, even though the InstanceLock object still
  // exists.
  EXPECT_FALSE(lock.holds_file_in(dir));
  made = restore_data_folder(state, dir, lock);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(*made);
  // The remade bridge file holds exactly the text setup wrote first.
  EXPECT_EQ(testutil::slurp(bridge), written);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(bridge), 0600u);
  EXPECT_TRUE(lock.holds_file_in(dir));
  EXPECT_EQ(InstanceLock::probe(dir), InstanceLock::Probe::held);

  // Another run's file in its place is left alone; so is the folder of a
  // run that is quitting.
  std::ofstream(bridge) << "another run's";
  // A bridge file with other contents is treated as another run's, so restore reports nothing made
  // and leaves it untouched.
  EXPECT_FALSE(*restore_data_folder(state, dir, lock));
  EXPECT_EQ(testutil::slurp(bridge), "another run's");
  // Once remove_bridge_file has run, as a quitting run does, a missing bridge file is no longer
  // put back.
  remove_bridge_file(state);
  std::filesystem::remove(bridge);
  EXPECT_FALSE(*restore_data_folder(state, dir, lock));
  EXPECT_FALSE(std::filesystem::exists(bridge));
}

// A link put in the data folder's place while the app runs (to a folder
// others may share): the restore every two seconds writes nothing through
// it and leaves the mode of the folder it leads to alone.
TEST_F(DataFolderRestore, AFolderReplacedByALinkIsNotFollowed) {
  const auto elsewhere = t.mkdir("compartida");
  ::chmod(elsewhere.c_str(), 0775);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory_symlink(elsewhere, dir);
  const auto made = restore_data_folder(state, dir, lock);
  ASSERT_FALSE(made);
  // ELOOP is the errno a no-follow open gives on a link. The test asserts that error, rather than
  // a write into the linked folder.
  EXPECT_EQ(made.error().errnum, ELOOP);
  EXPECT_EQ(mode_of(elsewhere), 0775u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  remove_bridge_file(state);
}

// A data folder the user keeps elsewhere through a link, from the start:
// the run uses the folder it leads to.
TEST(SetUp, ADataFolderLinkedFromTheStartIsUsedWhereItLies) {
  testutil::TempTree t;
  const auto kept = t.mkdir("otro-disco/trako");
  std::filesystem::create_directories(t / ".local" / "share");
  // The link sits where prepare_data_dir looks below HOME, so the run meets it from its first
  // step.
  std::filesystem::create_directory_symlink(kept, t / ".local" / "share" / "com.kovidj.trakokovi");
  const auto dir = prepare_data_dir(platform::Environment{{"HOME", t.root().string()}});
  ASSERT_TRUE(dir);
  // The returned path is the link's target, not the link itself, and the 0700 mode is applied to
  // that target.
  EXPECT_EQ(*dir, kept);
  EXPECT_EQ(mode_of(kept), 0700u);
  ASSERT_TRUE(write_bridge_file(*dir, "{}"));
  EXPECT_EQ(testutil::slurp(kept / "mcp-bridge.json"), "{}");
}

TEST(SetUp, RemovesTheFoldersThatKilledRunsLeftInTheJobsFolder) {
  testutil::TempTree t;
  auto app = std::make_shared<AppState>();
  app->jobs_dir = t.mkdir("jobs");
  const auto killed = t.mkdir("jobs/Killed-1");
  testutil::killed_run(killed);  // its lock dropped unreleased
  // This folder has no lock left by a killed run, so cleanup must keep it.
  const auto users = t.mkdir("jobs/Mis cosas");
  ManagedState state;
  state.manage(app);
  const platform::Environment env{{"HOME", t.root().string()}};
  auto dir = prepare_data_dir(env);
  ASSERT_TRUE(dir);
  setup_core(state, env, *dir);
  // Cleanup runs as a task on the process-wide runner, so the checks wait for it to go idle,
  // giving up after 20 seconds.
  ASSERT_TRUE(util::TaskRunner::process().wait_idle(std::chrono::seconds(20)));
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_TRUE(std::filesystem::is_directory(users));
}

// With no HOME there is nowhere to derive the data folder from, so the result is an error.
TEST(SetUp, HasNoDataFolderWithoutAHomeFolder) { EXPECT_FALSE(prepare_data_dir(platform::Environment())); }

// What the process that started this run hears on the socket it handed over.
std::string heard_by_the_starter(const std::filesystem::path& data_dir, std::optional<BridgeProblem>& problem) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::setenv(kStartReportVariable, std::to_string(pair[1]).c_str(), 1);
  take_start_report();
  EXPECT_EQ(std::getenv(kStartReportVariable), nullptr) << "no child inherits it";
  EXPECT_TRUE(::fcntl(pair[1], F_GETFD) & FD_CLOEXEC);
  testutil::TempTree t;
  ManagedState state;
  // HOME is a fresh tree, but data_dir is passed in directly, so each caller chooses whether the
  // bridge can be written.
  problem = setup_core(state, platform::Environment{{"HOME", t.root().string()}}, data_dir);
  std::string heard;
  char buf[512];
  // The loop ends only at end of stream or on error, so setup_core must close the handed-over
  // socket whether it reports a problem or not.
  for (ssize_t n; (n = ::recv(pair[0], buf, sizeof buf, 0)) > 0;) heard.append(buf, static_cast<std::size_t>(n));
  ::close(pair[0]);
  return heard;
}

TEST(SetUp, TellsTheProcessThatStartedItWhyItHasNoBridge) {
  testutil::TempTree t;
  // A data folder below a file: nothing can be written there.
  const auto data = t.write("not-a-folder") / "com.kovidj.trakokovi";
  std::optional<BridgeProblem> problem;
  const auto heard = heard_by_the_starter(data, problem);
  const std::string sentence =
      "No se puede escribir en la carpeta «" + data.string() + "»: una parte de esa ruta no es una carpeta.";
  EXPECT_EQ(heard, "TRAKO KOVI DJ no puede atender a los asistentes de IA. " + sentence +
                       " Haz que se pueda escribir en ella y vuelve a intentarlo.");
  ASSERT_TRUE(problem);
  // The starter is sent exactly the for_assistant text, with nothing added.
  EXPECT_EQ(problem->for_assistant, heard);
  EXPECT_EQ(problem->heading, "TRAKO KOVI DJ no puede guardar nada en su carpeta de datos");
  EXPECT_EQ(problem->detail, sentence + " Haz que se pueda escribir en ella. Hasta entonces, la app no recordará tu "
                                        "sesión ni tus ajustes, y los asistentes de IA no podrán usarla. Después, "
                                        "vuelve a abrir TRAKO KOVI DJ.");
}

TEST(SetUp, TellsTheProcessThatStartedItNothingOnceItsBridgeIsUp) {
  testutil::TempTree t;
  std::optional<BridgeProblem> problem;
  // With a writable folder, the socket closes with nothing sent, and the bridge file exists.
  EXPECT_EQ(heard_by_the_starter(t.root() / "data", problem), "");
  EXPECT_FALSE(problem);
  EXPECT_TRUE(std::filesystem::exists(t.root() / "data" / "mcp-bridge.json"));
}

TEST(SetUp, BridgeProblemsNameTheFolderAndWhatToDo) {
  const std::filesystem::path data = "/home/ana/.local/share/com.kovidj.trakokovi";
  // The wording is chosen from the errnum. The path need not exist, since it only appears in the
  // text.
  auto full = bridge_problem(util::Error{util::ErrorCode::io, "bridge file: No space left on device", ENOSPC}, data);
  EXPECT_EQ(full.detail, "No queda espacio en el disco de la carpeta «" + data.string() +
                             "». Libera espacio e inténtalo de nuevo. Hasta entonces, la app no recordará tu sesión "
                             "ni tus ajustes, y los asistentes de IA no podrán usarla. Después, vuelve a abrir TRAKO "
                             "KOVI DJ.");
  EXPECT_EQ(full.for_assistant, "TRAKO KOVI DJ no puede atender a los asistentes de IA. No queda espacio en el disco "
                                "de la carpeta «" + data.string() + "». Libera espacio e inténtalo de nuevo.");
  auto read_only = bridge_problem(util::Error{util::ErrorCode::io, "bridge file: Read-only file system", EROFS}, data);
  EXPECT_EQ(read_only.for_assistant,
            "TRAKO KOVI DJ no puede atender a los asistentes de IA. No se puede escribir en la carpeta «" +
                data.string() + "»: su disco es de solo lectura. Haz que se pueda escribir en ella y vuelve a intentarlo.");
  // Anything else keeps the system's words.
  auto bind = bridge_problem(util::Error{util::ErrorCode::io, "bridge bind: Address already in use", EADDRINUSE}, data);
  // A bind failure gets a different heading and no folder. Its advice is to reopen the app.
  EXPECT_EQ(bind.heading, "Los asistentes de IA no pueden conectar con TRAKO KOVI DJ");
  EXPECT_EQ(bind.detail, "No se pudo preparar su conexión (bridge bind: Address already in use). Cierra la app y "
                         "vuelve a abrirla.");
  EXPECT_EQ(bind.for_assistant, "TRAKO KOVI DJ no puede atender a los asistentes de IA: no se pudo preparar su "
                                "conexión (bridge bind: Address already in use). Cierra la app y vuelve a intentarlo.");
}

struct TrayCase {
  const char* text;
  bool shown;
};
class TrayFileText : public ::testing::TestWithParam<TrayCase> {};
TEST_P(TrayFileText, ReadsTheNoticeFlag) { EXPECT_EQ(tray::parse_tray_file(GetParam().text).close_notice_shown, GetParam().shown); }
// As these cases read: only a single, non-repeated closeNoticeShown key with boolean true, or the
// one-element array [true], gives true. Repeated keys, a string value, a longer array, bad JSON
// and empty text all give false.
INSTANTIATE_TEST_SUITE_P(Cases, TrayFileText,
                         ::testing::Values(TrayCase{R"({"closeNoticeShown":true})", true},
                                           TrayCase{R"({"other":1,"closeNoticeShown":true})", true},
                                           TrayCase{R"([true])", true}, TrayCase{R"({})", false},
                                           TrayCase{R"({"closeNoticeShown":true,"closeNoticeShown":true})", false},
                                           TrayCase{R"({"closeNoticeShown":"yes"})", false},
                                           TrayCase{R"([true,false])", false}, TrayCase{"not json", false},
                                           TrayCase{"", false}));

TEST(DeepLinks, AreArgumentsOfTheSchemeInAnyCase) {
  // "trakokovi:x" lacks "//" and is skipped, as is the https link. Matching ignores the scheme's
  // case and keeps the arguments' order.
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
  // The pid is stored through with(), the same access on_exit uses to find the worker.
  app->worker_pid->with([&](std::optional<std::uint32_t>& p) { p = static_cast<std::uint32_t>(worker); });
  state.manage(app);
  on_exit(state);
  EXPECT_TRUE(app->job_cancel_requested->load());
  // The worker (and with it the child it waits for) is gone at once.
  int status = 0;
  pid_t ended = 0;
  // The test polls without blocking, up to 50 × 100 ms = 5 seconds, then kills the worker if it is
  // still alive so no process outlives the test.
  for (int i = 0; i < 50 && ended == 0; ++i) {
    ended = ::waitpid(worker, &status, WNOHANG);
    if (ended == 0) ::usleep(100 * 1000);
  }
  if (ended == 0) ::kill(worker, SIGKILL);
  EXPECT_EQ(ended, worker);
}

}  // namespace
}  // namespace lib
