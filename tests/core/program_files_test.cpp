// SPDX-License-Identifier: MIT
// The program's own files gone under the running app (its package removed
// or updated): the engine check, a separation's start and a worker that
// failed for it say in Spanish that the app must be started again, never
// the interpreter's words; files that were never there keep their own
// message.
#include "engine/program_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/preflight.h"
#include "job_road.h"
#include "lib/separation_start.h"
#include "temp_tree.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

TEST(ProgramFiles, AreTheEngineFoldersOwnFilesThatExist) {
  TempTree t;
  const fs::path engine = t.mkdir("lib/trako-kovi/engine");
  const fs::path script = t.write("lib/trako-kovi/engine/worker/separate.py");
  const fs::path venv_python = t.write("lib/trako-kovi/engine/worker/.venv/bin/python3");
  const fs::path ffmpeg_dir = t.mkdir("lib/trako-kovi/engine/tools/ffmpeg/bin");
  const fs::path ffmpeg = t.write("lib/trako-kovi/engine/tools/ffmpeg/bin/ffmpeg");
  const fs::path system_python = t.write("usr/bin/python3");

  platform::EnginePaths paths;
  paths.engine_folder = engine;
  paths.worker_script = script;
  paths.python = venv_python;
  paths.ffmpeg = ffmpeg_dir;
  EXPECT_EQ(program_files_of(paths), (std::vector<fs::path>{script, venv_python, ffmpeg}));

  // An interpreter and FFmpeg of the system's are not the program's; a
  // launcher that was not there at start is nothing to miss later.
  paths.python = system_python;
  paths.ffmpeg = t / "usr/bin/ffmpeg";
  EXPECT_EQ(program_files_of(paths), (std::vector<fs::path>{script}));
  paths.worker_script = engine / "worker" / "missing.py";
  EXPECT_EQ(program_files_of(paths), (std::vector<fs::path>{}));
}

class ProgramGone : public testutil::JobRoad {
 protected:
  ProgramGone() {
    fake_worker("emit(stage='init', pct=0)\nmanifest()\n");
    state->program_files = {state->worker_script};
  }
  void remove_launcher() { ASSERT_TRUE(fs::remove(state->worker_script)); }
};

TEST_F(ProgramGone, TheEngineCheckSaysTheAppWasRemovedOrUpdated) {
  remove_launcher();
  const ToolCheck c = preflight(*state);
  EXPECT_EQ(c.message, kProgramFilesGone);
  EXPECT_EQ(c.device, "unknown");
  EXPECT_FALSE(c.worker);

  // Never there at start: the app's files are missing, as before.
  state->program_files.clear();
  EXPECT_EQ(preflight(*state).message, kMissingComponents);
}

// Gone while the check runs: the interpreter's complaint is not what the
// user reads.
TEST_F(ProgramGone, ALauncherThatGoesDuringTheCheckIsNamedTheSameWay) {
  state->python = t.write("python3", "#!/bin/sh\nrm -f \"$3\"\n"
                                     "echo \"python3: can't open file '$3': [Errno 2] No such file or directory\" >&2\n"
                                     "exit 2\n");
  ::chmod(state->python.c_str(), 0755);
  const ToolCheck c = preflight(*state);
  EXPECT_FALSE(fs::exists(state->worker_script));
  EXPECT_EQ(c.message, kProgramFilesGone);
}

TEST_F(ProgramGone, ASeparationIsRefusedBeforeAnythingIsMade) {
  remove_launcher();
  auto id = lib::new_job_id();
  auto r = lib::run_separation_job(app, lib::SeparateRequest{song}, *id, tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kProgramFilesGone);
  EXPECT_TRUE(fs::is_empty(t / "jobs"));
  EXPECT_EQ(record(*id)->error, kProgramFilesGone);
}

// Gone between the start's look and the interpreter's: the job's end says so.
TEST_F(ProgramGone, AWorkerThatFailedForTheMissingLauncherEndsWithTheSameWords) {
  fake_worker("import os, sys\nemit(stage='init', pct=0)\nos.remove(__file__)\n"
              "sys.stderr.write(\"python3: can't open file 'separate.py': [Errno 2] No such file or directory\\n\")\n"
              "sys.exit(2)\n");
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end();
  EXPECT_EQ(sink->events().back().payload.at("error"), kProgramFilesGone);
  EXPECT_EQ(record(*id)->error, kProgramFilesGone);
}

// The downloaded engine, in the engine data home, removed under the open
// app (the data home emptied): the check and a separation say the same
// words, not "No se pudo lanzar worker: No such file or directory". An
// engine that was never there keeps its own message.
TEST_F(ProgramGone, ADownloadedEngineRemovedUnderTheOpenAppIsNamedTheSameWay) {
  state->program_files.clear();
  state->python = t / "never-there/python3";
  const fs::path python = t.write("engine-home/engine/bin/python3", "#!/bin/sh\nexec " TRAKO_TEST_PYTHON " \"$@\"\n");
  ::chmod(python.c_str(), 0755);
  EXPECT_FALSE(program_files_gone(*state));
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end();
  EXPECT_EQ(record(*id)->status, lib::JobStatus::done);

  fs::remove_all(t / "engine-home" / "engine");
  EXPECT_EQ(preflight(*state).message, kProgramFilesGone);
  auto again = lib::new_job_id();
  auto r = lib::run_separation_job(app, lib::SeparateRequest{song}, *again, tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kProgramFilesGone);

  // Another data home whose engine this run never used.
  state->engine_home = t / "other-home";
  EXPECT_FALSE(program_files_gone(*state));
}

}  // namespace
}  // namespace engine
