// SPDX-License-Identifier: MIT
// The built program, started the way assistants start it: with a bare
// environment, from a copy placed in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/engine.h"
#include "temp_tree.h"
#include "util/child_process.h"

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

TEST_F(Startup, McpSwitchDivertsBeforeTheEngine) {
  auto r = start({"--mcp"}, t.root());
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "trako-kovi --mcp: the assistant server is not built yet\n");
  EXPECT_FALSE(fs::exists(engine_home()));
}

TEST_F(Startup, UninstallCleanupExitsWithZero) {
  auto r = start({"--uninstall-cleanup"}, t.root());
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(engine_home()));
}

TEST_F(Startup, DeepLinkTurnsTheSwitchIntoANormalStart) {
  t.write("bin/engine/worker/separate.py");
  auto r = start({"--mcp", "TRAKOKOVI://oauth?ticket=abc"}, t.root());
  EXPECT_NE(r.status.code, 0);
  EXPECT_TRUE(r.err.starts_with("trako-kovi: engine in ")) << r.err;
}

}  // namespace
