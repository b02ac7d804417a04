// SPDX-License-Identifier: MIT
#include "engine/preflight.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "engine/worker_stop.h"
#include "engine_cmds/tools.h"
#include "lib/run_events.h"
#include "job_road.h"
#include "temp_tree.h"
#include "worker_reach.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempTree;

const util::ExitStatus kOk{0, 0};
const util::ExitStatus kFailed{1, 0};

// The worker's answer on this machine, trimmed to what the reading needs.
constexpr const char* kCpuAnswer =
    R"({"stage": "preflight", "pct": 100, "ffmpeg": true, "torch": "2.8.0", "cuda_available": false,)"
    R"( "directml_available": false, "device": "cpu", "device_label": "CPU · 8 hilos", "gpu_name": "8 hilos",)"
    R"( "backends": {"cpu": {"ok": true}}, "audio_separator": true, "roformer_model": false, "karaoke_model": true,)"
    R"( "drumsep_model": false})";

// The output mixes plain text, an init-stage object, a JSON array and a later preflight object
// that names cuda, yet the expected device is cpu. So the first line that parses as an object with
// stage "preflight" is the answer. The app's own ffmpeg finding is false here, but the answer's
// true wins.
TEST(ToolCheckAnswer, TakesTheFirstPreflightObjectAmongOtherLines) {
  const std::string out = std::string("loading...\n{\"stage\": \"init\", \"pct\": 0}\n[1]\n") + kCpuAnswer +
                          "\n{\"stage\": \"preflight\", \"device\": \"cuda\"}\n";
  // The third argument is the app's own ffmpeg finding. Passing true as the fourth makes every
  // model present, as the installed-engine test below shows.
  const ToolCheck c = tool_check_from_answer(out, kOk, false, false);
  EXPECT_EQ(c.device, "cpu");
  EXPECT_EQ(c.message, "Listo · Procesamiento local en CPU. No necesitas configurar nada.");
  EXPECT_EQ(c.device_label, "CPU · 8 hilos");
  EXPECT_EQ(c.gpu_name, "8 hilos");
  EXPECT_EQ(c.torch, "2.8.0");
  EXPECT_EQ(c.backends, (util::Json{{"cpu", {{"ok", true}}}}));
  EXPECT_TRUE(c.ffmpeg) << "the answer's own finding decides";
  EXPECT_TRUE(c.python && c.worker && c.audio_separator && c.karaoke_model);
  EXPECT_FALSE(c.cuda || c.directml || c.roformer_model || c.drumsep_model);
}

// One row of the table: the worker's output and exit status, whether the app found ffmpeg itself,
// and the device, message and ffmpeg flag expected back.
struct AnswerCase {
  const char* name;
  std::string out;
  util::ExitStatus status;
  bool ffmpeg_found;
  std::string device;
  std::string message;
  bool ffmpeg;
};
// gtest prints only the case name in failure output and test listings, instead of the struct's
// bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ToolCheckMessage : public testing::TestWithParam<AnswerCase> {};

// Each row goes through tool_check_from_answer with the fourth argument false, so model flags play
// no part in these cases.
TEST_P(ToolCheckMessage, SaysWhatTheUserCanDo) {
  const AnswerCase& c = GetParam();
  const ToolCheck check = tool_check_from_answer(c.out, c.status, c.ffmpeg_found, false);
  EXPECT_EQ(check.device, c.device);
  EXPECT_EQ(check.message, c.message);
  EXPECT_EQ(check.ffmpeg, c.ffmpeg);
}

