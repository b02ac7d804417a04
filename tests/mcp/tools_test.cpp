// SPDX-License-Identifier: MIT
// The assistant tools inside the application: the refusals of
// separate_song, the output folder rules, and jobs started for an
// assistant over the job road with a fake worker, followed with get_job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "job_road.h"
#include "history/saved_roots.h"
#include "lib/command_table.h"
#include "lib/separation_start.h"
#include "lib/jobs.h"
#include "lib/modes.h"
#include "mcp/tools/assistant_start.h"
#include "mcp/tools/tools.h"
#include "util/json_read.h"

namespace {

namespace fs = std::filesystem;
using mcp::tools::Json;
using mcp::tools::ToolError;

// Runs the tools against a real app state from JobRoad. HOME points at t/home for as long as the
// fixture lives. The worker script path is under t/worker, and a saved-roots list is managed by
// the app so tests can see which output folders get remembered.
class AssistantTools : public testutil::JobRoad {
 protected:
  AssistantTools() : home_env_("HOME", (t / "home").string()) {
    t.mkdir("home/Music");
    t.mkdir("outside");
    // No file is written here; tests that need a worker call fake_worker.
    // AJobThatFailsBeforeTheWorkerIsReportedFailedWithItsText relies on the script being absent.
    state->worker_script = t / "worker" / "separate.py";
    app.manage(saved_roots);
  }

  // The default client is "Claude Desktop". Tests below expect the recorded requester to be
  // "Claude", the same shortening initialize applies.
  mcp::bridge::ToolResult call(const std::string& tool, const Json& args,
                               std::optional<std::string> client = "Claude Desktop") {
    return mcp::tools::execute(app, tool, args, client, tasks);
  }
  // Gives the ToolError when the tool refused, or nullopt when it answered.
  static std::optional<ToolError> refusal(const mcp::bridge::ToolResult& r) {
    if (auto* e = std::get_if<ToolError>(&r)) return *e;
    return std::nullopt;
  }
  // Records a test failure with the refusal's code and message when the tool refused. It then
  // returns a null Json so the test can go on.
  static Json value(const mcp::bridge::ToolResult& r) {
    if (auto* v = std::get_if<Json>(&r)) return *v;
    ADD_FAILURE() << "refused: " << std::get<ToolError>(r).code << " " << std::get<ToolError>(r).message;
    return Json();
  }

  // A worker that finishes normally. It emits init, writes two empty stems, emits separate, writes
  // the manifest, then emits done with the manifest and stem paths. A job started with it ends as
  // done.
  void finishing_worker() {
    fake_worker(R"(
emit(stage="init", pct=2, message="Preparando trabajo")
os.makedirs(os.path.join(out, "stems"))
for name in ("vocals", "other"):
    open(os.path.join(out, "stems", name + ".wav"), "w").close()
emit(stage="separate", pct=40)
manifest()
emit(stage="done", pct=100, message="Separación completada", manifest=os.path.join(out, "manifest.json"),
     stems={n: os.path.join(out, "stems", n + ".wav") for n in ("vocals", "other")})
)");
  }

