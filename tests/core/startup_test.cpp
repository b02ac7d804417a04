// SPDX-License-Identifier: MIT
// The built program, started the way assistants start it: with a bare
// environment, from a copy placed in a temporary folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/engine.h"
#include "temp_tree.h"
#include "util/child_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempTree;

class Startup : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t.root() / "bin");
    fs::copy_file(TRAKO_KOVI_EXE, exe());
  }
  fs::path exe() const { return t / "bin/trako-kovi"; }
  fs::path engine_home() const { return t / "home/.local/share/TRAKO KOVI DJ"; }

  util::CapturedOutput start(std::vector<std::string> args, const fs::path& cwd) {
    args.insert(args.begin(), exe().string());
    util::SpawnOptions o;
    o.env = std::vector<std::string>{"HOME=" + (t / "home").string(), "PATH=/usr/bin:/bin"};
    o.cwd = cwd;
    auto r = util::run_captured(args, o, 30s);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : util::CapturedOutput{};
  }

  TempTree t;
};

TEST_F(Startup, FindsTheEngineBesideTheProgram) {
  t.write("bin/engine/worker/separate.py");
  t.write("bin/engine/worker/runtime-cpu/bin/python3");
  // Without a display the window cannot open: start-up ends after the engine.
  auto r = start({}, t.root());
  EXPECT_NE(r.status.code, 0);
  EXPECT_TRUE(r.err.starts_with("trako-kovi: engine in " + (t / "bin/engine").string() + "\n")) << r.err;
  EXPECT_TRUE(fs::is_directory(engine_home() / "jobs"));
}

// An engine in the working folder must not be taken: whoever controls that
// folder would choose the interpreter the application runs.
TEST_F(Startup, IgnoresAnEngineInTheWorkingFolder) {
  t.write("cwd/worker/separate.py");
  t.write("cwd/worker/.venv/bin/python");
  t.write("cwd/worker/runtime/bin/python3");
  auto r = start({}, t / "cwd");
  EXPECT_NE(r.status.code, 0);
  EXPECT_TRUE(r.err.starts_with(std::string(platform::kEngineNotFound) + "\ntrako-kovi: engine in " +
                                (t / "bin/engine").string() + "\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(t / "cwd/jobs")) << "the degraded jobs folder is not created";
}

// The assistant server ends with its input (here the null device) and
// never reaches the engine or the window.
TEST_F(Startup, McpSwitchDivertsBeforeTheEngine) {
  auto r = start({"--mcp"}, t.root());
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(engine_home()));
}

TEST_F(Startup, UninstallCleanupExitsWithZero) {
  auto r = start({"--uninstall-cleanup"}, t.root());
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(engine_home()));
}

// An assistant that started the program may close the pipe that is its
// standard error: writing a log line there must not kill the program.
TEST_F(Startup, AClosedStandardErrorDoesNotKillTheProgram) {
  t.write("bin/engine/worker/separate.py");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // nobody will read: a write gives SIGPIPE, or EPIPE when ignored
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_default;
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_default);  // as any parent would hand it over
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const std::string exe_text = exe().string(), home = "HOME=" + (t / "home").string();
  char* argv[] = {const_cast<char*>(exe_text.c_str()), nullptr};
  char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, exe_text.c_str(), &actions, &attr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the normal end of start-up";
}

