// SPDX-License-Identifier: MIT
#include "platform/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <vector>

#include "temp_tree.h"
#include "platform/environment.h"
#include "util/child_process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

// GLIBC_TUNABLES of this process set (or unset) for a scope.
class ScopedTunables {
 public:
  // The old value is copied into old_ before set() runs, because setenv may replace the storage
  // that getenv's pointer refers to. When the variable was absent, old_ stays empty, so the
  // destructor unsets it again.
  explicit ScopedTunables(const std::optional<std::string>& value) {
    // getenv returns null when GLIBC_TUNABLES is absent; only a present value, even an empty one,
    // is recorded.
    if (const char* old = std::getenv("GLIBC_TUNABLES")) old_ = old;
    set(value);
  }
  // Puts back the value seen at construction. An empty old_ unsets the variable rather than
  // setting it to an empty string.
  ~ScopedTunables() { set(old_); }
  // Copying is deleted, because two copies would each restore the variable when they are
  // destroyed.
  ScopedTunables(const ScopedTunables&) = delete;
  ScopedTunables& operator=(const ScopedTunables&) = delete;

 private:
  // An empty optional unsets the variable, while an empty string sets it to "". The
  // ChildEnvironment table tests these as separate cases. The final 1 makes setenv overwrite any
  // value already there.
  static void set(const std::optional<std::string>& value) {
    if (value) ::setenv("GLIBC_TUNABLES", value->c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
  }
  // Empty means GLIBC_TUNABLES was not set when the guard was made.
  std::optional<std::string> old_;
};

// ---- install configuration -------------------------------------------------

struct ConfigCase {
  // Used both as the generated test name and by PrintTo, so it may hold only letters, digits and
  // underscores.
  const char* name;
  // The raw file contents given to parse_install_config, with any BOM or surrounding blanks
  // included.
  std::string text;
  // Whether parse_install_config should return a value. When false, the three expected fields are
  // never compared.
  bool ok;
  // Expected values of the three keys that are read. An empty optional stands for a key that is
  // missing or null.
  std::optional<std::string> python, ffmpeg_bin, jobs_dir;
};

// Lets googletest show only the case name in failure output instead of the whole struct with its
// text.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class InstallConfigText : public testing::TestWithParam<ConfigCase> {};

// A refused text gives an empty optional, not an error; the ASSERT stops here before any field is
// compared.
TEST_P(InstallConfigText, ReadsOrCountsAsAbsent) {
  const auto& c = GetParam();
  auto config = parse_install_config(c.text);
  ASSERT_EQ(config.has_value(), c.ok);
  if (!config) return;
  EXPECT_EQ(config->python, c.python);
  EXPECT_EQ(config->ffmpeg_bin, c.ffmpeg_bin);
  EXPECT_EQ(config->jobs_dir, c.jobs_dir);
}

// Kept as a std::string, so kBom + R"(...)" concatenates. Two const char* could not be added. One
// BOM before the JSON is accepted; two are refused.
const std::string kBom = "\xEF\xBB\xBF";

// The object form reads python, ffmpeg_bin and jobs_dir and skips every other key, whatever its
// value. The array form needs exactly three entries, each a string or null, in that order: ["py",
// null, "jobs"] gives python "py", no ffmpeg_bin and jobs_dir "jobs". A repeat of a read key
// refuses the file even when both values are null. Repeats among skipped keys are allowed.
// Anything else refuses the whole file: a wrong value type, trailing text, a second value, a
// syntax error, bytes that are not UTF-8, or blank text.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallConfigText,
    testing::Values(
        // read
        ConfigCase{"object", R"({"python": "py/bin/python3", "jobs_dir": "/data/jobs", "other": 1})", true,
                   "py/bin/python3", std::nullopt, "/data/jobs"},
        ConfigCase{"all_null", R"({"python": null, "ffmpeg_bin": null, "jobs_dir": null})", true, {}, {}, {}},
        ConfigCase{"empty_object", " \t\r\n{}\n", true, {}, {}, {}},
        ConfigCase{"unknown_key_any_value", R"({"x": {"y": [1, {"z": null}]}, "ffmpeg_bin": "ff"})", true, {}, "ff",
                   {}},
        ConfigCase{"array_text_null_text", R"(["py", null, "jobs"])", true, "py", {}, "jobs"},
        ConfigCase{"bom", kBom + R"({"python": "p"})", true, "p", {}, {}},
        // a repeat among the keys not read is skipped with them
        ConfigCase{"unknown_key_twice", R"({"note": 1, "python": "p", "note": 2})", true, "p", {}, {}},
        ConfigCase{"repeat_inside_unknown_key", R"({"x": {"y": 1, "y": 2}, "jobs_dir": "j"})", true, {}, {}, "j"},
        // refused: the whole file counts as absent
        ConfigCase{"duplicate_key", R"({"python": "a", "python": "b"})", false, {}, {}, {}},
        ConfigCase{"duplicate_null_key", R"({"jobs_dir": null, "other": 1, "jobs_dir": null})", false, {}, {}, {}},
        ConfigCase{"number_for_text", R"({"python": 3})", false, {}, {}, {}},
        ConfigCase{"bool_for_text", R"({"jobs_dir": true})", false, {}, {}, {}},
        ConfigCase{"array_of_two", R"(["py", null])", false, {}, {}, {}},
        ConfigCase{"array_of_four", R"(["py", null, null, null])", false, {}, {}, {}},
        ConfigCase{"array_with_number", R"(["py", 1, null])", false, {}, {}, {}},
        ConfigCase{"two_boms", kBom + kBom + "{}", false, {}, {}, {}},
        ConfigCase{"empty", "", false, {}, {}, {}},
        ConfigCase{"blank", " \n ", false, {}, {}, {}},
        ConfigCase{"null", "null", false, {}, {}, {}},
        ConfigCase{"string", R"("python")", false, {}, {}, {}},
        ConfigCase{"trailing_text", R"({"python": "p"} x)", false, {}, {}, {}},
        ConfigCase{"two_values", R"({} {})", false, {}, {}, {}},
        ConfigCase{"syntax_error", R"({"python": "p",})", false, {}, {}, {}},
        ConfigCase{"not_utf8", "{\"python\": \"\xff\"}", false, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A path that does not exist and a path that is a folder both give an empty optional rather than
// an error. A readable file goes through the same parsing as above.
TEST(InstallConfigFile, MissingOrUnreadableCountsAsAbsent) {
  TempTree t;
  EXPECT_FALSE(read_install_config(t / "missing.json"));
  EXPECT_FALSE(read_install_config(t.mkdir("a-folder")));
  // t.write returns the path of the file it created, so the result goes straight in as the
  // argument.
  auto config = read_install_config(t.write("c.json", R"({"ffmpeg_bin": "/usr/bin/ffmpeg"})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ffmpeg_bin, "/usr/bin/ffmpeg");
}

// ---- small helpers -----------------------------------------------------------

TEST(FindPython, VenvFoldersPreferPython) {
  // Folders whose names start with .venv list bin/python before bin/python3. runtime-cpu and
  // my.venv, where .venv is not at the start, put bin/python3 first. Index 0 is the first path
  // tried.
  EXPECT_EQ(find_python("/e/worker/.venv")[0], fs::path("/e/worker/.venv/bin/python"));
  EXPECT_EQ(find_python("/e/worker/.venv")[1], fs::path("/e/worker/.venv/bin/python3"));
  EXPECT_EQ(find_python("/e/worker/.venv-directml")[0], fs::path("/e/worker/.venv-directml/bin/python"));
  EXPECT_EQ(find_python("/e/worker/runtime-cpu")[0], fs::path("/e/worker/runtime-cpu/bin/python3"));
  EXPECT_EQ(find_python("/e/worker/runtime-cpu")[1], fs::path("/e/worker/runtime-cpu/bin/python"));
  EXPECT_EQ(find_python("/e/worker/my.venv")[0], fs::path("/e/worker/my.venv/bin/python3"));
}

// With only ffmpeg/bin/ffmpeg present, the answer is ffmpeg/bin. Once tools/ffmpeg/ffmpeg also
// exists, tools/ffmpeg wins, so tools/ffmpeg is looked at before ffmpeg/bin. The result is the
// folder, not the program.
TEST(EngineFfmpegDir, TakesTheFirstFolderHoldingTheProgram) {
  TempTree t;
  // An empty tree gives an empty optional.
  EXPECT_FALSE(engine_ffmpeg_dir(t.root()));
  t.write("ffmpeg/bin/ffmpeg");
  EXPECT_EQ(engine_ffmpeg_dir(t.root()), t / "ffmpeg/bin");
  // This makes a directory called ffmpeg where a program could be, so a path that merely exists is
  // not taken as the program.
  t.mkdir("tools/ffmpeg/bin/ffmpeg");  // a folder of that name does not count
  t.write("tools/ffmpeg/ffmpeg");
  EXPECT_EQ(engine_ffmpeg_dir(t.root()), t / "tools/ffmpeg");
}

// ---- engine resolution ------------------------------------------------------

struct Layout {
  const char* name = "";
  // The content also goes through expand, so configuration files can name absolute paths inside
  // the temporary tree.
  std::vector<std::pair<std::string, std::string>> files = {};  // relative path, content
  // HOME is filled in with {root}/home when not given. The value "<unset>" removes HOME
  // altogether.
  std::map<std::string, std::string> env = {};                  // "{root}" stands for the temporary folder
  // This file is never written. Only its path is passed on, and the engine folder beside it is
  // bin/engine.
  std::string exe = "bin/trako-kovi";                           // relative to the root
  // Expected; "{root}" as above. An empty error means success.
  std::string error = {};
  // worker_script is not listed because the test derives it as folder/worker/separate.py.
  std::string folder = {}, python = {}, jobs = {}, ffmpeg = {};  // ffmpeg "" = none
  // Expected python_override. It is true only in the cases where TRAKO_KOVI_PYTHON names a file
  // that exists.
  bool override_python = false;
  // The jobs folder could not be made: the engine is found all the same
  // and the reason is kept for the log.
  bool jobs_not_made = false;
  // The start-up's answer for jobs meant for the default folder ("" none).
  std::string jobs_problem = {};
};

// Prints only the case name, keeping googletest's failure output short.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// An engine folder counts only when it holds worker/separate.py. In not_found, an interpreter
// without this script is not enough.
const std::string kScript = "bin/engine/worker/separate.py";
// The engine folder is named engine and sits beside the default program path bin/trako-kovi.
const std::string kEngine = "{root}/bin/engine";
// With HOME at {root}/home and no usable TRAKO_ENGINE_HOME, jobs go under HOME/.local/share/TRAKO
// KOVI DJ/jobs.
const std::string kDefaultJobs = "{root}/home/.local/share/TRAKO KOVI DJ/jobs";

// Folder search order across the cases: the TRAKO_KOVI_HOME folder first, then bin/engine beside
// the program, with a bundle's Contents/Resources ahead of the program's ancestor folders. A
// folder holding the script but no interpreter is passed over when a later folder has one. When
// the only folder with the script has no interpreter, it is still taken, together with the
// fallback worker/runtime/bin/python3.
class EngineLayout : public testing::TestWithParam<Layout> {};

TEST_P(EngineLayout, Resolves) {
  const Layout& l = GetParam();
  TempTree t;
  // Each case gets a new TempTree, so no files carry over from one case to the next.
  for (const auto& [rel, content] : l.files) t.write(rel, t.expand(content));
  // std::less<> is a transparent comparator, so lookups can take keys other than std::string
  // without building one.
  std::map<std::string, std::string, std::less<>> vars;
  for (const auto& [k, v] : l.env) vars[k] = t.expand(v);
  // HOME always points inside the tree by default, so the default jobs folder is never made in the
  // real home.
  if (!vars.count("HOME")) vars["HOME"] = (t / "home").string();
  if (vars["HOME"] == "<unset>") vars.erase("HOME");
  // The program path is handed over as a path only; resolve_engine does not need the file to
  // exist.
  const EngineInputs in{Environment(vars), t / l.exe};

  auto r = resolve_engine(in);
  // Only the message is compared. For not_found it must equal kEngineNotFound exactly.
  if (!l.error.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, l.error);
    return;
  }
  // On failure, the engine's error message is streamed into the googletest output.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->engine_folder, fs::path(t.expand(l.folder)));
  EXPECT_EQ(r->worker_script, fs::path(t.expand(l.folder)) / "worker" / "separate.py");
  EXPECT_EQ(r->python, fs::path(t.expand(l.python)));
  // Interpreter order in the cases: TRAKO_KOVI_PYTHON when it names an existing file; then the
  // configuration's python if that file exists, read relative to the engine folder; then the
  // runtime named in worker/runtime-active.txt, with BOM and blanks trimmed; then runtime folders
  // ahead of .venv folders, and runtime-cuda ahead of runtime-cpu; finally
  // worker/runtime/bin/python3, even when it is missing.
  EXPECT_EQ(r->python_override, l.override_python);
  // Jobs folder order in the cases: the configuration's jobs_dir, read relative to the engine
  // folder; else TRAKO_ENGINE_HOME trimmed, plus /jobs; else HOME/.local/share/TRAKO KOVI DJ/jobs;
  // else TMPDIR/TRAKO KOVI DJ/jobs. A blank, empty or relative TRAKO_ENGINE_HOME, and an unset or
  // relative HOME, are treated as absent.
  EXPECT_EQ(r->jobs_dir, fs::path(t.expand(l.jobs)));
  // The jobs folder is never written beforehand, so its existence here shows resolve_engine
  // created it. It is absent only in the two failure kinds.
  EXPECT_EQ(fs::is_directory(r->jobs_dir), !l.jobs_not_made && l.jobs_problem.empty());
  // jobs_dir_error is set both when the folder could not be made and when the data home was
  // refused. jobs_dir_problem is set only in the second case.
  EXPECT_EQ(r->jobs_dir_error.has_value(), l.jobs_not_made || !l.jobs_problem.empty());
  EXPECT_EQ(r->jobs_dir_problem.value_or(""), t.expand(l.jobs_problem));
  // FFmpeg order in the cases: the configuration's ffmpeg_bin if it exists, file or folder, read
  // relative to the engine; then the engine's own copy; then TRAKO_KOVI_FFMPEG_BIN, which is kept
  // even when missing. The streamed *r->ffmpeg is evaluated only when the expectation fails, which
  // means only when a value is present.
  if (l.ffmpeg.empty()) EXPECT_FALSE(r->ffmpeg) << *r->ffmpeg;
  else EXPECT_EQ(r->ffmpeg, fs::path(t.expand(l.ffmpeg)));
}

// In override_present, the configuration's python and jobs_dir are both ignored, yet FFmpeg still
// comes from the engine's tools/ffmpeg/bin ahead of /opt/ff. A configuration with any repeated key
// that is read is ignored as a whole, so the walk falls back to worker/runtime/bin/python3. A
// configured python that does not exist likewise falls through to the fixed order.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLayout,
    testing::Values(
        // The override names a file: it wins, the install configuration is not read.
        Layout{.name = "override_present",
               .files = {{kScript, ""},
                         {"bin/engine/trako-kovi.config.json", R"({"python": "cfg/python", "jobs_dir": "cfgjobs"})"},
                         {"bin/engine/cfg/python", ""},
                         {"bin/engine/worker/runtime/bin/python3", ""},
                         {"bin/engine/tools/ffmpeg/bin/ffmpeg", ""},
                         {"other/py", ""}},
               .env = {{"TRAKO_KOVI_PYTHON", "{root}/other/py"}, {"TRAKO_KOVI_FFMPEG_BIN", "/opt/ff"}},
               .folder = kEngine,
               .python = "{root}/other/py",
               .jobs = kDefaultJobs,
               .ffmpeg = kEngine + "/tools/ffmpeg/bin",
               .override_python = true},
        Layout{.name = "override_present_ffmpeg_from_variable",
               .files = {{kScript, ""}, {"other/py", ""}},
               .env = {{"TRAKO_KOVI_PYTHON", "{root}/other/py"}, {"TRAKO_KOVI_FFMPEG_BIN", "/opt/ff"}},
               .folder = kEngine,
               .python = "{root}/other/py",
               .jobs = kDefaultJobs,
               .ffmpeg = "/opt/ff",
               .override_python = true},
        // The override names a missing file: the normal walk decides and reads the configuration.
        Layout{.name = "override_missing",
               .files = {{kScript, ""},
                         {"bin/engine/trako-kovi.config.json", R"({"python": "cfg/python", "jobs_dir": "cfgjobs"})"},
                         {"bin/engine/cfg/python", ""}},
               .env = {{"TRAKO_KOVI_PYTHON", "{root}/missing"}},
               .folder = kEngine,
               .python = kEngine + "/cfg/python",
               .jobs = kEngine + "/cfgjobs"},
        // Relative interpreter, absolute jobs folder, and a key of another name.
        Layout{.name = "install_config",
               .files = {{kScript, ""},
                         {"bin/engine/trako-kovi.config.json",
                          R"({"python": "py/bin/python3", "jobs_dir": "{root}/myjobs", "colour": "red"})"},
                         {"bin/engine/py/bin/python3", ""},
                         {"bin/engine/worker/runtime-cpu/bin/python3", ""}},
               .folder = kEngine,
               .python = kEngine + "/py/bin/python3",
               .jobs = "{root}/myjobs"},
        Layout{.name = "install_config_with_bom_and_absolute_python",
               .files = {{kScript, ""},
                         {"bin/engine/trako-kovi.config.json", "\xEF\xBB\xBF{\"python\": \"{root}/abs/python\"}"},
                         {"abs/python", ""}},
               .folder = kEngine,
               .python = "{root}/abs/python",
               .jobs = kDefaultJobs},
        Layout{.name = "install_config_duplicate_key_is_ignored",
               .files = {{kScript, ""},
                         {"bin/engine/trako-kovi.config.json", R"({"python": "cfg/python", "python": "cfg/python"})"},
                         {"bin/engine/cfg/python", ""},
                         {"bin/engine/worker/runtime/bin/python3", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = kDefaultJobs},
        Layout{.name = "install_config_python_missing",
               .files = {{kScript, ""},
                         {"bin/engine/trako-kovi.config.json", R"({"python": "nope/python"})"},
                         {"bin/engine/worker/runtime-directml/bin/python", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime-directml/bin/python",
               .jobs = kDefaultJobs},
        // runtime-active.txt names the runtime before the fixed order (BOM and blanks dropped).
        Layout{.name = "runtime_active",
               .files = {{kScript, ""},
                         {"bin/engine/worker/runtime-active.txt", "\xEF\xBB\xBF  runtime-cpu \n"},
                         {"bin/engine/worker/runtime-cuda/bin/python3", ""},
                         {"bin/engine/worker/runtime-cpu/bin/python3", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime-cpu/bin/python3",
               .jobs = kDefaultJobs},
        Layout{.name = "runtime_active_blank",
               .files = {{kScript, ""},
                         {"bin/engine/worker/runtime-active.txt", " \n"},
                         {"bin/engine/worker/runtime-cuda/bin/python3", ""},
                         {"bin/engine/worker/runtime-cpu/bin/python3", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime-cuda/bin/python3",
               .jobs = kDefaultJobs},
        Layout{.name = "runtime_active_venv_prefers_python",
               .files = {{kScript, ""},
                         {"bin/engine/worker/runtime-active.txt", ".venv"},
                         {"bin/engine/worker/runtime/bin/python3", ""},
                         {"bin/engine/worker/.venv/bin/python3", ""},
                         {"bin/engine/worker/.venv/bin/python", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/.venv/bin/python",
               .jobs = kDefaultJobs},
        // The fixed order puts every runtime before the virtual environments.
        Layout{.name = "runtime_before_venv",
               .files = {{kScript, ""},
                         {"bin/engine/worker/.venv/bin/python", ""},
                         {"bin/engine/worker/runtime/bin/python3", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = kDefaultJobs},
        Layout{.name = "venv_python_before_python3",
               .files = {{kScript, ""},
                         {"bin/engine/worker/.venv/bin/python3", ""},
                         {"bin/engine/worker/.venv/bin/python", ""},
                         {"bin/engine/worker/.venv-directml/bin/python", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/.venv/bin/python",
               .jobs = kDefaultJobs},
        Layout{.name = "runtime_python3_before_python",
               .files = {{kScript, ""},
                         {"bin/engine/worker/runtime-cpu/bin/python", ""},
                         {"bin/engine/worker/runtime-cpu/bin/python3", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime-cpu/bin/python3",
               .jobs = kDefaultJobs},
        // The script but no interpreter: the fallback under "runtime", which does not exist.
        Layout{.name = "no_interpreter",
               .files = {{kScript, ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = kDefaultJobs},
        // A first folder with the script but no interpreter does not stop the walk.
        Layout{.name = "later_folder_with_interpreter_wins",
               .files = {{"custom/worker/separate.py", ""},
                         {kScript, ""},
                         {"bin/engine/worker/runtime/bin/python3", ""}},
               .env = {{"TRAKO_KOVI_HOME", "{root}/custom"}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = kDefaultJobs},
        Layout{.name = "trako_kovi_home_first",
               .files = {{"custom/worker/separate.py", ""},
                         {"custom/worker/runtime/bin/python3", ""},
                         {kScript, ""},
                         {"bin/engine/worker/runtime/bin/python3", ""}},
               .env = {{"TRAKO_KOVI_HOME", "{root}/custom"}},
               .folder = "{root}/custom",
               .python = "{root}/custom/worker/runtime/bin/python3",
               .jobs = kDefaultJobs},
        Layout{.name = "bundle_resources_before_executable_chain",
               .files = {{"App.app/Contents/Resources/worker/separate.py", ""},
                         {"App.app/Contents/Resources/worker/runtime/bin/python3", ""},
                         {"App.app/Contents/worker/separate.py", ""},
                         {"App.app/Contents/worker/runtime/bin/python3", ""}},
               .exe = "App.app/Contents/MacOS/trako-kovi",
               .folder = "{root}/App.app/Contents/Resources",
               .python = "{root}/App.app/Contents/Resources/worker/runtime/bin/python3",
               .jobs = kDefaultJobs},
        Layout{.name = "executable_ancestor",
               .files = {{"worker/separate.py", ""}, {"worker/.venv/bin/python", ""}},
               .exe = "a/b/trako-kovi",
               .folder = "{root}",
               .python = "{root}/worker/.venv/bin/python",
               .jobs = kDefaultJobs},
        // FFmpeg: the configured one, then the engine's own, then the variable.
        Layout{.name = "ffmpeg_configured_file",
               .files = {{kScript, ""},
                         {"bin/engine/trako-kovi.config.json", R"({"ffmpeg_bin": "{root}/ff/ffmpeg"})"},
                         {"ff/ffmpeg", ""},
                         {"bin/engine/ffmpeg/bin/ffmpeg", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = kDefaultJobs,
               .ffmpeg = "{root}/ff/ffmpeg"},
        Layout{.name = "ffmpeg_configured_folder",
               .files = {{kScript, ""},
                         {"bin/engine/trako-kovi.config.json", R"({"ffmpeg_bin": "tools/ff"})"},
                         {"bin/engine/tools/ff/readme", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = kDefaultJobs,
               .ffmpeg = kEngine + "/tools/ff"},
        Layout{.name = "ffmpeg_configured_missing_engine_own",
               .files = {{kScript, ""},
                         {"bin/engine/trako-kovi.config.json", R"({"ffmpeg_bin": "nope"})"},
                         {"bin/engine/ffmpeg/bin/ffmpeg", ""}},
               .env = {{"TRAKO_KOVI_FFMPEG_BIN", "/opt/ff"}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = kDefaultJobs,
               .ffmpeg = kEngine + "/ffmpeg/bin"},
        Layout{.name = "ffmpeg_missing_variable_kept",
               .files = {{kScript, ""}, {"bin/engine/trako-kovi.config.json", R"({"ffmpeg_bin": "nope"})"}},
               .env = {{"TRAKO_KOVI_FFMPEG_BIN", "{root}/nowhere/ffmpeg"}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = kDefaultJobs,
               .ffmpeg = "{root}/nowhere/ffmpeg"},
        Layout{.name = "ffmpeg_none",
               .files = {{kScript, ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = kDefaultJobs},
        // The engine data home decides the default jobs folder.
        Layout{.name = "blank_engine_home",
               .files = {{kScript, ""}},
               .env = {{"TRAKO_ENGINE_HOME", " \t "}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = kDefaultJobs},
        Layout{.name = "engine_home_trimmed",
               .files = {{kScript, ""}},
               .env = {{"TRAKO_ENGINE_HOME", "  {root}/data home \n"}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = "{root}/data home/jobs"},
        Layout{.name = "no_home",
               .files = {{kScript, ""}},
               .env = {{"HOME", "<unset>"}, {"TRAKO_ENGINE_HOME", ""}, {"TMPDIR", "{root}/tmp"}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = "{root}/tmp/TRAKO KOVI DJ/jobs"},
        // Failures.
        Layout{.name = "not_found",
               .files = {{"bin/engine/worker/runtime/bin/python3", ""}},
               .error = std::string(kEngineNotFound)},
        // A jobs folder that cannot be made does not hide the engine.
        Layout{.name = "jobs_folder_cannot_be_made",
               .files = {{kScript, ""},
                         {"bin/engine/trako-kovi.config.json", R"({"jobs_dir": "{root}/file/jobs"})"},
                         {"file", ""}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = "{root}/file/jobs",
               .jobs_not_made = true},
        // A data home in the temporary folder that is no folder of ours (a
        // file here) is not used; its jobs are refused with its name.
        Layout{.name = "data_home_refused",
               .files = {{kScript, ""}, {"bin/engine/worker/runtime/bin/python3", ""}, {"tmp/TRAKO KOVI DJ", ""}},
               .env = {{"HOME", "<unset>"}, {"TMPDIR", "{root}/tmp"}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = "{root}/tmp/TRAKO KOVI DJ/jobs",
               .jobs_problem = "No se puede usar la carpeta «{root}/tmp/TRAKO KOVI DJ»: no es solo tuya. Elige otra "
                               "carpeta de destino."},
        // A relative HOME or TRAKO_ENGINE_HOME counts as unset: nothing goes to the working folder.
        Layout{.name = "relative_homes_count_as_unset",
               .files = {{kScript, ""}},
               .env = {{"HOME", "home"}, {"TRAKO_ENGINE_HOME", "data"}, {"TMPDIR", "{root}/tmp"}},
               .folder = kEngine,
               .python = kEngine + "/worker/runtime/bin/python3",
               .jobs = "{root}/tmp/TRAKO KOVI DJ/jobs"}),
    [](const auto& info) { return std::string(info.param.name); });

// The working folder is moved to a complete engine, interpreter included. That engine must still
// not be found, and no candidate or degraded path may be relative.
TEST(EngineCandidates, NeverIncludeTheWorkingFolder) {
  TempTree t;
  // An engine in the working folder, complete with an interpreter, is not taken.
  t.write("cwd/worker/separate.py");
  t.write("cwd/worker/.venv/bin/python");
  const fs::path before = fs::current_path();
  fs::current_path(t / "cwd");
  // Only HOME is given; the program path points to a file that does not exist.
  const EngineInputs in{Environment({{"HOME", (t / "home").string()}}), t / "bin/trako-kovi"};
  auto r = resolve_engine(in);
  auto candidates = engine_candidates(in);
  // The paths returned when no engine is found: they still point beside the program and into HOME,
  // never into the working folder.
  const auto degraded = degraded_engine_paths(in);
  fs::current_path(before);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kEngineNotFound);
  // The candidate list may be empty; each entry it holds is checked to be absolute.
  for (const auto& c : candidates) EXPECT_FALSE(c.is_relative()) << c;
  // The degraded paths stay in the program's own folder.
  EXPECT_EQ(degraded.engine_folder, t / "bin/engine");
  // The degraded interpreter is .venv/bin/python under the engine folder, not the
  // worker/runtime/bin/python3 fallback that resolve_engine uses.
  EXPECT_EQ(degraded.python, t / "bin/engine/worker/.venv/bin/python");
  EXPECT_EQ(degraded.worker_script, t / "bin/engine/worker/separate.py");
  EXPECT_EQ(degraded.jobs_dir, t / "home/.local/share/TRAKO KOVI DJ/jobs") << "never relative to the working folder";
  EXPECT_FALSE(degraded.ffmpeg);
}

TEST(EngineCandidates, EmptyEngineHomeVariableIsUnset) {
  // An empty TRAKO_KOVI_HOME counts as unset, and with no program path there is no folder left to
  // try.
  const EngineInputs in{Environment({{"TRAKO_KOVI_HOME", ""}}), std::nullopt};
  EXPECT_TRUE(engine_candidates(in).empty());
  EXPECT_EQ(resolve_engine(in).error().message, kEngineNotFound);
  // Without a program path, the degraded engine folder falls back to ".".
  EXPECT_EQ(degraded_engine_paths(in).engine_folder, fs::path("."));
}

TEST(EngineCandidates, ExecutableChainStopsAfterTenFolders) {
  // Twelve folders deep, so the walk upward must cut off before reaching the root.
  const EngineInputs in{Environment(), fs::path("/a/b/c/d/e/f/g/h/i/j/k/l/trako-kovi")};
  auto c = engine_candidates(in);
  // The 11 entries are /a/b/…/l/engine, then l, k, j, i, h, g, f, e, d and c. /a/b, /a and / are
  // not tried.
  ASSERT_EQ(c.size(), 11u);  // engine beside the program, then 10 folders of the chain
  EXPECT_EQ(c[0], fs::path("/a/b/c/d/e/f/g/h/i/j/k/l/engine"));
  EXPECT_EQ(c[1], fs::path("/a/b/c/d/e/f/g/h/i/j/k/l"));
  EXPECT_EQ(c[10], fs::path("/a/b/c"));
}

// ---- the workers' environment -------------------------------------------------

std::map<std::string, std::string> as_map(const EnvChanges& changes) {
  // A key listed twice keeps its last value; the tests read changes through this map.
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : changes) m[k] = v;
  return m;
}

// The parent folder of the FFmpeg program goes to the front of PATH without removing the copy
// already there, so a folder can appear twice. A space in the folder name is kept as it is.
TEST(WorkerEnvironment, PutsFfmpegFolderFirstOnPath) {
  TempTree t;
  const auto ff = t.write("ff dir/ffmpeg");
  // Only the engine folder and the FFmpeg path matter here; the three middle fields are left
  // empty.
  EnginePaths p{t / "engine", {}, {}, {}, ff, false};
  // Put first even when PATH already holds it.
  const Environment env({{"PATH", "/usr/bin:" + (t / "ff dir").string()}, {"TRAKO_KOVI_HOME", "x"}});
  auto m = as_map(worker_environment(p, env));
  EXPECT_EQ(m["PATH"], (t / "ff dir").string() + ":/usr/bin:" + (t / "ff dir").string());

  // A folder is prepended as given, whereas a file contributes its parent folder.
  p.ffmpeg = t / "ff dir";  // a folder is taken as it is
  EXPECT_EQ(as_map(worker_environment(p, env))["PATH"], (t / "ff dir").string() + ":/usr/bin:" + (t / "ff dir").string());
}

// Without a usable FFmpeg folder, and with TRAKO_KOVI_HOME set and no model cache, no change at
// all is produced.
TEST(WorkerEnvironment, LeavesPathAloneWithoutAnFfmpegFolder) {
  TempTree t;
  const Environment env({{"PATH", "/usr/bin"}, {"TRAKO_KOVI_HOME", "x"}});
  EnginePaths p{t / "engine", {}, {}, {}, std::nullopt, false};
  EXPECT_TRUE(worker_environment(p, env).empty());
  // A path that does not exist adds nothing to PATH.
  p.ffmpeg = t / "missing/ffmpeg";  // a variable naming a missing program
  EXPECT_TRUE(worker_environment(p, env).empty());
  // PATH splits its entries at ":", so a folder named a:b would turn into two entries; it is left
  // out instead.
  p.ffmpeg = t.write("a:b/ffmpeg");  // ":" cannot be one entry of the list
  EXPECT_TRUE(worker_environment(p, env).empty());
}

// With PATH unset, the result is the FFmpeg folder followed by a system default that includes
// /usr/bin.
TEST(WorkerEnvironment, UnsetPathBecomesFolderAndSystemDefault) {
  TempTree t;
  EnginePaths p{t / "engine", {}, {}, {}, t.write("ff/ffmpeg"), false};
  const std::string path = as_map(worker_environment(p, Environment({{"TRAKO_KOVI_HOME", "x"}})))["PATH"];
  const std::string dir = (t / "ff").string();
  ASSERT_TRUE(path.starts_with(dir + ":")) << path;
  // No empty entry, which would stand for the working folder.
  EXPECT_FALSE(path.ends_with(":")) << path;
  EXPECT_EQ(path.find("::"), std::string::npos) << path;
  EXPECT_NE(path.find("/usr/bin"), std::string::npos) << path;
}

// The cache is set up only when engine/worker/hf-home/hub exists. HF_HOME and
// HUGGINGFACE_HUB_CACHE then replace the user's values, and HF_HUB_OFFLINE is set to "1" only when
// the user has not set it.
TEST(WorkerEnvironment, SetsModelCacheOnlyWhenTheEngineHasOne) {
  TempTree t;
  EnginePaths p{t / "engine", {}, {}, {}, std::nullopt, false};
  const Environment user({{"HF_HOME", "/mine"}, {"HF_HUB_OFFLINE", "0"}, {"TRAKO_KOVI_HOME", "x"}});

  // hf-home without hub produces no cache variables.
  t.mkdir("engine/worker/hf-home");  // no hub folder: no cache
  EXPECT_TRUE(worker_environment(p, user).empty());

  t.mkdir("engine/worker/hf-home/hub");
  auto m = as_map(worker_environment(p, user));
  EXPECT_EQ(m["HF_HOME"], (t / "engine/worker/hf-home").string());  // the user's value is replaced
  EXPECT_EQ(m["HUGGINGFACE_HUB_CACHE"], (t / "engine/worker/hf-home/hub").string());
  // The user's "0" is left alone, so no change is produced for that key.
  EXPECT_FALSE(m.count("HF_HUB_OFFLINE")) << "the user's HF_HUB_OFFLINE stays";

  // With HF_HUB_OFFLINE absent, the change sets it to "1".
  auto fresh = as_map(worker_environment(p, Environment({{"TRAKO_KOVI_HOME", "x"}})));
  EXPECT_EQ(fresh["HF_HUB_OFFLINE"], "1");
}

// TRAKO_KOVI_HOME is set to the engine folder only when absent. An empty value counts as set here,
// whereas engine_candidates treats an empty value as unset.
TEST(WorkerEnvironment, SetsEngineHomeUnlessSet) {
  EnginePaths p{"/opt/engine", {}, {}, {}, std::nullopt, false};
  EXPECT_EQ(as_map(worker_environment(p, Environment()))["TRAKO_KOVI_HOME"], "/opt/engine");
  EXPECT_TRUE(worker_environment(p, Environment({{"TRAKO_KOVI_HOME", ""}})).empty());
}

// The changes land in this process, and a child started afterwards sees them.
TEST(WorkerEnvironment, ChildrenInheritTheAppliedChanges) {
  TempTree t;
  const auto ff = t.write("ffbin/ffmpeg");
  t.mkdir("engine/worker/hf-home/hub");
  EnginePaths p{t / "engine", {}, {}, {}, ff, false};
  Environment env = Environment::from_process();
  env.unset("HF_HUB_OFFLINE");
  env.unset("TRAKO_KOVI_HOME");
  const auto changes = worker_environment(p, env);

  // Keep the test process's own values to put back.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // The five names that apply_to_process may change; their values are saved so the test process
  // can get them back afterwards.
  for (const char* name : {"PATH", "HF_HOME", "HUGGINGFACE_HUB_CACHE", "HF_HUB_OFFLINE", "TRAKO_KOVI_HOME"}) {
    const char* v = ::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::unsetenv("HF_HUB_OFFLINE");
  ::unsetenv("TRAKO_KOVI_HOME");
  // This writes the changes into the environment of this very process, which is what the child
  // started next inherits.
  ASSERT_TRUE(apply_to_process(changes).ok());
  // env with no arguments prints every variable it inherited, one NAME=value per line.
  const std::vector<std::string> argv = {"/usr/bin/env"};
  // The empty second argument passes nothing extra; the child is given ten seconds.
  auto out = util::run_captured(argv, {}, std::chrono::seconds(10));
  // The saved values go back before the output is checked, so a failed expectation below cannot
  // leave them changed.
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  ASSERT_TRUE(out.ok()) << out.error().message;
  // With "\n" in front, every variable, the first included, starts after a newline, so "\nPATH="
  // only matches at the start of a line and never inside a name ending in PATH.
  const std::string text = "\n" + out->out;
  // Only the prefix up to ":" is fixed; the rest is this process's own PATH.
  EXPECT_NE(text.find("\nPATH=" + (t / "ffbin").string() + ":"), std::string::npos) << text;
  EXPECT_NE(text.find("\nHF_HOME=" + (t / "engine/worker/hf-home").string() + "\n"), std::string::npos);
  EXPECT_NE(text.find("\nHUGGINGFACE_HUB_CACHE=" + (t / "engine/worker/hf-home/hub").string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nHF_HUB_OFFLINE=1\n"), std::string::npos);
  EXPECT_NE(text.find("\nTRAKO_KOVI_HOME=" + (t / "engine").string() + "\n"), std::string::npos);
}

// The user's GLIBC_TUNABLES against what the web view's processes get
// (this process's environment, which they inherit) and what every other
// program the application starts gets: a table of cases.
TEST(ChildEnvironment, ProgramsGetTheUsersHeapSettingsAndTheWebViewItsOwn) {
  // The heap settings the web view's processes should end up with when the user has no malloc
  // tunable of their own.
  const std::string heap = "glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=2";
  // user is GLIBC_TUNABLES before start-up, where empty means unset. web is the value this process
  // should hold after start-up.
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> web;
  };
  // Worked examples: unset or "" gives heap. "glibc.pthread.rseq=0" gives "glibc.pthread.rseq=0:"
  // + heap. A user value that already sets a malloc tunable is kept unchanged. A value equal to
  // heap, or ending with it, is not appended twice.
  const Case cases[] = {
      {"unset", std::nullopt, heap},
      {"empty", "", heap},
      {"another tunable", "glibc.pthread.rseq=0", "glibc.pthread.rseq=0:" + heap},
      // The user's own heap settings hold, in the web view too.
      {"the user's arena count", "glibc.malloc.arena_max=8", "glibc.malloc.arena_max=8"},
      {"exactly the web view's", heap, heap},
      {"ending with the web view's", "glibc.pthread.rseq=0:" + heap, "glibc.pthread.rseq=0:" + heap},
  };
  // ${GLIBC_TUNABLES-unset} prints "unset" only when the variable is absent. An empty value prints
  // nothing, which matches value_or on an empty string.
  const std::vector<std::string> report = {"/bin/sh", "-c", "printf %s \"${GLIBC_TUNABLES-unset}\""};
  for (const Case& c : cases) {
    // Labels any failure below with the case that caused it.
    SCOPED_TRACE(c.name);
    // Start-up, as lib::start_core does it.
    const ScopedTunables user(c.user);
    const Environment start = Environment::from_process();
    // The environment seen before the web view's settings are applied is kept, so for_children and
    // restart_environment can still hand out the user's value later.
    keep_start_environment(start);
    ASSERT_TRUE(apply_to_process(web_heap_environment(start)).ok());

    // The process's own environment, which the web view inherits, now carries the web value.
    EXPECT_EQ(Environment::from_process().get("GLIBC_TUNABLES"), c.web) << "the web view's";
    // The worker and the engine check start from this.
    EXPECT_EQ(Environment::for_children().get("GLIBC_TUNABLES"), c.user);
    // FFmpeg, the system probes and the stop commands inherit it.
    auto ran = util::run_captured(report, {}, std::chrono::seconds(10));
    ASSERT_TRUE(ran.ok() && ran->status.success());
    EXPECT_EQ(ran->out, c.user.value_or("unset"));
    // An in-app restart runs as the user started the program.
    EXPECT_EQ(restart_environment().get("GLIBC_TUNABLES"), c.user);
  }
  // Called once after every case has run.
  util::keep_user_values({});
}

}  // namespace
}  // namespace platform
