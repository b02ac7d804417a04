// SPDX-License-Identifier: MIT
// The command table's argument reading and unknown names, through the rows
// of the real table and through the test-only runner.
#include <gtest/gtest.h>

#include "lib/command_table.h"
#include "temp_tree.h"
#include "util/child_process.h"

namespace lib {
namespace {

// The parsed result is dereferenced unchecked, so every text given here must be valid JSON.
util::OrderedJson parse(std::string_view text) { return *util::read_json(text); }

struct ArgCase {
  const char* name;
  const char* args;
  // An empty expected text marks the one case where reading succeeds; the test checks only its
  // first character.
  const char* expected;  // the refusal text, or "" when the text is read
};

class TextArgument : public ::testing::TestWithParam<ArgCase> {};

TEST_P(TextArgument, IsReadOrRefusedWithTheDispatcherText) {
  const auto json = parse(GetParam().args);
  // The command name given here is the one that appears in every refusal text.
  CommandArgs args("open_job", json);
  auto dir = args.text("dir");
  if (*GetParam().expected == '\0') {
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, "/x");
  } else {
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message, GetParam().expected);
  }
}

// Each refusal starts with the key and command, then gives the cause. Keys match case-sensitively.
// A non-object counts as a missing key. A wrong type is named as integer with its value, null or
// sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextArgument,
    ::testing::Values(
        ArgCase{"text", R"({"dir":"/x"})", ""},
        ArgCase{"missing", R"({})", "invalid args `dir` for command `open_job`: command open_job missing required key dir"},
        ArgCase{"other_case_key", R"({"Dir":"/x"})", "invalid args `dir` for command `open_job`: command open_job missing required key dir"},
        ArgCase{"number", R"({"dir":5})", "invalid args `dir` for command `open_job`: invalid type: integer `5`, expected a string"},
        ArgCase{"null", R"({"dir":null})", "invalid args `dir` for command `open_job`: invalid type: null, expected a string"},
        ArgCase{"array", R"({"dir":["/x"]})", "invalid args `dir` for command `open_job`: invalid type: sequence, expected a string"},
        ArgCase{"not_an_object", R"([])", "invalid args `dir` for command `open_job`: command open_job missing required key dir"}),
    [](const auto& info) { return std::string(info.param.name); });

// The result wraps an optional: reading succeeds with nothing inside when the key is missing or
// null, while any other non-string type is refused.
TEST(CommandArgs, OptionalTextTreatsMissingAndNullAsAbsent) {
  for (const char* text : {R"({})", R"({"slot":null})"}) {
    const auto json = parse(text);
    auto slot = CommandArgs("load_waveform", json).optional_text("slot");
    ASSERT_TRUE(slot);
    EXPECT_FALSE(*slot);
  }
  const auto wrong = parse(R"({"slot":true})");
  auto slot = CommandArgs("load_waveform", wrong).optional_text("slot");
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().message,
            "invalid args `slot` for command `load_waveform`: invalid type: boolean `true`, expected a string");
}

// Each item is checked; the refusal names the value of the first item that is not a string.
TEST(CommandArgs, TextListRefusesAnItemOfAnotherKind) {
  const auto json = parse(R"({"extraDirs":["/a",1]})");
  auto dirs = CommandArgs("list_jobs", json).texts("extraDirs");
  ASSERT_FALSE(dirs);
  EXPECT_EQ(dirs.error().message,
            "invalid args `extraDirs` for command `list_jobs`: invalid type: integer `1`, expected a string");
}

// A second row with a name already present is refused, whatever its run kind, and the first row
// stays.
TEST(CommandTable, RefusesASecondRowWithTheSameName) {
  CommandTable table;
  ASSERT_TRUE(table.add({"x", CommandRuns::direct, {}}));
  EXPECT_FALSE(table.add({"x", CommandRuns::task, {}}));
  EXPECT_EQ(table.size(), 1u);
}

TEST(CommandTable, MatchesNamesExactly) {
  ManagedState empty;
  EXPECT_TRUE(command_table().find("cancel_separation"));
  // A name differing only in case is not found, so the outer result fails before any state is
  // looked at.
  EXPECT_FALSE(run_command(empty, "Cancel_Separation", util::OrderedJson::object()));
  EXPECT_EQ(command_not_found("Cancel_Separation"), "Command Cancel_Separation not found");
}

TEST(CommandTable, HoldsTheJobLibraryRowsAsTasks) {
  for (const char* name : {"list_jobs", "job_disk_usage", "delete_job", "open_job", "list_media", "detect_tools",
                           "load_waveform"}) {
    const Command* row = command_table().find(name);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->runs, CommandRuns::task) << name;
  }
}

TEST(CommandTable, ReleasingWaveformLanesIsDirect) {
  // Before any request the page sends after it begins.
  const Command* row = command_table().find("release_waveforms");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->runs, CommandRuns::direct);
}

// The command is found, so the outer result succeeds. The inner error comes from the missing state
// before the body runs.
TEST(CommandTable, MissingStateIsRefusedWithoutRunningTheBody) {
  ManagedState empty;
  auto r = run_command(empty, "cancel_separation", util::OrderedJson::object());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "state `state` is not ready for command `cancel_separation`");
}

TEST(CommandRunner, AnswersOnTheLastLineWithTheExitStatus) {
  testutil::TempTree t;
  util::SpawnOptions options;
  options.env = std::vector<std::string>{"HOME=" + t.root().string(), "PATH=/usr/bin:/bin"};
  // Each run calls the runner executable with the command name and an empty JSON object. HOME
  // points at the temporary tree and PATH is kept minimal.
  const auto run = [&](std::string command) {
    const std::vector<std::string> argv = {TRAKO_INVOKE_EXE, std::move(command), "{}"};
    return util::run_captured(argv, options, std::chrono::seconds(60));
  };
  auto unknown = run("no_such_command");
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_EQ(unknown->status.code, 1);
  // The runner prints its answer as one JSON line with an "error" key and exits with status 1.
  EXPECT_EQ(unknown->out, "{\"error\":\"Command no_such_command not found\"}\n");

  auto idle = run("cancel_separation");
  ASSERT_TRUE(idle) << idle.error().message;
  EXPECT_EQ(idle->status.code, 1);
  // This text comes from the command body, unlike the state refusal in the in-process run above,
  // so the runner supplies the state the command needs.
  EXPECT_EQ(idle->out, "{\"error\":\"No hay una separación en curso.\"}\n");
}

}  // namespace
}  // namespace lib
