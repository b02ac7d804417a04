// SPDX-License-Identifier: MIT
#include "tray/tray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "temp_tree.h"
#include "tray/close_question.h"
#include "util/atomic_file.h"

namespace {

using lib::JobQueue;
using lib::JobRecord;
using lib::JobStatus;

// Builds a running record whose SeparateRequest holds only the input path. Tests change the
// status, flags or request afterwards.
JobRecord running_job(std::string id, std::string input, std::uint32_t pct) {
  JobRecord r;
  r.id = std::move(id);
  r.request = lib::SeparateRequest{};
  r.request->input = std::move(input);
  r.pct = pct;
  r.status = JobStatus::running;
  return r;
}

TEST(TrayLevel, FollowsTheProgressBands) {
  // Each pair is a percentage and its icon level, one to six in bands of about a sixth: 0–16 → 1,
  // 17–33 → 2, up to 84 and above → 6. Values past 100 stay at 6.
  const std::pair<std::uint32_t, int> table[] = {{0, 1},  {16, 1}, {17, 2}, {33, 2}, {34, 3}, {49, 3}, {50, 4},
                                                 {66, 4}, {67, 5}, {83, 5}, {84, 6}, {99, 6}, {100, 6}, {250, 6}};
  for (const auto& [pct, level] : table) EXPECT_EQ(tray::running_level(pct), level) << pct << " %";
}

struct DisplayCase {
  const char* name;
  JobRecord record;
  const char* tooltip;
  const char* activity;
  int level;
};

TEST(TrayDisplay, ShowsTheActiveJob) {
  JobRecord assistant = running_job("sep-b", "/music/Cancion.flac", 10);
  assistant.ai = true;
  assistant.profile = "roformer";
  JobRecord named_assistant = assistant;
  named_assistant.requester = "Claude";
  named_assistant.status = JobStatus::queued;
  JobRecord no_input = running_job("sep-c", "", 0);
  no_input.request.reset();
  no_input.status = JobStatus::queued;

  // 45 characters is more than the 40 that truncate_label keeps whole, so this stem is cut to 39
  // characters plus "…".
  const std::string long_name(45, 'x');
  // The song is the input's file stem in «», with "&" left as it is. The tooltip always starts
  // with "TRAKO · ". A queued job reads "Preparando" with no percentage and level 1. An assistant
  // job gets its own activity wording and the mode label from its profile, and a requester name
  // replaces the generic subject. A job with no request gets a placeholder song name.
  const DisplayCase cases[] = {
      {"ampersand", running_job("sep-a", "/music/Rock & Roll.mp3", 42), "TRAKO · Separando «Rock & Roll» · 42 %",
       "Separando «Rock & Roll» · 42 %", 3},
      {"45 characters", running_job("sep-l", "/music/" + long_name, 5),
       "TRAKO · Separando «xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…» · 5 %",
       "Separando «xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…» · 5 %", 1},
      {"assistant without a name", assistant, "TRAKO · Separando «Cancion» · 10 %",
       "Tu IA está separando «Cancion» · Voz + instrumental · 10 %", 1},
      {"named assistant preparing", named_assistant, "TRAKO · Preparando «Cancion»",
       "Claude está preparando «Cancion» · Voz + instrumental", 1},
      {"no input", no_input, "TRAKO · Preparando «una canción»", "Preparando «una canción»", 1},
      {"at 83 %", running_job("sep-d", "a.wav", 83), "TRAKO · Separando «a» · 83 %", "Separando «a» · 83 %", 5},
      {"at 84 %", running_job("sep-e", "a.wav", 84), "TRAKO · Separando «a» · 84 %", "Separando «a» · 84 %", 6},
  };
  for (const auto& c : cases) {
    // A queue of just this record, and no labels, so the name comes from the input path.
    const JobQueue queue{c.record};
    const auto d = tray::display_for(queue, {});
    EXPECT_EQ(d.tooltip, c.tooltip) << c.name;
    EXPECT_EQ(d.activity, c.activity) << c.name;
    EXPECT_EQ(d.icon_level, c.level) << c.name;
  }
}

TEST(TrayDisplay, IdleWithoutActiveJobsAndLastAddedWins) {
  JobRecord done = running_job("sep-1", "old.mp3", 100);
  done.status = JobStatus::done;
  // A queue with only finished jobs gives the default TrayDisplay, the same as an empty queue,
  // whose activity is the idle text.
  EXPECT_EQ(tray::display_for(JobQueue{done}, {}), tray::TrayDisplay{});
  EXPECT_EQ(tray::display_for(JobQueue{}, {}).activity, "Sin separaciones en curso");

  JobRecord first = running_job("sep-2", "first.mp3", 0);
  first.status = JobStatus::queued;
  JobRecord second = first;
  second.id = "sep-3";
  second.request->input = "second.mp3";
  // With two active jobs the last one added is shown, and the finished one after them is skipped.
  EXPECT_EQ(tray::display_for(JobQueue{first, second, done}, {}).activity, "Preparando «second»");
}

TEST(TrayDisplay, LabelOfTheStartWinsOverTheRequest) {
  tray::JobLabels labels;
  // The label is trimmed and wins over the request's input "otro.mp3".
  tray::add_job_label(labels, "sep-a", "  Etiqueta  ");
  EXPECT_EQ(tray::display_for(JobQueue{running_job("sep-a", "otro.mp3", 50)}, labels).activity,
            "Separando «Etiqueta» · 50 %");
}

TEST(TrayLabels, KeepEightAndReplaceTheSameJob) {
  tray::JobLabels labels;
  // After ten adds only eight are kept: the two oldest, sep-0 and sep-1, are dropped.
  for (int i = 0; i < 10; ++i) tray::add_job_label(labels, "sep-" + std::to_string(i), "n" + std::to_string(i));
  ASSERT_EQ(labels.size(), 8u);
  EXPECT_EQ(labels.front().first, "sep-2");
  EXPECT_FALSE(tray::find_job_label(labels, "sep-1"));
  // Adding an id that is already kept replaces its text and moves it to the back, so the size
  // stays at eight.
  tray::add_job_label(labels, "sep-5", "again");
  EXPECT_EQ(labels.size(), 8u);
  EXPECT_EQ(labels.back(), std::make_pair(std::string("sep-5"), std::string("again")));
  EXPECT_EQ(tray::find_job_label(labels, "sep-5"), "again");
}

TEST(TrayText, FileStemTruncationAndMenuEscapes) {
  // The stem is the text after the last '/' or '\' with everything from the last '.' removed. So
  // ".hidden" gives "" and the dot in "dir.d" is ignored.
  const std::pair<const char*, const char*> stems[] = {
      {"/a/b/Song.name.mp3", "Song.name"}, {"C:\\m\\Tema.wav", "Tema"}, {"noext", "noext"},
      {".hidden", ""},                     {"dir.d/file", "file"},      {"", ""}};
  for (const auto& [in, out] : stems) EXPECT_EQ(tray::file_stem(in), out) << in;
  EXPECT_EQ(tray::truncate_label(std::string(40, 'y')), std::string(40, 'y'));
  std::string enes;
  for (int i = 0; i < 41; ++i) enes += "ñ";
  // Truncation trims white space and counts characters, not bytes: 41 two-byte "ñ" become the
  // first 39 (78 bytes) plus "…".
  EXPECT_EQ(tray::truncate_label(" " + enes + "\n"), enes.substr(0, 39 * 2) + "…");
  EXPECT_EQ(tray::escape_menu_text("Rock & Roll"), "Rock & Roll");
  // Each underscore is doubled, while '&' is left alone. Both "two_stems" and "roformer" map to
  // the same label; an unknown or absent mode has none.
  EXPECT_EQ(tray::escape_menu_text("mi_tema__2"), "mi__tema____2");
  EXPECT_EQ(tray::mode_label(std::string("two_stems")), "Voz + instrumental");
  EXPECT_EQ(tray::mode_label(std::string("roformer")), "Voz + instrumental");
  EXPECT_FALSE(tray::mode_label(std::string("nope")));
  EXPECT_FALSE(tray::mode_label(std::nullopt));
}

// A recording icon: what the refresh set, in order.
class RecordingIcon final : public tray::TrayIcon {
 public:
  // Each setter call in arrival order, as "kind value" strings.
  std::vector<std::string> calls;
  void set_icon_level(int level) override { calls.push_back("level " + std::to_string(level)); }
  void set_tooltip(const std::string& text) override { calls.push_back("tooltip " + text); }
  void set_activity(const std::string& text) override { calls.push_back("activity " + text); }
};

TEST(TrayRefresh, AppliesOnlyWhatChanged) {
  lib::ManagedState state;
  auto app = std::make_shared<lib::AppState>();
  state.manage(app);
  auto icon = std::make_shared<RecordingIcon>();
  auto tray_state = std::make_shared<tray::TrayState>();
  tray_state->icon = icon;
  state.manage(tray_state);

  // The tray starts out idle, so an idle refresh must set nothing.
  tray::refresh_activity_item(state);
  EXPECT_TRUE(icon->calls.empty()) << "idle is what the tray shows at start";

  // The label is the stem of the given path and wins over the job's own input. The tooltip keeps
  // the underscore, while the activity, which is menu text, doubles it. Level 2 comes from 20 %,
  // and the setters run in the order level, tooltip, activity.
  tray::label_job(state, "sep-x", "/m/mi_tema.mp3");
  app->job_queue->with([](JobQueue& q) { q.push_back(running_job("sep-x", "/m/ignored.mp3", 20)); });
  tray::refresh_activity_item(state);
  EXPECT_EQ(icon->calls, (std::vector<std::string>{"level 2", "tooltip TRAKO · Separando «mi_tema» · 20 %",
                                                   "activity Separando «mi__tema» · 20 %"}));
  icon->calls.clear();
  // Nothing changed since the last refresh, so no setter runs.
  tray::refresh_activity_item(state);
  EXPECT_TRUE(icon->calls.empty());

  // 21 % is in the same band as 20 %, so only the tooltip and activity are set again.
  app->job_queue->with([](JobQueue& q) { q.back().pct = 21; });
  tray::refresh_activity_item(state);
  EXPECT_EQ(icon->calls, (std::vector<std::string>{"tooltip TRAKO · Separando «mi_tema» · 21 %",
                                                   "activity Separando «mi__tema» · 21 %"}));
}

TEST(TrayCloseNotice, WrittenOnceCompact) {
  testutil::TempTree tree;
  tray::TrayFileState state;
  state.path = tree / "data/tray.json";
  // The first call returns true, creates the missing "data" folder and writes compact JSON with no
  // spaces. No ".tmp" file is left beside it, and loading the folder reads the flag back.
  EXPECT_TRUE(tray::remember_close_notice(state));
  EXPECT_EQ(util::read_file(state.path, 1024).value(), R"({"closeNoticeShown":true})");
  EXPECT_FALSE(std::filesystem::exists(tree / "data/tray.json.tmp"));
  EXPECT_TRUE(tray::load_tray_file(tree / "data").close_notice_shown);

  // Later closes leave the file alone.
  std::filesystem::remove(state.path);
  // The flag is now held in memory, so a later call writes nothing even though the file is gone.
  EXPECT_FALSE(tray::remember_close_notice(state));
  EXPECT_FALSE(std::filesystem::exists(state.path));
}

TEST(TrayCloseNotice, FailedWriteKeepsTheFlagAndIsNotRetried) {
  testutil::TempTree tree;
  tray::TrayFileState state;
  // A plain file stands where the folder of tray.json would go, so creating the file must fail.
  tree.write("blocker", "a file where the folder should be");
  state.path = tree / "blocker/tray.json";
  testing::internal::CaptureStderr();
  // The call still returns true after the failed write and prints the failure to stderr.
  EXPECT_TRUE(tray::remember_close_notice(state));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tray: could not remember the close notice: "), std::string::npos) << err;
  // The flag was kept in memory, so the write is not tried again.
  EXPECT_FALSE(tray::remember_close_notice(state));
}

TEST(TrayCloseNotice, AlreadyShownInTheFileWritesNothing) {
  testutil::TempTree tree;
  tree.write("tray.json", R"({"other":1,"closeNoticeShown":true})");
  tray::TrayFileState state;
  state.path = tree / "tray.json";
  // The in-memory state is loaded from a file that already records the notice. The call then
  // returns false and leaves the other key untouched.
  state.file.with([&](tray::TrayFile& f) { f = tray::load_tray_file(tree.root()); });
  EXPECT_FALSE(tray::remember_close_notice(state));
  EXPECT_EQ(util::read_file(state.path, 1024).value(), R"({"other":1,"closeNoticeShown":true})");
}

TEST(TrayNoticeImage, WrittenOnlyWhenDifferent) {
  testutil::TempTree tree;
  const auto path = tray::write_notice_image(tree / "d", "PNGDATA");
  ASSERT_TRUE(path);
  EXPECT_EQ(util::read_file(*path, 100).value(), "PNGDATA");
  ::chmod(path->c_str(), 0444);
  EXPECT_EQ(tray::write_notice_image(tree / "d", "PNGDATA"), path);
}

// --- what a close with no tray would end -------------------------------------

struct WorkCase {
  const char* name;
  tray::RunningWork work;
  const char* detail;
};

void PrintTo(const WorkCase& c, std::ostream* os) { *os << c.name; }

// Ends every detail after the list of work.
constexpr const char* kLost = "\n\nSi sales ahora, se detiene y lo que no ha terminado se pierde.";

class CloseQuestion : public testing::TestWithParam<WorkCase> {};

// any() holds for every case. The detail is one line per kind of work joined by "\n", singular for
// one and plural for more, with no song line when song is nullopt.
TEST_P(CloseQuestion, NamesEachPieceOfWork) {
  EXPECT_TRUE(GetParam().work.any());
  EXPECT_EQ(tray::close_question_detail(GetParam().work), std::string(GetParam().detail) + kLost);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseQuestion,
    testing::Values(
        WorkCase{"separation", {.song = "Rock & Roll"}, "Se está separando «Rock & Roll»."},
        WorkCase{"preparing", {.song = "Intro", .preparing = true}, "Se está preparando «Intro»."},
        WorkCase{"queue", {.song = "Tema 3", .waiting = 2}, "Se está separando «Tema 3».\nQuedan 2 canciones en la cola."},
        WorkCase{"queue_between_songs", {.song = std::nullopt, .waiting = 1}, "Queda 1 canción en la cola."},
        WorkCase{"engine_setup", {.song = std::nullopt, .engine_setup = true}, "Se está instalando el motor de separación."},
        WorkCase{"one_export", {.song = std::nullopt, .exports = 1}, "Se está guardando una exportación."},
        WorkCase{"everything",
                 {.song = "Tema", .waiting = 1, .engine_setup = true, .exports = 3},
                 "Se está separando «Tema».\nQueda 1 canción en la cola.\nSe está instalando el motor de separación.\n"
                 "Se están guardando 3 exportaciones."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CloseQuestion, FindsTheActiveJobTheSetupAndTheExports) {
  lib::ManagedState state;
  auto app = std::make_shared<lib::AppState>();
  state.manage(app);
  auto engine = std::make_shared<lib::EngineManager>("/nowhere", app);
  state.manage(engine);
  // With no jobs, no download and no exports, nothing is reported.
  EXPECT_FALSE(tray::running_work(state, 0).any()) << "nothing runs";

  engine->download_active = true;
  EXPECT_TRUE(tray::running_work(state, 0).engine_setup);

  JobRecord done = running_job("sep-1", "/music/Viejo.mp3", 100);
  done.status = JobStatus::done;
  JobRecord preparing = running_job("sep-2", "/music/Rock & Roll.flac", 0);
  preparing.status = JobStatus::queued;
  app->job_queue->with([&](JobQueue& q) { q = {done, preparing}; });
  // The song comes from the queued job that follows the finished one. preparing is set because
  // that job is queued, and waiting repeats the count passed in.
  tray::RunningWork work = tray::running_work(state, 2);
  EXPECT_EQ(work.song, "Rock & Roll");
  EXPECT_TRUE(work.preparing);
  EXPECT_EQ(work.waiting, 2u);
  // A download while a separation job is active is not reported as setup.
  EXPECT_FALSE(work.engine_setup) << "the download is the separation's own";

  auto labels = std::make_shared<tray::TrayState>();
  // Once a TrayState with a label for sep-2 is managed, the label replaces the file stem as the
  // song.
  labels->job_labels.with([](tray::JobLabels& l) { tray::add_job_label(l, "sep-2", "Desde la app"); });
  state.manage(labels);
  app->job_queue->with([](JobQueue& q) { q.back().status = JobStatus::running; });
  work = tray::running_work(state, 0);
  EXPECT_EQ(work.song, "Desde la app");
  EXPECT_FALSE(work.preparing);

  // Exports are counted from the live registry: one after add, none after drop.
  const auto id = app->exports->add(mix::ExportFiles{});
  ASSERT_TRUE(id);
  EXPECT_EQ(tray::running_work(state, 0).exports, 1u);
  app->exports->drop(*id);
  EXPECT_EQ(tray::running_work(state, 0).exports, 0u);
}

}  // namespace