  testutil::ScopedEnv home_env_;
  // The saved-roots list is kept under t/data, created as the fixture is built.
  std::shared_ptr<lib::SavedJobRoots> saved_roots = std::make_shared<lib::SavedJobRoots>(t.mkdir("data"));
};

// Every row must be refused with its exact code and message. The checks after the loop show that
// no refusal registers a job, emits an event or creates any folder.
TEST_F(AssistantTools, SeparateSongRefusesBadArgumentsWithTheirCodesAndTexts) {
  t.write("home/Music/noext", "x");
  t.write("home/Music/song.ogx", "x");
  t.write("home/Music/.mp3", "ID3");
  t.mkdir("home/Music/folder.wav");
  const std::string home = (t / "home").string();
  const std::string song = t.write("home/Music/song.wav", "x").string();
  // A name the file system takes, whose job folder (with its stamp) it does not.
  const std::string long_song = t.write("home/Music/" + std::string(240, 'n') + ".wav", "x").string();
  // Appends 250-byte components until the path passes 4,200 bytes. No single name is too long, but
  // the whole path is.
  std::string deep = home;
  while (deep.size() < 4200) deep += "/" + std::string(250, 'p');
  // A folder the system takes, in which the stems, the scratch folder's
  // files and the copies of the song would not fit (about 4,050 bytes).
  const std::string nearly = testutil::path_of_length(home, 4049, 'q');
  // Room for a short song's files but not for this one's (its copies need
  // the folder's path under 3,756 bytes).
  const std::string roomy = testutil::path_of_length(home, 3850, 'r');
  // Used with mode "sing", format "flac" and the `roomy` folder. A 150-byte name leaves too little
  // room there, so it is refused as a song name too long.
  const std::string long_named = t.write("home/Music/" + std::string(150, 'l') + ".wav", "x").string();
  // A folder through a link that leads nowhere, or through a file.
  fs::create_symlink(t / "nowhere", t / "home" / "dangling");
  struct Row {
    Json args;
    std::string code;
    std::string message;
  };
  // A format is matched regardless of case: "OGG" is reported back as `ogg`. Backslash paths count
  // as network paths. An output_dir under the home that goes through ".." is refused as not
  // allowed, even though it leads back inside the home.
  const std::vector<Row> rows = {
      {Json::object(), "invalid_arguments", "`path` is required"},
      {{{"path", nullptr}, {"mode", "fast"}}, "invalid_arguments", "`path` is required"},
      {{{"path", 12}, {"mode", "fast"}}, "invalid_arguments", "`path` must be a non-empty string"},
      {{{"path", "   "}, {"mode", "fast"}}, "invalid_arguments", "`path` must be a non-empty string"},
      {{{"path", song}}, "invalid_arguments", "`mode` is required"},
      {{{"path", song}, {"mode", "turbo"}}, "invalid_arguments",
       "unknown mode `turbo`; use one of: fast, quality, max, two_stems, quality_vocals, six, six_max, six_premium, "
       "kit_dj, sing"},
      {{{"path", song}, {"mode", "fast"}, {"format", "ogg"}}, "invalid_arguments",
       "unknown format `ogg`; use wav, flac or mp3"},
      {{{"path", song}, {"mode", "fast"}, {"format", "OGG"}}, "invalid_arguments",
       "unknown format `ogg`; use wav, flac or mp3"},
      {{{"path", "//server/share/a.wav"}, {"mode", "fast"}}, "invalid_arguments",
       "`path` must be a file on this computer, not a network path"},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", "\\\\server\\x"}}, "invalid_arguments",
       "`output_dir` must be a folder on this computer, not a network path"},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", "Music/out"}}, "invalid_arguments",
       "`output_dir` must be an absolute folder"},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", home + "/Music/../Music/out"}}, "output_dir_not_allowed",
       std::string(mcp::tools::kOutputDirNotAllowed)},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", (t / "outside").string()}}, "output_dir_not_allowed",
       std::string(mcp::tools::kOutputDirNotAllowed)},
      {{{"path", "Music/song.wav"}, {"mode", "fast"}}, "invalid_arguments", "`path` must be an absolute file path"},
      {{{"path", home + "/Music/missing.wav"}, {"mode", "fast"}}, "file_not_found",
       "Archivo no encontrado: " + home + "/Music/missing.wav"},
      {{{"path", home + "/Music/folder.wav"}, {"mode", "fast"}}, "file_not_found",
       "Archivo no encontrado: " + home + "/Music/folder.wav"},
      {{{"path", home + "/Music/noext"}, {"mode", "fast"}}, "unsupported_file", "TRAKO no abre archivos ."},
      {{{"path", home + "/Music/song.ogx"}, {"mode", "fast"}}, "unsupported_file", "TRAKO no abre archivos .ogx"},
      // Nothing before the dot: no extension, and a reason that says so.
      {{{"path", home + "/Music/.mp3"}, {"mode", "fast"}}, "unsupported_file",
       "No se pudo abrir el archivo: el nombre de «.mp3» no tiene nada delante de la extensión y la aplicación no "
       "puede usarlo. Cámbiale el nombre y vuelve a intentarlo."},
      // Control characters: a NUL would cut the path short where the system
      // reads it ("notes.txt" taken for an MP3, "o3" written into).
      {{{"path", home + std::string("/Music/notes.txt\0.mp3", 21)}, {"mode", "fast"}}, "invalid_arguments",
       "`path` must not contain control characters"},
      {{{"path", home + "/Music/a\nb.wav"}, {"mode", "fast"}}, "invalid_arguments",
       "`path` must not contain control characters"},
      {{{"path", home + "/Music/a\x7f.wav"}, {"mode", "fast"}}, "invalid_arguments",
       "`path` must not contain control characters"},
      {{{"path", home + "/Music/a\u0085.wav"}, {"mode", "fast"}}, "invalid_arguments",
       "`path` must not contain control characters"},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", home + std::string("/o3\0/x", 6)}}, "invalid_arguments",
       "`output_dir` must not contain control characters"},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", home + "/o3\t/x"}}, "invalid_arguments",
       "`output_dir` must not contain control characters"},
      // Names longer than the file system takes.
      {{{"path", song}, {"mode", "fast"}, {"output_dir", home + "/" + std::string(300, 'd')}}, "name_too_long",
       std::string(mcp::tools::kOutputDirTooLong)},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", deep}}, "name_too_long",
       std::string(mcp::tools::kOutputDirTooLong)},
      {{{"path", home + "/Music/" + std::string(300, 's') + ".wav"}, {"mode", "fast"}}, "name_too_long",
       std::string(mcp::tools::kPathTooLong)},
      {{{"path", long_song}, {"mode", "fast"}}, "name_too_long", std::string(mcp::tools::kSongNameTooLong)},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", nearly}}, "name_too_long",
       std::string(mcp::tools::kOutputDirTooLong)},
      {{{"path", long_named}, {"mode", "sing"}, {"format", "flac"}, {"output_dir", roomy}}, "name_too_long",
       std::string(mcp::tools::kSongNameTooLong)},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", home + "/dangling"}}, "output_dir_not_allowed",
       std::string(mcp::tools::kOutputDirNotAllowed)},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", home + "/dangling/set"}}, "output_dir_not_allowed",
       std::string(mcp::tools::kOutputDirNotAllowed)},
      {{{"path", song}, {"mode", "fast"}, {"output_dir", song + "/set"}}, "output_dir_not_allowed",
       std::string(mcp::tools::kOutputDirNotAllowed)},
  };
  // ASSERT stops the test at the first row that is not refused, and prints that row's arguments.
  for (const auto& row : rows) {
    auto r = refusal(call("separate_song", row.args));
    ASSERT_TRUE(r) << row.args.dump();
    EXPECT_EQ(r->code, row.code) << row.args.dump();
    EXPECT_EQ(r->message, row.message) << row.args.dump();
  }
  // Nothing was registered or announced.
  EXPECT_TRUE(state->job_queue->with([](lib::JobQueue& q) { return q.empty(); }));
  EXPECT_TRUE(sink->events().empty());
  EXPECT_FALSE(fs::exists(t / "outside" / "stems"));
  EXPECT_FALSE(fs::exists(t / "home" / "o3"));
  EXPECT_FALSE(fs::exists(t / "home" / std::string(250, 'p')));
  EXPECT_FALSE(fs::exists(t / "home" / std::string(200, 'q')));
  EXPECT_FALSE(fs::exists(t / "home" / std::string(200, 'r')));
  EXPECT_FALSE(fs::exists(t / "nowhere"));
  EXPECT_TRUE(fs::is_empty(t / "jobs"));
}