// Traced rows: a missing device means cpu, and mps counts as local. A non-boolean "ffmpeg" falls
// back to the app's finding. An error is read only when the exit failed. With no preflight object,
// the last error line decides and the device is "unknown". A stage of "Preflight" does not match.
// Failure rows still keep the app's ffmpeg finding.
INSTANTIATE_TEST_SUITE_P(
    Answers, ToolCheckMessage,
    testing::Values(
        AnswerCase{"no_device_is_cpu", R"({"stage":"preflight"})", kOk, true, "cpu", std::string(kReadyCpu), true},
        AnswerCase{"directml_without_name", R"({"stage":"preflight","device":"directml","ffmpeg":true})", kOk, false,
                   "directml", "Listo · DirectML (AMD/Intel) · GPU", true},
        AnswerCase{"cuda_with_name", R"({"stage":"preflight","device":"cuda","gpu_name":"RTX 4070"})", kOk, true,
                   "cuda", "Listo · NVIDIA CUDA · RTX 4070", true},
        AnswerCase{"mps_is_local", R"({"stage":"preflight","device":"mps"})", kOk, true, "mps",
                   std::string(kReadyCpu), true},
        AnswerCase{"answer_says_no_ffmpeg", R"({"stage":"preflight","ffmpeg":false})", kOk, true, "cpu",
                   std::string(kNoFfmpeg), false},
        AnswerCase{"own_finding_when_the_answer_is_silent", R"({"stage":"preflight","ffmpeg":"yes"})", kOk, false,
                   "cpu", std::string(kNoFfmpeg), false},
        AnswerCase{"error_and_failure", "{\"error\":\"first\"}\n{\"stage\":\"preflight\",\"error\":\"torch broken\"}",
                   kFailed, true, "cpu", "El motor no pasó la comprobación: torch broken", true},
        AnswerCase{"error_with_exit_0_is_ignored", R"({"stage":"preflight","error":"minor"})", kOk, true, "cpu",
                   std::string(kReadyCpu), true},
        AnswerCase{"no_answer_last_error_wins",
                   "{\"stage\":\"error\",\"error\":\"first\"}\n{\"stage\":\"error\",\"error\":\"No module named torch\"}\n",
                   kFailed, true, "unknown", "El motor no pasó la comprobación: No module named torch", true},
        AnswerCase{"no_answer_at_all", "Traceback...\n", kFailed, false, "unknown", std::string(kNoAnswer), false},
        AnswerCase{"stage_must_be_exact", R"({"stage":"Preflight"})", kOk, true, "unknown", std::string(kNoAnswer),
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer in kCpuAnswer says roformer and drumsep are false, but true as the fourth argument
// overrides all three model flags.
TEST(ToolCheckAnswer, AnInstalledEngineHasItsModelsWhateverTheAnswerSays) {
  const ToolCheck c = tool_check_from_answer(kCpuAnswer, kOk, true, true);
  EXPECT_TRUE(c.roformer_model && c.karaoke_model && c.drumsep_model);
}

// Before interpreter() is called, no python3 exists in the tree, while the worker script does.
// Tests that never call it see a missing interpreter.
class Preflight : public testing::Test {
 protected:
  Preflight() {
    state.python = t / "python3";
    state.worker_script = t.write("worker/separate.py");
    state.engine_home = t / "home";
  }
  // An interpreter that runs `script` (sh) whatever it is given.
  void interpreter(const std::string& script) {
    // A shebang script run through sh ignores the arguments preflight passes, so each test
    // controls the interpreter's behaviour and output exactly.
    t.write("python3", "#!/bin/sh\n" + script);
    ::chmod((t / "python3").c_str(), 0755);
  }

  TempTree t;
  lib::AppState state;
};

// Nothing is started because python3 is absent. The worker flag stays true since the script was
// written, and the cache slot holds the same result that was returned.
TEST_F(Preflight, MissingPiecesAreReportedWithoutStartingTheWorker) {
  const ToolCheck c = preflight(state);
  EXPECT_EQ(c.device, "unknown");
  EXPECT_EQ(c.message, kMissingComponents);
  EXPECT_FALSE(c.python);
  EXPECT_TRUE(c.worker);
  EXPECT_EQ(preflight_cache().with([](auto& slot) { return slot; }), c);
}

// The interpreter sleeps for 30 s, so only the 1 s deadline can end the call. The 10 s bound shows
// it did not wait for the sleep. Python and worker stay true because both files exist.
TEST_F(Preflight, AHungInterpreterGivesAClearErrorAtTheDeadline) {
  interpreter("exec sleep 30\n");
  const auto begin = std::chrono::steady_clock::now();
  const ToolCheck c = preflight(state, {.deadline = 1s});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(c.device, "unknown");
  EXPECT_EQ(c.message,
            "El motor no respondió a la comprobación en 1 s. Vuelve a ejecutar el instalador para repararlo.");
  EXPECT_TRUE(c.python && c.worker);
}

// Whatever the interpreter started goes with it at the deadline: nothing of
// the check may be left running.
TEST_F(Preflight, TheDeadlineEndsTheInterpreterAndEverythingItStarted) {
  // The shell starts a background sleep, records its pid in "child", then sleeps in the
  // foreground. Both must be gone once the deadline passes, not only the interpreter.
  interpreter("sleep 300 &\necho $! > '" + (t / "child").string() + "'\nsleep 300\n");
  const ToolCheck c = preflight(state, {.deadline = 1s});
  EXPECT_EQ(c.message,
            "El motor no respondió a la comprobación en 1 s. Vuelve a ejecutar el instalador para repararlo.");
  const long child = std::stol(testutil::slurp(t / "child"));
  EXPECT_TRUE(testutil::wait_ended(child, 5s)) << "the interpreter's child " << child << " still runs";
}

// A child that outlives the interpreter and keeps its output open is ended
// too, and the interpreter's own answer still counts.
TEST_F(Preflight, AChildHoldingTheOutputIsEndedAfterTheInterpreterExits) {
  // The background sleep inherits the output pipe and keeps it open after the shell exits 0. The
  // check must still return the printed cpu answer within the deadline and end that child.
  interpreter("sleep 300 &\necho $! > '" + (t / "child").string() + "'\n"
              "echo '{\"stage\":\"preflight\",\"device\":\"cpu\",\"ffmpeg\":true}'\nexit 0\n");
  const ToolCheck c = preflight(state, {.deadline = 2s});
  EXPECT_EQ(c.device, "cpu");
  EXPECT_EQ(c.message, kReadyCpu);
  const long child = std::stol(testutil::slurp(t / "child"));
  EXPECT_TRUE(testutil::wait_ended(child, 5s)) << "the interpreter's child " << child << " still runs";
}

// The file is written without the execute bit, so starting it fails. The message carries the
// system's error text, and the device stays unknown.
TEST_F(Preflight, AnInterpreterThatCannotRunIsNamedInTheMessage) {
  t.write("python3", "not a program");  // not executable
  const ToolCheck c = preflight(state);
  EXPECT_EQ(c.message, "No se pudo ejecutar preflight: Permission denied");
  EXPECT_EQ(c.device, "unknown");
}

// Only the engine home's interpreter is written, so preflight must pick it over state.python. The
// fake echoes its arguments into torch and TRAKO_MODELS_DIR into gpu_name, which lets the test
// read back exactly how the worker was called.
TEST_F(Preflight, TheWorkerIsAskedWithItsOptionsAndTheDownloadedEnginesVariables) {
  // The downloaded engine's interpreter answers with what it was given.
  t.write("home/engine/bin/python3", R"(#!/bin/sh
printf '{"stage":"preflight","device":"cpu","torch":"%s","gpu_name":"%s"}\n' "$*" "$TRAKO_MODELS_DIR"
)");
  ::chmod((t / "home/engine/bin/python3").c_str(), 0755);
  t.mkdir("home/models");
  const ToolCheck c = preflight(state);
  EXPECT_EQ(c.torch, "-X utf8 " + state.worker_script.string() + " --preflight --device auto");
  EXPECT_EQ(c.gpu_name, (t / "home/models").string());
  EXPECT_EQ(preflight_cache().with([](auto& slot) { return slot; }), c);
}

// PATH comes from the given environment, not the process's own. With state.ffmpeg set to a folder,
// an ffmpeg file inside it is needed. Set to a file, the names tried show that "ffmpeg" and
// "ffmpeg-6.1" count while "ffmpe" and "my-ffmpeg" do not.
TEST_F(Preflight, TheApplicationFindsFfmpegOnThePathOrWhereItWasConfigured) {
  const platform::Environment no_path({{"PATH", t.mkdir("empty").string()}});
  EXPECT_FALSE(preflight_ffmpeg_found(state, no_path));
  EXPECT_TRUE(preflight_ffmpeg_found(state, platform::Environment({{"PATH", t.write("bin/ffmpeg").parent_path().string()}})));
  state.ffmpeg = t.mkdir("tools");
  EXPECT_FALSE(preflight_ffmpeg_found(state, no_path));
  t.write("tools/ffmpeg");
  EXPECT_TRUE(preflight_ffmpeg_found(state, no_path));
  for (auto [name, found] : {std::pair{"ffmpeg-6.1", true}, std::pair{"ffmpeg", true}, std::pair{"ffmpe", false},
                             std::pair{"my-ffmpeg", false}}) {
    state.ffmpeg = t.write(std::string("files/") + name);
    EXPECT_EQ(preflight_ffmpeg_found(state, no_path), found) << name;
  }
}

// --- the exit ends a running check ------------------------------------------

struct ExitCase {
  const char* name;
  const char* trap;  // what the interpreter (and its child) do with SIGTERM
  // When true, the shell dies on SIGTERM, so on_exit should finish before the stop grace runs out.
  bool ends_on_term;
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

// Reuses the fixture's temp tree and interpreter() with an exit case as the parameter.
class PreflightAtExit : public Preflight, public testing::WithParamInterface<ExitCase> {};

// The interpreter and its child go, within the worker's grace at exit;
// nothing starts a check afterwards.
TEST_P(PreflightAtExit, TheCheckAndWhatItStartedEndWithTheApplication) {
  const fs::path notes = t / "notes";
  // The shell writes its own pid to a temporary file and renames it, so the polling loop never
  // reads a half-written "notes". It then waits on its background sleep, staying alive until
  // something ends it.
  interpreter(std::string(GetParam().trap) + "\nsleep 300 &\necho $! > '" + notes.string() + ".child'\n" +
              "echo $$ > '" + notes.string() + ".tmp'; mv '" + notes.string() + ".tmp' '" + notes.string() +
              "'\nwait\n");
  lib::ManagedState managed;
  auto shared = std::make_shared<lib::AppState>(state);
  // The check runs on a copy of state held by ManagedState, which is what on_exit reaches to stop
  // it.
  managed.manage(shared);
  ToolCheck c;
  std::thread checking([&] { c = preflight(*shared); });
  // An assertion that returns early still ends the check and joins it: a
  // joinable thread would end the whole test program.
  struct Joiner {
    std::thread& thread;
    lib::ManagedState& managed;
    // If the thread is still joinable, on_exit is called first, so the check ends and join cannot
    // block for the whole deadline.
    ~Joiner() {
      if (!thread.joinable()) return;
      lib::on_exit(managed);
      thread.join();
    }
  } joiner{checking, managed};
  // A loaded machine can take seconds to start the interpreter.
  for (int i = 0; i < 3000 && !fs::exists(notes); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(notes));
  const long interpreter_pid = std::stol(testutil::slurp(notes));
  const long child = std::stol(testutil::slurp(notes.string() + ".child"));

  const auto began = std::chrono::steady_clock::now();
  lib::on_exit(managed);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (GetParam().ends_on_term) {
    // A shell that obeys TERM ends at once, so on_exit must not sit out the grace. One that
    // ignores TERM is bounded by the grace plus kExitEndWait, with 500 ms of slack.
    EXPECT_LT(took, kExitStopGrace) << "no wait beyond the check's own end";
  }
  EXPECT_LE(took, kExitStopGrace + kExitEndWait + 500ms);
  // The interpreter gets whatever remains of the grace plus one second after on_exit returned.
  EXPECT_TRUE(testutil::wait_ended(interpreter_pid, kExitStopGrace + 1s - took));
  EXPECT_TRUE(testutil::wait_ended(child, 1s)) << "the interpreter's child " << child << " still runs";
  checking.join();
  // A check cut off at exit reports no device.
  EXPECT_EQ(c.device, "unknown");

  // After on_exit, a new check is refused outright, with the text of ECANCELED.
  const ToolCheck later = preflight(*shared);
  EXPECT_EQ(later.message, "No se pudo ejecutar preflight: Operation canceled");
}

// The empty trap keeps the default SIGTERM action; "trap '' TERM" makes the shell ignore it.
INSTANTIATE_TEST_SUITE_P(Cases, PreflightAtExit,
                         testing::Values(ExitCase{"ends_on_sigterm", "", true},
                                         ExitCase{"ignores_sigterm", "trap '' TERM", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The snapshot sorts its keys, nests the model flags under "models", and leaves out message and
// backends. Resetting torch turns it into JSON null rather than removing the key.
TEST(ToolSnapshot, HasItsKeysInByteOrderWithoutMessageOrBackends) {
  ToolCheck c = tool_check_from_answer(kCpuAnswer, kOk, true, false);
  EXPECT_EQ(tools_snapshot_json(c).dump(),
            R"({"cuda":false,"device":"cpu","device_label":"CPU · 8 hilos","directml":false,"ffmpeg":true,)"
            R"("gpu_name":"8 hilos","models":{"audio_separator":true,"drumsep":false,"karaoke":true,"roformer":false},)"
            R"("python":true,"torch":"2.8.0","worker":true})");
  c.torch.reset();
  EXPECT_TRUE(tools_snapshot_json(c).at("torch").is_null());
}

// Unlike the snapshot, this reply keeps insertion order, uses camel-case keys, and carries
// backends and message.
TEST(DetectTools, TheReplyKeepsItsDeclaredOrder) {
  const ToolCheck c = tool_check_from_answer(kCpuAnswer, kOk, true, false);
  EXPECT_EQ(engine_cmds::detect_tools_reply(c).dump(),
            R"({"ffmpeg":true,"python":true,"worker":true,"cuda":false,"directml":false,"device":"cpu",)"
            R"("deviceLabel":"CPU · 8 hilos","gpuName":"8 hilos","torch":"2.8.0","backends":{"cpu":{"ok":true}},)"
            R"("audioSeparator":true,"roformerModel":false,"karaokeModel":true,"drumsepModel":false,)"
            R"("message":"Listo · Procesamiento local en CPU. No necesitas configurar nada."})");
}

TEST(DetectTools, TheRealWorkerAnswersItsPreflight) {
  // The test runs only where the real worker is available; otherwise the macro skips it.
  SKIP_WITHOUT_THE_WORKER();
  TempTree t;
  lib::AppState state;
  state.python = TRAKO_WORKER_PYTHON;
  state.worker_script = std::filesystem::path(TRAKO_ENGINE_DIR) / "worker" / "separate.py";
  state.engine_home = t / "home";
  state.ffmpeg = TRAKO_TEST_FFMPEG;
  // detect_tools runs the whole path end to end, from the interpreter through the answer to the
  // reply, against the real worker script.
  const auto reply = engine_cmds::detect_tools(state);
  EXPECT_EQ(reply.at("python"), true);
  EXPECT_EQ(reply.at("worker"), true);
  EXPECT_EQ(reply.at("ffmpeg"), true);
  EXPECT_EQ(reply.at("device"), "cpu");
  EXPECT_EQ(reply.at("message"), "Listo · Procesamiento local en CPU. No necesitas configurar nada.");
  EXPECT_TRUE(reply.at("torch").is_string());
  EXPECT_TRUE(reply.at("backends").is_object());
}

}  // namespace
}  // namespace engine