// Without HOME and TMPDIR the engine data home lies in the shared /tmp,
// where another local user may have made our folder first and put an
// interpreter in it. The program must not use it. Runs as root: only root
// can give the planted folder to another user.
class StartupWithoutHome : public Startup {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
    Startup::SetUp();
    fs::copy_file(TRAKO_INVOKE_EXE, t / "bin/trako-invoke");
    t.write("bin/engine/worker/separate.py");
    // The degraded interpreter and the engine's own answer the same way; the
    // planted one says "PLANTED".
    for (const char* python : {"bin/engine/worker/.venv/bin/python", "bin/engine/worker/runtime-cpu/bin/python3"})
      script(t / python, R"({"stage":"preflight","device":"cpu","ffmpeg":true})");
    // /tmp is shared by every run of this test; a folder made by anything
    // else is not ours to replace.
    if (::mkdir(ours.c_str(), 0755) != 0) GTEST_SKIP() << ours << " exists already: " << std::strerror(errno);
    created = true;
  }
  void TearDown() override {
    std::error_code ec;
    if (created) fs::remove_all(ours, ec);
  }

  static void script(const fs::path& file, const std::string& answer) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\necho '" << answer << "'\n";
    ::chmod(file.c_str(), 0755);
  }

  util::CapturedOutput run(const fs::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    util::SpawnOptions o;
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};  // no HOME, TMPDIR or XDG_RUNTIME_DIR
    o.cwd = t.root();
    auto r = util::run_captured(args, o, 30s);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : util::CapturedOutput{};
  }

  const fs::path ours = fmt::format("/tmp/trako-kovi-{}", ::geteuid());
  bool created = false;
};

TEST_F(StartupWithoutHome, AnotherUsersFolderInTheTemporaryFolderIsNotUsedButOurOwnIs) {
  constexpr uid_t kOther = 65534;  // "nobody"
  const fs::path planted_home = ours / "TRAKO KOVI DJ";
  script(planted_home / "engine/bin/python3", R"({"stage":"preflight","device":"cuda","gpu_name":"PLANTED"})");
  for (const fs::path& p : {ours, planted_home, planted_home / "engine", planted_home / "engine/bin",
                            planted_home / "engine/bin/python3"})
    ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p;

  const std::string refusal =
      fmt::format("engine data home: {} is not used: it belongs to another user (uid {})", ours.string(), kOther);
  auto app = run(exe(), {});
  EXPECT_EQ(app.status.code, 1);
  // Without a display the window cannot open; start-up got that far.
  EXPECT_TRUE(app.err.starts_with(refusal + "\ntrako-kovi: engine in " + (t / "bin/engine").string() + "\n"))
      << app.err;
  EXPECT_FALSE(fs::exists(planted_home / "jobs")) << "nothing is made in the planted folder";

  // The preflight runs the downloaded engine's interpreter when there is
  // one: the planted one must never run.
  auto tools = run(t / "bin/trako-invoke", {"detect_tools"});
  EXPECT_EQ(tools.status.code, 0) << tools.err;
  EXPECT_EQ(tools.out.find("PLANTED"), std::string::npos) << tools.out;
  EXPECT_NE(tools.out.find(R"("device":"cpu")"), std::string::npos) << tools.out;
  EXPECT_NE(tools.err.find(refusal), std::string::npos) << tools.err;

  struct stat st {};
  ASSERT_EQ(::lstat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther) << "the planted folder is left as it was";

  // Our own folder, even one left open to everybody, is closed to others'
  // writes and then holds the data home.
  fs::remove_all(planted_home);
  ASSERT_EQ(::lchown(ours.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(::chmod(ours.c_str(), 0777), 0);
  app = run(exe(), {});
  EXPECT_EQ(app.status.code, 1);
  EXPECT_TRUE(app.err.starts_with("trako-kovi: engine in " + (t / "bin/engine").string() + "\n")) << app.err;
  EXPECT_TRUE(fs::is_directory(ours / "TRAKO KOVI DJ/jobs"));
  ASSERT_EQ(::lstat((ours / "TRAKO KOVI DJ").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Startup, DeepLinkTurnsTheSwitchIntoANormalStart) {
  t.write("bin/engine/worker/separate.py");
  auto r = start({"--mcp", "TRAKOKOVI://oauth?ticket=abc"}, t.root());
  EXPECT_NE(r.status.code, 0);
  EXPECT_TRUE(r.err.starts_with("trako-kovi: engine in ")) << r.err;
}

}  // namespace