// allowed_output_roots yields the home first, then the jobs folder. check_output_dir returns the
// normalized folder text, or nothing when the folder lies outside every root. "homework" is
// refused although its text begins with "home", so roots are matched by whole path components.
TEST_F(AssistantTools, OutputFoldersMustLieInTheHomeOrTheJobsFolder) {
  const auto roots = mcp::tools::allowed_output_roots(app, platform::Environment({{"HOME", (t / "home").string()}}));
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], t / "home");
  EXPECT_EQ(roots[1], t / "jobs");

  // A folder that does not exist yet is normalized as text.
  EXPECT_EQ(mcp::tools::check_output_dir((t / "home/./Music/new/set").string(), roots),
            (t / "home/Music/new/set").string());
  // A root itself is allowed, not only folders below it.
  EXPECT_EQ(mcp::tools::check_output_dir((t / "jobs").string(), roots), (t / "jobs").string());
  EXPECT_FALSE(mcp::tools::check_output_dir((t / "home/../outside").string(), roots));
  EXPECT_FALSE(mcp::tools::check_output_dir((t / "homework").string(), roots));
  // A link inside the home that leads out is judged by where it leads.
  fs::create_directory_symlink(t / "outside", t / "home" / "escape");
  EXPECT_FALSE(mcp::tools::check_output_dir((t / "home/escape/sub").string(), roots));

  // A home of "/" would allow every folder: it gives no root.
  const auto slash = mcp::tools::allowed_output_roots(app, platform::Environment({{"HOME", "/"}}));
  ASSERT_EQ(slash.size(), 1u);
  EXPECT_EQ(slash[0], t / "jobs");
  EXPECT_FALSE(mcp::tools::check_output_dir((t / "outside").string(), slash));

  // A refused jobs folder (in a data home another user owns) is no root.
  state->jobs_dir_problem = "No se puede usar la carpeta: no es solo tuya.";
  EXPECT_EQ(mcp::tools::allowed_output_roots(app, platform::Environment({{"HOME", (t / "home").string()}})),
            std::vector<fs::path>{t / "home"});

  // Leading blanks are skipped. Any two leading separators count as a network path, slash or
  // backslash in either order. A single "/" does not.
  EXPECT_TRUE(mcp::tools::is_network_path(" \\/host"));
  EXPECT_TRUE(mcp::tools::is_network_path("/\\host"));
  EXPECT_FALSE(mcp::tools::is_network_path("/Users/ana"));
  EXPECT_FALSE(mcp::tools::is_network_path("/"));
}

