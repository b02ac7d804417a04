// SPDX-License-Identifier: MIT
// The separation start: the busy guard, the model packages a profile still
// needs (downloaded from the service's stand-in before the worker runs),
// the failure record of a start, and the command that reads the request.
#include "lib/separation_start.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "account_fixture.h"
#include "engine/installed.h"
#include "engine_downloads.h"
#include "lib/command_table.h"
#include "mcp/tools/assistant_start.h"
#include "minisign_keys.h"
#include "real_engine.h"
#include "tray/tray.h"
#include "util/atomic_file.h"
#include "util/child_process.h"

namespace lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::FileService;
using testutil::Shelf;
using testutil::zip_file;
using util::Json;

// kModel is the archive the catalog lists and the shelf serves. kEngineName is the engine file
// that installed.json marks as present.
constexpr const char* kModel = "model-kit.zip";
constexpr const char* kEngineName = "engine-runtime-linux-x86_64.zip";

// What a start with a signed-in account and an installed downloaded engine
// needs: the engine manager, a service with a signed catalog listing one
// on-demand model of the "fast" profile, and the account.
template <class Base>
class WithModels : public Base {
 protected:
  void set_up_models() {
    engine_ = std::make_shared<EngineManager>(this->state->engine_home, this->state);
    engine_->download_config.catalog_key = keys_.public_base64();
    this->app.manage(engine_);
    this->t.write("engine-home/installed.json",
            Json{{"variant", "linux-x86_64"},
                 {"files", {{kEngineName, {{"sha256", std::string(64, 'a')}, {"size", 1}, {"kind", "engine"}}}}}}
                .dump());
    service_.emplace([&](Shelf& shelf) {
      // The model archive holds one 200,000-byte member, and the catalog records the shelf's real
      // sha and size for it.
      shelf.put_zip(kModel, Json::array({zip_file("kit.txt", testutil::filler(200'000, 4))}));
      const Json files = Json::array({Json{{"name", kModel}, {"sha256", shelf.sha(kModel)}, {"size", shelf.size(kModel)},
                                           {"profiles", {"fast", "kit_dj"}}}});
      const auto catalog = work_.write("catalog.json", Json{{"issued_at", 1700000000}, {"files", files}}.dump());
      return std::vector<std::string>{"--catalog", catalog.string(), "--catalog-key", keys_.secret_path().string()};
    });
  }

  void sign_in() {
    account::AccountFile f = testutil::signed_in_ana();
    this->t.mkdir("data");
    this->account = std::make_shared<account::Account>(this->t / "data" / "account.json", f);
    ASSERT_TRUE(this->account->save_now());
    this->app.manage(this->account);
    this->app.manage(std::make_shared<account::HttpApi>(testutil::test_api(service_->base())));
  }

  // Each id goes into ids_ in call order, even when the start fails, so ids_[0] is always the
  // first start's job.
  util::Result<std::string> start_job(std::string input, std::optional<std::string> profile = std::nullopt) {
    auto id = new_job_id();
    ids_.push_back(*id);
    SeparateRequest request{std::move(input)};
    request.profile = std::move(profile);
    return run_separation_job(this->app, request, *id, this->tasks);
  }

  std::vector<testutil::Progress> engine_events() const { return testutil::engine_events(*this->sink); }
  // The stage of each separation-progress event, in the order the sink received them.
  std::vector<std::string> separation_stages() const {
    std::vector<std::string> out;
    for (const auto& e : this->sink->events())
      if (e.name == "separation-progress") out.push_back(e.payload.at("stage").template get<std::string>());
    return out;
  }
  // True only once installed.json can be loaded and lists kModel.
  bool model_installed() const {
    auto installed = engine::load_installed(this->state->engine_home);
    return installed && installed->files.contains(kModel);
  }

  testutil::TempTree work_;
  testutil::MinisignKeys keys_;
  std::shared_ptr<EngineManager> engine_;
  std::optional<FileService> service_;
  std::vector<std::string> ids_;
};

// --- With the development engine's real worker -----------------------------------

class RealStart : public WithModels<testutil::RealSeparation> {
 protected:
  void SetUp() override {
    RealSeparation::SetUp();
    // RealSeparation may skip itself. set_up_models runs only when it has not.
    if (IsSkipped()) return;
    set_up_models();
  }
};

TEST_F(RealStart, AMissingModelIsDownloadedThenTheWorkerRunsToFinished) {
  sign_in();
  const util::OrderedJson args = {{"request", {{"input", song}}}};
  // run_command's outer result covers the dispatch and its inner result the command. On success
  // the value is the job folder's path.
  auto reply = run_command(app, "start_separation", args);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error().message;
  const fs::path folder = reply->value().get<std::string>();
  EXPECT_TRUE(fs::is_directory(folder));

  // The model came first: the link request, its events, its record.
  const auto links = service_->requests_of("/trako/files/link");
  // Exactly one link request, naming kModel, shows the model was fetched once, before the worker.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(util::read_json_sorted(links[0].body)->at("name"), kModel);
  EXPECT_EQ(testutil::states_of(engine_events(), kModel),
            (std::vector<std::string>{"waiting", "downloading", "verifying", "unpacking", "done"}));
  EXPECT_TRUE(model_installed());
  EXPECT_TRUE(fs::is_regular_file(t / "engine-home/models/kit.txt"));
  EXPECT_FALSE(engine_->download_active);

  // A second start while the worker runs is refused, and nothing is kept of it.
  const std::string song2 = t.write("music/Other.wav", "x").string();
  const util::OrderedJson args2 = {{"request", {{"input", song2}}}};
  // Nothing has waited yet, so the first worker is still running and this start must be refused
  // with the busy message.
  auto busy = run_command(app, "start_separation", args2);
  ASSERT_TRUE(busy);
  ASSERT_FALSE(*busy);
  EXPECT_EQ(busy->error().message, "Ya hay una separación en curso.");

  // Waits for every task of the process's runner, up to 180 s.
  ASSERT_TRUE(util::TaskRunner::process().wait_idle(180s));
  const auto stages = separation_stages();
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "init");
  EXPECT_EQ(stages.back(), "finished");
  EXPECT_TRUE(fs::is_regular_file(folder / "manifest.json"));

  // Copies the queue under its lock, so the records can be read after it is released.
  const auto records = state->job_queue->with([](JobQueue& q) { return q; });
  ASSERT_EQ(records.size(), 1u) << "the refused start registered nothing";
  EXPECT_EQ(records[0].status, JobStatus::done);
  EXPECT_FALSE(records[0].profile) << "the request had none";
  const auto saved = saved_account();
  // The busy refusal leaves neither a queue record nor a recent error. The one job is done, ok and
  // has no profile.
  EXPECT_TRUE(saved.recent_errors.empty()) << "the busy refusal is not recorded";
  ASSERT_EQ(saved.recent_jobs.size(), 1u);
  EXPECT_TRUE(saved.recent_jobs[0].ok);
}

// --- With a fake worker --------------------------------------------------------------

class ModelStart : public WithModels<testutil::JobRoad> {
 protected:
  ModelStart() {
    // The downloaded engine's interpreter runs the fake worker.
    const auto python = t.write("engine-home/engine/bin/python3",
                                std::string("#!/bin/sh\nexec ") + TRAKO_TEST_PYTHON + " \"$@\"\n");
    testutil::make_executable(python);
    fake_worker(R"py(
emit(stage="init", pct=0)
manifest()
emit(stage="done", pct=100)
)py");
    set_up_models();
  }
};

TEST_F(ModelStart, PausingTheModelDownloadFailsTheStartWithItsText) {
  sign_in();
  // The model download is throttled, so it is still running when the pause arrives.
  service_->downloads(Json{{kModel, {"throttle:100000"}}});
  // Asks for a pause only after the first downloading event, waiting up to 30 s. If none comes it
  // does nothing, and the checks below fail.
  std::thread pauser([&] {
    if (sink->wait_for_event([](const testutil::SentEvent& e) {
          return e.name == "engine-progress" && e.payload.at("state") == "downloading";
        }, 30s))
      engine_->download_control.pause_requested = true;
  });
  // start_job returns only after the download stops, which is why the thread is joined afterwards.
  auto r = start_job(song);
  pauser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Se interrumpió la descarga de los modelos.");
  EXPECT_FALSE(engine_->download_active);
  EXPECT_EQ(engine_events().back().state, "paused");
  // The partial file stays for the next start to resume.
  EXPECT_TRUE(fs::exists(t / "engine-home/downloads/model-kit.zip.part")) << "kept for the next start";
  EXPECT_FALSE(running_pid());
  const auto rec = record(ids_[0]);
  EXPECT_EQ(rec->status, JobStatus::failed);
  EXPECT_EQ(rec->error, "Se interrumpió la descarga de los modelos.");
  const auto saved = saved_account();
  ASSERT_EQ(saved.recent_jobs.size(), 1u);
  // The failed start is saved as a recent job of kind separation_start under the job's code.
  EXPECT_EQ(saved.recent_jobs[0].kind, "separation_start");
  EXPECT_EQ(saved.recent_jobs[0].code, job_code(ids_[0]));

  // The next start resumes the part file and runs.
  auto again = start_job(song);
  ASSERT_TRUE(again) << again.error().message;
  wait_for_end();
  EXPECT_TRUE(model_installed());
  EXPECT_EQ(record(ids_[1])->status, JobStatus::done);
  // The second GET carries a Range header, so the download resumed from the part file instead of
  // starting over.
  const auto gets = service_->requests_of("/files/model-kit.zip");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_TRUE(gets[1].header("Range"));
}

// An assistant's start holds the slot across its model download without
// holding anyone up: a start from the page meanwhile is refused at once,
// and the slot is free again when the download is paused.
TEST_F(ModelStart, AStartDuringAnotherStartsModelDownloadIsRefusedAtOnce) {
  sign_in();
  service_->downloads(Json{{kModel, {"throttle:100000"}}});
  const auto first = *new_job_id();
  // An empty optional means the start was accepted. A refusal carries a code, like the "busy"
  // below.
  ASSERT_FALSE(begin_separation(app, SeparateRequest{song}, first, "Claude", std::nullopt, tasks));
  ASSERT_TRUE(sink->wait_for_event([](const testutil::SentEvent& e) {
    return e.name == "engine-progress" && e.payload.at("state") == "downloading";
  }, 30s));

  const auto asked = std::chrono::steady_clock::now();
  auto page = run_command(app, "start_separation", {{"request", {{"input", song}}}});
  // The page's start must be refused within 2 s instead of waiting for the slot until the download
  // ends.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "it did not wait for the download";
  ASSERT_TRUE(page);
  ASSERT_FALSE(*page);
  EXPECT_EQ(page->error().message, kBusyAssistant);
  // The refused start adds nothing to the queue, and a second assistant start gets the busy code.
  EXPECT_EQ(state->job_queue->with([](JobQueue& q) { return q.size(); }), 1u);
  auto assistant = begin_separation(app, SeparateRequest{song}, *new_job_id(), "Codex", std::nullopt, tasks);
  ASSERT_TRUE(assistant);
  EXPECT_EQ(assistant->code, "busy");

  // Pausing ends the first start. After that the slot has no holder and a new start runs through.
  engine_->download_control.pause_requested = true;
  wait_for_end();
  EXPECT_EQ(record(first)->error, "Se interrumpió la descarga de los modelos.");
  EXPECT_FALSE(state->start_slot->holder());
  auto again = start_job(song);
  ASSERT_TRUE(again) << again.error().message;
  wait_for_end();
}

TEST_F(ModelStart, AnotherEngineDownloadMakesTheStartWait) {
  sign_in();
  // Another download is marked active. The start must refuse, request no link, and leave the flag
  // set, since it did not set it.
  engine_->download_active = true;
  auto r = start_job(song);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Espera a que termine la descarga del motor.");
  EXPECT_TRUE(engine_->download_active) << "not ours to give back";
  EXPECT_TRUE(service_->requests_of("/trako/files/link").empty());
}

TEST_F(ModelStart, AnInstalledModelNeedsNoDownloadAndTheStoredCatalogNoFetch) {
  sign_in();
  // The first start downloads the model. The second, with kit_dj (also listed for the model), must
  // send no request at all.
  ASSERT_TRUE(start_job(song));
  wait_for_end();
  const auto requests = service_->standin().requests().size();
  auto second = start_job(song, "kit_dj");
  ASSERT_TRUE(second) << second.error().message;
  wait_for_end();
  EXPECT_EQ(service_->standin().requests().size(), requests) << "the stored catalog, and nothing missing";
}

TEST_F(ModelStart, OfflineTheLocalCatalogDecidesWhetherTheStartGoesOn) {
  sign_in();
  // With catalog-mode set to 500, the first start fails with the connection message.
  service_->standin().set_file("catalog-mode", "500");
  auto refused = start_job(song);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "No se pudo conectar con KOVI DJ. Revisa tu conexión a internet e inténtalo de nuevo.");

  // catalog.json says the model is there (installed with its checksum).
  const std::string sha = service_->shelf().sha(kModel);
  // The local catalog.json and installed.json agree on kModel's sha (size 5 in both), so the start
  // goes on without any link request.
  t.write("engine-home/catalog.json",
          Json{{"files", {{{"name", kModel}, {"sha256", sha}, {"size", 5}, {"profiles", {"fast"}}}}}}.dump());
  auto installed = *engine::load_installed(state->engine_home);
  installed.files[kModel] = engine::InstalledFile{sha, 5, "models"};
  ASSERT_TRUE(engine::write_installed(installed, state->engine_home));
  auto offline = start_job(song);
  ASSERT_TRUE(offline) << offline.error().message;
  wait_for_end();
  EXPECT_TRUE(service_->requests_of("/trako/files/link").empty());
}

TEST_F(ModelStart, SignedOutTheModelCheckIsSkipped) {
  auto r = start_job(song);
  ASSERT_TRUE(r) << r.error().message;
  wait_for_end();
  EXPECT_TRUE(service_->standin().requests().empty());
  EXPECT_EQ(record(ids_[0])->status, JobStatus::done);
  // The record keeps the request, for a page that loads while the job runs.
  ASSERT_TRUE(record(ids_[0])->request);
  EXPECT_EQ(record(ids_[0])->request->input, song);
}

TEST_F(ModelStart, AMissingInputFailsTheStartAndIsRecordedWithoutTheName) {
  sign_in();
  // A nonexistent file and the music path itself both fail with the not-found message, each with
  // its own record.
  for (const std::string& input : {(t / "music/Secret Song.wav").string(), (t / "music").string()}) {
    auto r = start_job(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Archivo no encontrado: " + input);
    EXPECT_EQ(record(ids_.back())->error, "Archivo no encontrado: " + input);
  }
  const auto saved = saved_account();
  ASSERT_EQ(saved.recent_errors.size(), 2u);
  // The saved error keeps the separation_start prefix but not the file's name.
  EXPECT_EQ(saved.recent_errors[0].find("Secret"), std::string::npos) << saved.recent_errors[0];
  EXPECT_NE(saved.recent_errors[0].find("separation_start: "), std::string::npos) << saved.recent_errors[0];
  EXPECT_TRUE(service_->standin().requests().empty()) << "checked before the models";
}

TEST_F(ModelStart, APathThatStandsForANameNotInUtf8IsRefusedSayingSo) {
  // What the page got for "Canción latin1.mp3" written in Latin-1.
  t.write("music/Canci\xf3n latin1.mp3", "audio");
  // The page's string has U+FFFD where the file on disk has a byte that is not UTF-8, so no file
  // has this exact name.
  const std::string lossy = (t / "music").string() + "/Canci\uFFFDn latin1.mp3";
  auto r = start_job(lossy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "No se pudo abrir el archivo: el nombre de «Canci\uFFFDn latin1.mp3» no está en UTF-8 y la aplicación "
            "no puede usarlo. Cámbiale el nombre y vuelve a intentarlo.");
  // A name with the replacement character that no file stands for is missing.
  r = start_job((t / "music").string() + "/Otra\uFFFD.mp3");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Archivo no encontrado: ")) << r.error().message;
  // Neither refusal leaves a job folder.
  EXPECT_TRUE(fs::is_empty(t / "jobs"));
}

TEST_F(ModelStart, TheStartLabelsTheJobForTheTrayFirst) {
  auto tray_state = std::make_shared<tray::TrayState>();
  this->app.manage(tray_state);
  // The input is missing, yet the tray label (the name without its last extension, "Mi
  // tema.final.wav" giving "Mi tema.final") is already set. Labelling therefore comes before the
  // input check.
  auto r = start_job((t / "music/Mi tema.final.wav").string());
  ASSERT_FALSE(r) << "the input is missing";
  const auto label =
      tray_state->job_labels.with([&](tray::JobLabels& labels) { return tray::find_job_label(labels, ids_.back()); });
  EXPECT_EQ(label, "Mi tema.final");
}

// --- The job slot and the final event -------------------------------------------------

// Starts a second job from inside the first job's final event, the way the
// page's queue does.
class ChainingSink : public EventSink {
 public:
  void emit(std::string_view event, const util::Json& payload) override {
    // Acts only on the first finished stage. Without chained_, the second job's own finish would
    // start a third.
    if (event != "separation-progress" || payload.at("stage") != "finished" || chained_) return;
    chained_ = true;
    auto id = new_job_id();
    // This start runs inside the first job's final event, so it succeeds only if the slot was
    // freed before that event was emitted.
    second_ = run_separation_job(*app, SeparateRequest{next}, *id, *tasks);
  }
  void refresh_activity() override {}

  // The test sets these before the first start, and the objects they point to outlive the jobs.
  const ManagedState* app = nullptr;
  util::TaskRunner* tasks = nullptr;
  std::string next;
  bool chained_ = false;
  std::optional<util::Result<std::string>> second_;
};

TEST(SeparationStart, TheSlotIsFreeWhenTheFinalEventArrives) {
  testutil::TempTree t;
  testutil::ScopedEnv notes("FAKE_NOTES", (t / "notes").string());
  t.mkdir("notes");
  auto state = std::make_shared<AppState>();
  state->python = TRAKO_TEST_PYTHON;
  // The fake worker emits init, writes a manifest and exits, keeping its notes under FAKE_NOTES.
  state->worker_script = t.write("worker/separate.py", std::string(testutil::kFakeWorkerPrelude) +
                                                           "emit(stage='init', pct=0)\nmanifest()\n");
  state->engine_home = t / "engine-home";
  state->jobs_dir = t / "jobs";
  auto sink = std::make_shared<ChainingSink>();
  ManagedState app;
  app.manage(state);
  app.manage<EventSink>(sink);
  util::TaskRunner tasks;
  sink->app = &app;
  sink->tasks = &tasks;
  sink->next = t.write("music/b.wav", "b").string();

  auto id = new_job_id();
  ASSERT_TRUE(run_separation_job(app, SeparateRequest{t.write("music/a.wav", "a").string()}, *id, tasks));
  // One wait covers both jobs, because the sink queues the second one on the same runner.
  ASSERT_TRUE(tasks.wait_idle(60s));
  ASSERT_TRUE(sink->second_);
  EXPECT_TRUE(*sink->second_) << sink->second_->error().message;
}

TEST(SeparationStart, AWorkerThatCannotStartLeavesNoFolder) {
  testutil::TempTree t;
  auto state = std::make_shared<AppState>();
  // The interpreter path does not exist, so spawning fails with ENOENT's text, and the folder made
  // for the job must be removed.
  state->python = t / "no/python3";
  state->worker_script = t.write("worker/separate.py", "");
  state->engine_home = t / "engine-home";
  state->jobs_dir = t.mkdir("jobs");
  ManagedState app;
  app.manage(state);
  util::TaskRunner tasks;
  auto id = new_job_id();
  auto r = run_separation_job(app, SeparateRequest{t.write("music/a.wav", "a").string()}, *id, tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No se pudo lanzar worker: No such file or directory");
  EXPECT_TRUE(fs::is_empty(t / "jobs")) << "the job folder made for it went with the failed start";
}

// --- The command ---------------------------------------------------------------------

TEST(StartSeparationCommand, AnUnreadableRequestFailsBeforeAnyJobExists) {
  auto state = std::make_shared<AppState>();
  ManagedState app;
  app.manage(state);
  // Each request fails at argument parsing with the command's prefix plus a reason fragment. The
  // lengths 14 and 10 keep the embedded NUL inside the strings.
  for (const auto& [args, reason] :
       std::vector<std::pair<util::OrderedJson, std::string>>{
           {{{"request", {{"input", "a.wav"}, {"shifts", -1}}}}, "shifts"},
           {{{"request", util::OrderedJson::array({"a.wav"})}}, "struct SeparateRequest"},
           {{{"request", {{"input", std::string("notes.txt\0.wav", 14)}}}}, "a path with a NUL character"},
           {{{"request", {{"input", "a.wav"}, {"outputDir", std::string("/tmp/o3\0/x", 10)}}}},
            "a path with a NUL character"},
           {util::OrderedJson::object(), "missing required key request"}}) {
    auto r = run_command(app, "start_separation", args);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().message.starts_with("invalid args `request` for command `start_separation`: "))
        << r->error().message;
    EXPECT_NE(r->error().message.find(reason), std::string::npos) << r->error().message;
  }
  // The queue stays empty, so no job existed for any of them.
  EXPECT_TRUE(state->job_queue->with([](JobQueue& q) { return q.empty(); }));
}

// A song the user may not read is refused before anything is made, in
// Spanish. Run by an ordinary user (nobody's uid when the tests run as
// root): root reads any file.
TEST(StartSeparationCommand, ASongTheUserCannotReadIsRefusedBeforeAnythingIsMade) {
  testutil::TempTree t;
  constexpr uid_t kNobody = 65534;
  const bool as_root = ::geteuid() == 0;
  ::chmod(t.root().c_str(), 0711);
  const fs::path home = t.mkdir("home");
  const fs::path song = t.write("home/música/Secreto.mp3", "ID3 not really audio");
  // Mode 0 leaves the song unreadable to its owner. Under root the tree goes to nobody, whose home
  // then holds the account file.
  ASSERT_EQ(::chmod(song.c_str(), 0), 0);
  if (as_root) {
    for (const fs::path& p : {home, home / "música", song}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }

  util::SpawnOptions options;
  // A minimal environment, with the engine home under home, so the job folders and account land
  // where the checks look.
  options.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                         std::string("TRAKO_KOVI_HOME=") + TRAKO_ENGINE_DIR,
                                         "TRAKO_ENGINE_HOME=" + (home / "engine").string()};
  std::vector<std::string> argv = {TRAKO_INVOKE_EXE, "start_separation",
                                   util::OrderedJson{{"request", {{"input", song.string()}, {"profile", "fast"}}}}.dump()};
  if (as_root) {
    // setpriv drops to nobody's uid and gid with no supplementary groups before the command runs.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    // The song's folder must be reachable, its file unreadable.
    const std::vector<std::string> look = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                           "stat", song.string()};
    auto seen = util::run_captured(look, {}, 10s);
    // stat succeeding as nobody shows that the path is reachable, so the refusal can only be about
    // reading the file.
    ASSERT_TRUE(seen && seen->status.success()) << "an ordinary user cannot reach " << song << " (is "
                                                << testing::TempDir() << " searchable by everyone?)";
  }
  auto ran = util::run_captured(argv, options, 60s);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->status.code, 1) << ran->out << ran->err;
  const std::string refusal = "No tienes permiso para leer el archivo: " + song.string() +
                              ". Cambia sus permisos o cópialo a una carpeta tuya.";
  // Takes the last line of stdout. The search starts before the final character to skip a trailing
  // newline, so "a\n{x}\n" gives "{x}\n", and output with a single line is kept whole.
  const std::string last = ran->out.substr(ran->out.rfind('\n', ran->out.size() - 2) + 1);
  EXPECT_EQ(util::read_json(last)->at("error"), refusal) << ran->out;
  // Nothing was made: no job folder, no event of a job that never ran.
  EXPECT_TRUE(!fs::exists(home / "engine/jobs") || fs::is_empty(home / "engine/jobs"));
  EXPECT_EQ(ran->out.find("separation-progress"), std::string::npos) << ran->out;
  // The account's recent error is the Spanish refusal, without the name.
  const auto account = util::read_json(*util::read_file(home / ".local/share/com.kovidj.trakokovi/account.json", 1 << 20));
  ASSERT_TRUE(account.ok());
  const auto errors = account->at("recent_errors");
  ASSERT_EQ(errors.size(), 1u);
  const std::string entry = errors[0];
  // The saved error keeps the refusal's wording, but the path shows in angle brackets and the
  // file's name is absent.
  EXPECT_NE(entry.find("separation_start: No tienes permiso para leer el archivo: <"), std::string::npos) << entry;
  EXPECT_NE(entry.find(". Cambia sus permisos o cópialo a una carpeta tuya."), std::string::npos) << entry;
  EXPECT_EQ(entry.find("Secreto"), std::string::npos) << entry;
}

}  // namespace
}  // namespace lib
