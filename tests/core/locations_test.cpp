// SPDX-License-Identifier: MIT
#include "engine/locations.h"

#include <gtest/gtest.h>

#include <map>

#include "temp_tree.h"

namespace engine {
namespace {

using testutil::TempTree;

// Each test gets a fresh temporary tree. The start-up interpreter path points into it but no file
// is made there. The engine data home is the tree's "home" folder.
class Locations : public testing::Test {
 protected:
  Locations() {
    state.python = t / "start-up/python3";
    state.engine_home = t / "home";
  }
  TempTree t;
  lib::AppState state;
};

TEST_F(Locations, TheDownloadedEngineReplacesTheInterpreterUnlessTheUserNamedOne) {
  // The start-up path is returned even though no file exists there.
  EXPECT_EQ(python_path(state), t / "start-up/python3");
  t.write("home/engine/bin/python3");
  // Once an interpreter exists under home/engine/bin, it takes over.
  EXPECT_EQ(python_path(state), t / "home/engine/bin/python3");
  // With the override set, the start-up path wins again even though the downloaded interpreter is
  // still there.
  state.python_override = true;
  EXPECT_EQ(python_path(state), t / "start-up/python3");
}

// One worker-environment case. `variables` lists the expected names in the order worker_env yields
// them.
struct EnvCase {
  const char* name;
  std::vector<const char*> folders;  // made under the engine data home
  bool engine;                        // the downloaded engine's interpreter exists
  bool override_python;
  std::vector<const char*> variables;
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

// Each case gets the fixture's fresh tree and state.
class WorkerEnv : public Locations, public testing::WithParamInterface<EnvCase> {};

TEST_P(WorkerEnv, NamesTheDownloadedEnginesFoldersInOrder) {
  const EnvCase& c = GetParam();
  for (const char* f : c.folders) t.mkdir(std::string("home/") + f);
  if (c.engine) t.write("home/engine/bin/python3");
  state.python_override = c.override_python;
  // Names are compared in order. Values are checked one by one against the map below.
  const auto env = worker_env(state);
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::string>(c.variables.begin(), c.variables.end()));
  const std::map<std::string, std::string> expected = {
      {"TRAKO_MODELS_DIR", (t / "home/models").string()},
      {"HF_HOME", (t / "home/hf-home").string()},
      {"HUGGINGFACE_HUB_CACHE", (t / "home/hf-home/hub").string()},
      {"HF_HUB_OFFLINE", "1"}};
  // at() throws for any name missing from the map, which fails the test.
  for (const auto& [name, value] : env) EXPECT_EQ(value, expected.at(name)) << name;
}

// Each variable appears only when its folder exists. "hf-home" without "hub" yields none of the
// three HF variables. Without the downloaded interpreter, or with an interpreter the user named,
// nothing is set even when every folder exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerEnv,
    testing::Values(
        EnvCase{"all", {"models", "hf-home/hub"}, true, false,
                {"TRAKO_MODELS_DIR", "HF_HOME", "HUGGINGFACE_HUB_CACHE", "HF_HUB_OFFLINE"}},
        EnvCase{"models_without_hub", {"models", "hf-home"}, true, false, {"TRAKO_MODELS_DIR"}},
        EnvCase{"hub_only", {"hf-home/hub"}, true, false, {"HF_HOME", "HUGGINGFACE_HUB_CACHE", "HF_HUB_OFFLINE"}},
        EnvCase{"no_downloaded_engine", {"models", "hf-home/hub"}, false, false, {}},
        EnvCase{"interpreter_named_by_user", {"models", "hf-home/hub"}, true, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// PATH is searched entry by entry, split on ':'. a has only a file with another name, and b's
// ffmpeg is a folder, so c is the first hit and d is never reached.
TEST_F(Locations, FfmpegOnThePathIsTheFirstFolderThatHasIt) {
  t.write("a/ffmpeg-not");
  t.mkdir("b/ffmpeg");  // a folder is no program
  t.write("c/ffmpeg");
  t.write("d/ffmpeg");
  const std::string path = (t / "a").string() + ":" + (t / "b").string() + ":" + (t / "c").string() + ":" +
                           (t / "d").string();
  EXPECT_EQ(find_ffmpeg_on_path(platform::Environment({{"PATH", path}})), t / "c/ffmpeg");
  EXPECT_FALSE(find_ffmpeg_on_path(platform::Environment({{"PATH", (t / "a").string()}})));
  // An environment with no PATH at all yields nothing.
  EXPECT_FALSE(find_ffmpeg_on_path(platform::Environment()));
}

TEST_F(Locations, TheConfiguredFfmpegComesBeforeThePath) {
  // mkdir returns the folder's path, so the folder exists before the file is written into it.
  const platform::Environment env({{"PATH", t.mkdir("on-path").string()}});
  t.write("on-path/ffmpeg");
  EXPECT_EQ(ffmpeg_path(state, env), t / "on-path/ffmpeg");
  // A configured file is used under any name.
  state.ffmpeg = t.write("tools/ffmpeg-7");
  EXPECT_EQ(ffmpeg_path(state, env), t / "tools/ffmpeg-7");
  // A configured folder is searched for a file named ffmpeg.
  state.ffmpeg = t.mkdir("tools");
  t.write("tools/ffmpeg");
  EXPECT_EQ(ffmpeg_path(state, env), t / "tools/ffmpeg");
  // A configured path that does not exist falls back to the PATH search.
  state.ffmpeg = t / "missing";
  EXPECT_EQ(ffmpeg_path(state, env), t / "on-path/ffmpeg");
}

}  // namespace
}  // namespace engine