// The reply carries one row per entry of lib::kModeTable, in table order, with id, name, stems and
// description.
TEST_F(AssistantTools, ListModesGivesTheTenModesInTableOrder) {
  const Json reply = value(call("list_modes", Json::object()));
  ASSERT_EQ(reply["modes"].size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto& m = lib::kModeTable[i];
    const Json row = {{"id", m.id}, {"name", m.name}, {"stems", m.stems}, {"description", m.description}};
    EXPECT_EQ(reply["modes"][i], row);
  }
  // An unknown tool is refused with the code "unknown_tool" and its name quoted in the message.
  auto unknown = refusal(call("delete_everything", Json::object()));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code, "unknown_tool");
  EXPECT_EQ(unknown->message, "unknown tool `delete_everything`");
}

// Mode "roformer" is accepted and reported as "two_stems". "MP3" is stored as "mp3", and the
// upper-case ".WAV" extension is accepted. The job's folder is made inside the given output_dir. A
// requested-by.json file in it names the short client label, and the output_dir joins the saved
// roots.
TEST_F(AssistantTools, AStartedJobIsFollowedToDoneAndNotesWhoAskedForIt) {
  finishing_worker();
  const std::string song = t.write("home/Music/Track One.WAV", "x").string();
  const Json started = value(call("separate_song", {{"path", song}, {"mode", "roformer"},
                                                    {"format", "MP3"}, {"output_dir", (t / "home/Stems").string()}}));
  const std::string id = started["job_id"];
  // "sep-" followed by a lower-case version 4 UUID: the version digit is 4, and the variant digit
  // is one of 8, 9, a or b.
  const std::regex uuid_id("sep-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(id, uuid_id)) << id;
  EXPECT_EQ(started["status"], "queued");
  EXPECT_EQ(started["mode"], "two_stems");
  EXPECT_EQ(started["message"], std::string(mcp::tools::kStarted));

  // get_job is only checked after the job has ended, so "done" and progress 100 are final values.
  wait_for_end();
  const Json job = value(call("get_job", {{"job_id", id}}));
  EXPECT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["mode"], "two_stems");
  EXPECT_EQ(job["progress"], 100);
  const std::string folder = job["output_dir"];
  // The trailing slash makes the check require a subfolder of home/Stems, not home/Stems itself.
  EXPECT_TRUE(folder.starts_with((t / "home/Stems/").string())) << folder;
  EXPECT_EQ(job["stems"]["vocals"], folder + "/stems/vocals.wav");
  EXPECT_FALSE(job.contains("error"));
  // The manifest the worker wrote is listed among the job's files by its full path.
  EXPECT_TRUE(std::find(job["files"].begin(), job["files"].end(), folder + "/manifest.json") != job["files"].end());

  auto noted = util::read_json_file(fs::path(folder) / "requested-by.json");
  ASSERT_TRUE(noted) << noted.error().message;
  EXPECT_EQ((*noted)["requester"], "Claude");
  // Its folder is searched by the History from now on.
  EXPECT_EQ(saved_roots->list(), std::vector<std::string>{(t / "home/Stems").string()});

  // The record keeps the request, as asked, for a retry.
  const auto r = record(id);
  // The record keeps the request in the form the worker received: the input path, the lower-cased
  // format, profile "roformer" resolved to model "bs_roformer", and device "auto".
  ASSERT_TRUE(r && r->request);
  EXPECT_EQ(r->request->input, song);
  EXPECT_EQ(r->request->format, "mp3");
  EXPECT_EQ(r->request->profile, "roformer");
  EXPECT_EQ(r->request->model, "bs_roformer");
  EXPECT_EQ(r->request->device, "auto");
  EXPECT_EQ(r->requester, "Claude");

  // The announcement came first.
  const auto events = sink->events();
  // The first event is the app's own init announcement, with "Preparando la separación…", not the
  // worker's "Preparando trabajo". It carries the job id.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].payload.at("stage"), "init");
  EXPECT_EQ(events[0].payload.at("message"), "Preparando la separación…");
  EXPECT_EQ(events[0].payload.at("jobId"), id);
}

// A path is taken as given: a song whose name is blanks, dots or a
// no-break space before its extension is separated under that name, and a
// name with a blank at its end is that file, never the one without it.
TEST_F(AssistantTools, TakesThePathAsGivenWhateverTheSongIsNamed) {
  // The worker notes the --input it received, so each row can compare it with the exact path
  // given.
  fake_worker(R"(
note("input", args["--input"])
manifest()
emit(stage="done", pct=100)
)");
  const std::string music = (t / "home/Music").string() + "/";
  t.write("home/Music/tema.mp3", "x");
  struct Row {
    std::string name;
    std::string code;  // empty: the job starts
    std::string message;
  };
  // Names that are only blanks, dots or a no-break space before ".mp3" start a job. "   " has no
  // extension at all. "tema.mp3 " has the extension ".mp3 " with its blank, so it is refused
  // instead of falling back to tema.mp3.
  const std::vector<Row> rows = {
      {" .mp3", "", ""},
      {"   .mp3", "", ""},
      {". .mp3", "", ""},
      {"\u00a0.mp3", "", ""},
      {"..mp3", "", ""},
      {" tema .mp3", "", ""},
      // No extension: refused as such, not as a folder that is no file.
      {"   ", "unsupported_file", "TRAKO no abre archivos ."},
      // "tema.mp3" is another song.
      {"tema.mp3 ", "unsupported_file", "TRAKO no abre archivos .mp3 "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("«" + row.name + "»");
    // Confirms the file was written under exactly the given name. Later equality checks then
    // compare with the very path the tool got.
    const std::string path = t.write("home/Music/" + row.name, "x").string();
    ASSERT_EQ(path, music + row.name);
    const auto result = call("separate_song", {{"path", path}, {"mode", "fast"}});
    if (!row.code.empty()) {
      const auto r = refusal(result);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->code, row.code);
      EXPECT_EQ(r->message, row.message);
      continue;
    }
    const Json started = value(result);
    ASSERT_TRUE(started.contains("job_id"));
    wait_for_end();
    const std::string id = started["job_id"];
    EXPECT_EQ(value(call("get_job", {{"job_id", id}}))["status"], "done");
    // notes/input is overwritten by each row's job, so it holds the input of the job that just
    // ended.
    EXPECT_EQ(testutil::slurp(t / "notes" / "input"), path);
    const auto r = record(id);
    ASSERT_TRUE(r && r->request);
    EXPECT_EQ(r->request->input, path);
  }
  // Blanks before a whole path make it no absolute path.
  const std::string song = music + "tema.mp3";
  // A blank before the leading slash makes the path relative. The refusal is "absolute file path",
  // not a missing file.
  for (const std::string& given : {" " + song, "  " + song + " "}) {
    const auto r = refusal(call("separate_song", {{"path", given}, {"mode", "fast"}}));
    ASSERT_TRUE(r) << given;
    EXPECT_EQ(r->code, "invalid_arguments");
    EXPECT_EQ(r->message, "`path` must be an absolute file path");
  }
}

// The worker sleeps 1.5 s after init, so the second start arrives while it runs. The wait loop
// allows up to 200 × 20 ms = 4 s for the worker to appear.
TEST_F(AssistantTools, ASecondStartWhileAJobRunsIsBusyAndTheFirstGoesOn) {
  fake_worker("emit(stage='init', pct=2)\ntime.sleep(1.5)\nmanifest()\nemit(stage='done', pct=100)\n");
  const std::string song = t.write("home/Music/a.mp3", "x").string();
  const Json first = value(call("separate_song", {{"path", song}, {"mode", "fast"}}));
  for (int i = 0; i < 200 && !running_pid(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(running_pid());
  // The second request uses a different mode and is still refused as busy. The queue keeps one
  // record.
  auto busy = refusal(call("separate_song", {{"path", song}, {"mode", "six"}}));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->code, "busy");
  EXPECT_EQ(busy->message, "Ya hay una separación en curso. Espera a que termine.");
  EXPECT_EQ(state->job_queue->with([](lib::JobQueue& q) { return q.size(); }), 1u);
  wait_for_end();
  EXPECT_EQ(value(call("get_job", {{"job_id", first["job_id"]}}))["status"], "done");
}

// Page starts and assistants' starts released together, round after round:
// exactly one is accepted, every other one is refused at once with its busy
// text and leaves nothing behind, and the one accepted job runs to its end.
TEST_F(AssistantTools, StartsReleasedTogetherAcceptExactlyOneWhoeverAsks) {
  // The job holds its worker until the test lets it go.
  fake_worker(R"(
emit(stage="init", pct=2)
while not os.path.exists(os.path.join(os.environ["FAKE_NOTES"], "go")):
    time.sleep(0.02)
manifest()
emit(stage="done", pct=100)
)");
  const std::string song = t.write("home/Music/a.wav", "x").string();
  const std::string out = (t / "home/Out").string();
  // Eight threads per round, released at once by the latch sized to all of them, over six rounds.
  constexpr int kPage = 4, kAssistants = 4;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Removing "go" keeps the accepted job's worker waiting, so the slot stays held while every
    // racer makes its request.
    fs::remove(t / "notes" / "go");
    const std::size_t events_before = sink->events().size();
    const std::size_t records_before = state->job_queue->with([](lib::JobQueue& q) { return q.size(); });
    std::latch go(kPage + kAssistants);
    std::vector<std::optional<lib::CommandResult>> page(kPage);
    // Pre-filled with an "unset" refusal. A thread whose result never arrived would then fail the
    // "busy" check, instead of passing as accepted.
    std::vector<mcp::bridge::ToolResult> assistants(kAssistants, ToolError::make("unset", ""));
    std::vector<std::thread> threads;
    for (int i = 0; i < kPage; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        page[i] = lib::run_command(app, "start_separation", {{"request", {{"input", song}}}});
      });
    for (int i = 0; i < kAssistants; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        assistants[i] = call("separate_song", {{"path", song}, {"mode", "fast"}, {"output_dir", out}},
                             "assistant " + std::to_string(i));
      });
    for (auto& th : threads) th.join();

    std::vector<std::string> accepted;
    for (const auto& r : page) {
      ASSERT_TRUE(r);
      if (*r) {
        accepted.push_back("page");
        continue;
      }
      const std::string text = r->error().message;
      // A refused page start may carry either of two busy texts, so both are allowed.
      EXPECT_TRUE(text == lib::kBusy || text == lib::kBusyAssistant) << text;
    }
    std::string accepted_id;
    for (const auto& r : assistants) {
      if (auto e = refusal(r)) {
        EXPECT_EQ(e->code, "busy");
        EXPECT_EQ(e->message, "Ya hay una separación en curso. Espera a que termine.");
      } else {
        accepted.push_back("assistant");
        accepted_id = std::get<Json>(r)["job_id"];
      }
    }
    // Exactly one start in the round was accepted, whether from the page or from an assistant.
    ASSERT_EQ(accepted.size(), 1u);

    // One record more, and only its events: the refused starts left nothing.
    const auto records = state->job_queue->with([](lib::JobQueue& q) { return q; });
    ASSERT_EQ(records.size(), records_before + 1);
    // The accepted job is the newest record. When an assistant won, its returned job_id must match
    // that record. Every separation-progress event since the round began must carry this id.
    const std::string id = records.back().id;
    if (!accepted_id.empty()) {
      EXPECT_EQ(id, accepted_id);
    }
    const auto events = sink->events();
    for (std::size_t i = events_before; i < events.size(); ++i)
      if (events[i].name == "separation-progress") {
        EXPECT_EQ(events[i].payload.at("jobId"), id);
      }

    // Writing "go" releases the worker. Waiting for the task runner to go idle and for the job to
    // end makes the slot free before the next round.
    t.write("notes/go", "");
    ASSERT_TRUE(util::TaskRunner::process().wait_idle(std::chrono::seconds(60)));
    wait_for_end();
    EXPECT_EQ(record(id)->status, lib::JobStatus::done) << record(id)->error.value_or("");
    EXPECT_FALSE(state->start_slot->holder());
  }
}

// Whatever ends a start before its worker runs gives the slot back: the
// next start, from the page, goes ahead.
TEST_F(AssistantTools, AStartThatFailsBeforeItsWorkerGivesTheSlotBack) {
  finishing_worker();
  const std::string song = t.write("home/Music/c.wav", "x").string();
  struct Row {
    std::string name;
    std::function<void(lib::SeparateRequest&)> spoil;
    std::string error;
  };
  // Saved so the "launch" row, which points state->python at a missing program, can be undone
  // before the next row.
  const fs::path python = state->python;
  const std::vector<Row> rows = {
      {"missing input", [&](lib::SeparateRequest& r) { r.input = song + ".gone"; },
       "Archivo no encontrado: " + song + ".gone"},
      {"preparation", [](lib::SeparateRequest& r) { r.device = "tpu"; }, "Dispositivo no válido: tpu"},
      {"folder", [&](lib::SeparateRequest& r) { r.output_dir = song + "/under-a-file"; },
       "No se puede escribir en la carpeta «" + song + "/under-a-file»"},
      {"launch", [&](lib::SeparateRequest&) { state->python = t / "no-python"; }, "No se pudo lanzar worker: "},
  };
  // For each way a start can fail before its worker runs, begin_separation returns false. The job
  // is recorded as failed with an error that begins with the row's text, and the start slot is
  // released. A page start right afterwards must then succeed. Waiting for the runner to go idle
  // lets that job end before the next row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lib::SeparateRequest request{song};
    row.spoil(request);
    const auto id = *lib::new_job_id();
    ASSERT_FALSE(lib::begin_separation(app, request, id, "Claude", std::nullopt, tasks));
    wait_for_end();
    // Restored only after wait_for_end, so the failing start has finished using the spoiled
    // interpreter path.
    state->python = python;
    const auto failed = record(id);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, lib::JobStatus::failed);
    EXPECT_TRUE(failed->error && failed->error->starts_with(row.error)) << failed->error.value_or("");
    EXPECT_FALSE(state->start_slot->holder());

    auto next = lib::run_command(app, "start_separation", {{"request", {{"input", song}}}});
    // Checks both that the command produced a result and that the result is a success. On failure
    // it prints the error message.
    ASSERT_TRUE(next && *next) << (next && !*next ? next->error().message : "");
    ASSERT_TRUE(util::TaskRunner::process().wait_idle(std::chrono::seconds(60)));
  }
}

// A missing job_id and an unknown id are both refused. A job registered with no requester, as a
// window job is, is also refused as not found, so get_job reports only jobs an assistant started.
TEST_F(AssistantTools, GetJobReportsOnlyAssistantJobsOfThisRun) {
  auto missing = refusal(call("get_job", Json::object()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message, "`job_id` is required");
  auto unknown = refusal(call("get_job", {{"job_id", "sep-nope"}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code, "job_not_found");
  EXPECT_EQ(unknown->message, "No job `sep-nope` in this run of the app");

  // A job from the window carries no requester.
  lib::register_job(*state->job_queue, "7", std::string("fast"), std::nullopt);
  auto window = refusal(call("get_job", {{"job_id", "7"}}));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->code, "job_not_found");
}

TEST_F(AssistantTools, AJobThatFailsBeforeTheWorkerIsReportedFailedWithItsText) {
  // No worker script: the start fails before anything runs.
  const std::string song = t.write("home/Music/b.flac", "x").string();
  // The call still returns a job id, because the failure happens after it returns. It shows up
  // only through get_job.
  const Json started = value(call("separate_song", {{"path", song}, {"mode", "quality"}}));
  wait_for_end();
  const Json job = value(call("get_job", {{"job_id", started["job_id"]}}));
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["mode"], "quality");
  ASSERT_TRUE(job.contains("error"));
  EXPECT_FALSE(std::string(job["error"]).empty());
  // The error is one non-empty line. The last event the interface saw has stage "error", and the
  // saved roots stay empty.
  EXPECT_EQ(std::string(job["error"]).find('\n'), std::string::npos);
  // The failure reached the interface as the job's last event.
  const auto events = sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload.at("stage"), "error");
  EXPECT_TRUE(saved_roots->list().empty());
}

// The error is reduced to its first non-blank line, with the blanks around it trimmed. A blank
// error becomes "La separación falló.". Profile "hybrid" is reported as mode "quality_vocals",
// while "custom" passes through unchanged. A running job gets progress and message and no error
// key. The failed record without pct shows no progress key.
TEST(JobStatusJson, ReducesTheErrorToItsFirstLineAndMapsTheProfile) {
  lib::JobRecord r;
  r.id = "sep-x";
  r.status = lib::JobStatus::failed;
  r.profile = "hybrid";
  r.error = "\n   \n  Traceback: boom  \nmore";
  const Json j = mcp::tools::job_status_json(r);
  EXPECT_EQ(j, (Json{{"job_id", "sep-x"}, {"status", "failed"}, {"mode", "quality_vocals"},
                     {"error", "Traceback: boom"}}));
  r.error = " \n ";
  r.profile = "custom";
  const Json blank = mcp::tools::job_status_json(r);
  EXPECT_EQ(blank["error"], "La separación falló.");
  EXPECT_EQ(blank["mode"], "custom");
  r.status = lib::JobStatus::running;
  r.error.reset();
  r.pct = 42;
  r.message = "Separando";
  EXPECT_EQ(mcp::tools::job_status_json(r),
            (Json{{"job_id", "sep-x"}, {"status", "running"}, {"mode", "custom"}, {"progress", 42},
                  {"message", "Separando"}}));
}

}  // namespace
