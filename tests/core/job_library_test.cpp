// SPDX-License-Identifier: MIT
// The job library's commands through the command table, on job folders
// written by the tests: the history, measuring and deleting a job, opening
// one for the player, listing media, the tool check and bad arguments.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "engine/job_lock.h"
#include "history/job_library.h"
#include "history/saved_roots.h"
#include "job_fixtures.h"
#include "job_runs.h"
#include "job_road.h"
#include "lib/asset_scope.h"
#include "lib/command_table.h"
#include "lib/pipe_drain.h"
#include "util/child_process.h"
#include "worker_reach.h"

namespace lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempTree;
using testutil::tree_listing;
using testutil::write_job;

// The exact refusal both job_disk_usage and delete_job give when a folder fails the strict check.
// The tests compare messages byte for byte, so any change to the command's wording must be made
// here too.
const std::string kNotAJobText = "Esta carpeta no es un trabajo del historial.";
// open_job's refusal for a folder with no readable manifest. The cases show it also covers
// relative paths, paths with "..", files, invalid UTF-8 and an oversized manifest.
const std::string kNoSessionText = "Esta carpeta no contiene una sesión válida.";
// open_job's refusal when a stem the manifest names is outside the job folder, or links out of it.
const std::string kStemsMissingText = "Esta sesión ya no tiene todas sus pistas en disco.";

// An application's managed state around a jobs folder of the test's, with
// the asset scope the start-up registers.
class Library : public testing::Test {
 protected:
  // The AppState fields are set before the EngineManager is made, so the manager gets this test's
  // engine home. The engine home is only a path under the tree; nothing creates it.
  Library() {
    app->jobs_dir = t.mkdir("jobs");
    app->engine_home = t / "home";
    // Registered under the AssetScope base type so the commands find it. The tests keep the
    // concrete pointer to ask allows() afterwards.
    state.manage<AssetScope>(scope);
    state.manage(std::make_shared<EngineManager>(app->engine_home, app));
    state.manage(std::make_shared<WaveformDecoder>());
    // The same shared AppState the tests hold, so later changes to it are seen by every command
    // run afterwards. Examples are jobs_dir_problem and the job queue.
    state.manage(app);
  }

  // run_command gives nothing for a name missing from the command table. This turns that into an
  // invalid_input error, so a misspelt command fails the test instead of dereferencing an empty
  // result.
  CommandResult run(std::string_view command, const util::OrderedJson& args) {
    auto r = run_command(state, command, args);
    if (!r) return util::Error{util::ErrorCode::invalid_input, "unknown command"};
    return std::move(*r);
  }

  // The history with these extra folders; the reply must be an array.
  util::OrderedJson history(const std::vector<std::string>& extra = {}) {
    // A failed listing is reported and then treated as an empty array, so the calling test keeps
    // going and fails on its own checks.
    auto r = run("list_jobs", {{"extraDirs", extra}});
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : util::OrderedJson::array();
  }
  // Keeps the reply's order, which the ordering tests compare.
  std::vector<std::string> dirs(const util::OrderedJson& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.at("dir"));
    return out;
  }

  // Declared first, so it is destroyed after state, scope and app have let go of what they hold.
  TempTree t;
  // Shared with `state` and kept by the fixture, so a test can change the application's state
  // after construction.
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  std::shared_ptr<CanonicalAssetScope> scope = std::make_shared<CanonicalAssetScope>();
  // Holds every managed object the commands look up. It is filled in the constructor body, after
  // all members exist.
  ManagedState state;
};

// --- the fixture table: list, open, measure and delete each kind of folder --

struct FolderCase {
  // Used as the generated test name and by PrintTo. It must therefore outlive the case and contain
  // only name characters.
  const char* name;
  // Builds the folder under the tree and returns it as the page would name it. That may be a link
  // rather than the real folder.
  std::function<fs::path(const TempTree&)> make;  // the folder as the page names it
  // Whether list_jobs returns an entry whose dir equals the returned path exactly.
  bool listed;
  bool available;
  std::string open_error;  // "" when it opens
  // When false, both job_disk_usage and delete_job must refuse with kNotAJobText and leave the
  // whole tree as it was.
  bool strict;             // measured and deleted
  std::optional<std::string> profile = "fast";
  std::optional<std::string> requested_by = std::nullopt;
  // Expected both as the listing's stemCount and as the number of stems open_job returns.
  std::size_t stems = 4;
};
// Prints only the name, since the case holds a std::function that gtest could not show.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kFour = {"vocals", "drums", "bass", "other"};

// Builds a fixed list of folder kinds, then appends one ordinary case per profile that
// testutil::profile_stems reports.
std::vector<FolderCase> folder_cases() {
  std::vector<FolderCase> cases = {
      {"good", [](const TempTree& t) { return write_job(t, "jobs/good", kFour); }, true, true, "", true},
      {"no_manifest",
       [](const TempTree& t) {
         // A job whose manifest is removed: it is not listed, open refuses it, and measuring and
         // deleting refuse it too.
         const auto f = write_job(t, "jobs/no-manifest", kFour);
         fs::remove(f / "manifest.json");
         return f;
       },
       false, false, kNoSessionText, false},
      {"oversized_manifest",
       [](const TempTree& t) {
         // The manifest is padded with spaces to 1,048,577 bytes, one byte past 1 MiB (1,048,576).
         // Trailing whitespace keeps the JSON valid, so the refusal comes from the size alone. For
         // example, a 300-byte manifest gets 1,048,277 spaces. The write assumes the manifest is
         // shorter than that.
         const auto f = write_job(t, "jobs/oversized", kFour);
         std::string text = testutil::slurp(f / "manifest.json");
         text.append(1'048'577 - text.size(), ' ');
         t.write("jobs/oversized/manifest.json", text);
         return f;
       },
       false, false, kNoSessionText, false},
      {"stem_outside_its_folder",
       [](const TempTree& t) {
         // The override replaces the whole stems map with one vocals entry pointing outside the
         // folder, hence the expected count of 1. The folder is still listed and deletable, but
         // shown as unavailable and refused on open.
         return write_job(t, "jobs/stem-outside", kFour, {{"stems", {{"vocals", t.write("outside.wav").string()}}}});
       },
       true, false, kStemsMissingText, true, "fast", std::nullopt, 1},
      {"stem_that_links_out",
       [](const TempTree& t) {
         // The stem file itself becomes a link to a file outside the folder. It still counts as
         // missing, while measuring and deleting still accept the folder.
         const auto f = write_job(t, "jobs/stem-link", kFour);
         fs::remove(f / "stems/vocals.wav");
         fs::create_symlink(t.write("outside.wav"), f / "stems/vocals.wav");
         return f;
       },
       true, false, kStemsMissingText, true},
      {"folder_that_is_a_link",
       [](const TempTree& t) {
         // The job folder under jobs is a link to a real job elsewhere. It is listed and opened
         // under the link's name, but measuring and deleting refuse it.
         const auto target = write_job(t, "elsewhere/real", kFour);
         fs::create_symlink(target, t / "jobs/linked");
         return t / "jobs/linked";
       },
       true, true, "", false},
      {"assistant_job",
       [](const TempTree& t) {
         // The requester file written here leads to a listed requestedBy that differs from the raw
         // string in the file, as the case's expected value shows.
         const auto f = write_job(t, "jobs/assistant", kFour);
         t.write("jobs/assistant/requested-by.json", R"({"requester":"Claude Desktop","v":1})");
         return f;
       },
       true, true, "", true, "fast", "Claude"},
  };
  // One case per profile, with that profile's own stem names and count.
  for (const auto& [profile, stems] : testutil::profile_stems()) {
    // Defaults for a profile case: listed, available, opens and strict, with the profile's stem
    // count.
    FolderCase c{"", nullptr, true, true, "", true, profile, std::nullopt, stems.size()};
    // The static set keeps each name string alive for the whole run, because FolderCase::name is a
    // raw pointer copied into gtest's parameters. Set nodes never move, so c_str stays valid, and
    // a repeated insert returns the existing node.
    static std::set<std::string> names;
    c.name = names.insert("profile_" + profile).first->c_str();
    // Copies the bindings, because the lambda outlives this loop and the range returned by
    // profile_stems.
    c.make = [profile = profile, stems = stems](const TempTree& t) {
      util::Json extra = {{"profile", profile}};
      if (profile == "sing") extra["sing_track"] = t.write("jobs/" + profile + "/para-cantar.wav").string();
      return write_job(t, "jobs/" + profile, stems, extra);
    };
    cases.push_back(c);
  }
  return cases;
}

// Puts the Library fixture and the FolderCase parameter together.
class FolderKinds : public Library, public testing::WithParamInterface<FolderCase> {};

TEST_P(FolderKinds, AreListedOpenedAndRefusedAsTheirKindSays) {
  const FolderCase& c = GetParam();
  const fs::path folder = c.make(t);
  const std::string dir = folder.string();

  // Listed through the jobs folder, as the page will name it.
  const auto entries = history();
  // Matches the dir string exactly, so a folder reached through a link must be named by the link.
  // For example, jobs/linked must appear, not elsewhere/real.
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.at("dir") == dir; });
  ASSERT_EQ(found != entries.end(), c.listed) << entries.dump();
  if (c.listed) {
    EXPECT_EQ(found->at("available"), c.available);
    // A case with no profile expects JSON null, not a missing member; at() would throw on a
    // missing one.
    EXPECT_EQ(found->at("profile"), c.profile ? util::OrderedJson(*c.profile) : util::OrderedJson());
    EXPECT_EQ(found->at("requestedBy"), c.requested_by ? util::OrderedJson(*c.requested_by) : util::OrderedJson());
    EXPECT_EQ(found->at("stemCount"), c.stems);
  }

  // Opened: the session's stems, each file alone readable by the page.
  auto opened = run("open_job", {{"dir", dir}});
  if (c.open_error.empty()) {
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened->at("dir"), dir);
    EXPECT_EQ(opened->at("stems").size(), c.stems);
    // Every stem open_job returns must have been allowed in the scope the fixture registered.
    for (const auto& [name, path] : opened->at("stems").items()) {
      EXPECT_TRUE(scope->allows(path.get<std::string>())) << name;
    }
    // Only the stem files are allowed, not the manifest beside them.
    EXPECT_FALSE(scope->allows(folder / "manifest.json"));
    EXPECT_EQ(opened->at("singTrack").is_string(), std::string(c.name) == "profile_sing");
  } else {
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, c.open_error);
  }

  // Measured and deleted only after the strict check.
  const auto before = tree_listing(t.root());
  // Measuring runs first, so it sees the folder before the delete has a chance to remove it.
  auto size = run("job_disk_usage", {{"dir", dir}, {"extraDirs", util::OrderedJson::array()}});
  auto deleted = run("delete_job", {{"dir", dir}, {"extraDirs", util::OrderedJson::array()}});
  if (c.strict) {
    ASSERT_TRUE(size.ok()) << size.error().message;
    ASSERT_TRUE(deleted.ok()) << deleted.error().message;
    // A successful delete replies with JSON null.
    EXPECT_TRUE(deleted->is_null());
    EXPECT_FALSE(fs::exists(folder));
    // Only the job folder goes; the jobs folder it sits in stays.
    EXPECT_TRUE(fs::is_directory(t / "jobs"));
    // outside.wav exists only in the cases whose stem points or links to it. Deleting the job must
    // leave it a regular file.
    if (fs::exists(t / "outside.wav")) {
      EXPECT_TRUE(fs::is_regular_file(t / "outside.wav")) << "a link's target survives";
    }
  } else {
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().message, kNotAJobText);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message, kNotAJobText);
    EXPECT_EQ(tree_listing(t.root()), before) << "a refusal touches nothing";
  }
}

// The name generator makes each case's name the test's suffix, which is why names must be valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Kinds, FolderKinds, testing::ValuesIn(folder_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the history ---------------------------------------------------------------

TEST_F(Library, ListsNewestFirstWithEqualTimesInByteOrderOfDir) {
  // Job times here appear to be the manifest's mtime, which write_job's last argument sets. a and
  // b share 1,700,000,100 s, so their order comes from the dir bytes alone.
  write_job(t, "jobs/b", kFour, {}, 1'700'000'100);
  write_job(t, "jobs/a", kFour, {}, 1'700'000'100);
  write_job(t, "jobs/old", kFour, {}, 1'600'000'000);
  const auto newest = write_job(t, "jobs/new", kFour);
  // Gives the newest a time with a fraction of a second, to check that createdAt keeps
  // milliseconds and truncates the rest.
  testutil::set_mtime(newest / "manifest.json", 1'700'000'200, 987'654'321);
  const auto entries = history();
  EXPECT_EQ(dirs(entries), (std::vector<std::string>{(t / "jobs/new").string(), (t / "jobs/a").string(),
                                                     (t / "jobs/b").string(), (t / "jobs/old").string()}));
  // 1,700,000,200 s and 987,654,321 ns: 1,700,000,200,000 + 987 ms.
  EXPECT_EQ(entries[0].at("createdAt"), 1'700'000'200'987u);
}

// The reply is compared as dumped text, so the order of the members is checked as well as their
// values. songName drops only the last extension: "Track.One.flac" becomes "Track.One". createdAt
// 1,700,000,000,000 is write_job's default time in milliseconds, and analysis comes from write_job
// too.
TEST_F(Library, AnEntryHasItsMembersInOrder) {
  const auto folder = write_job(t, "jobs/Track.One-123", {"vocals", "instrumental", "click"},
                                {{"input", "/music/Track.One.flac"}, {"profile", "roformer"}, {"format", "flac"}});
  t.write("jobs/Track.One-123/requested-by.json", R"({"requester":"Mi agente"})");
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].dump(), util::OrderedJson({{"dir", folder.string()},
                                                  {"input", "/music/Track.One.flac"},
                                                  {"songName", "Track.One"},
                                                  {"profile", "roformer"},
                                                  {"format", "flac"},
                                                  {"createdAt", 1'700'000'000'000u},
                                                  {"analysis", {{"bpm", 120.0}, {"key", "A minor"}}},
                                                  {"stemCount", 3},
                                                  {"available", true},
                                                  {"requestedBy", "Mi agente"},
                                                  {"owner", nullptr}})
                                   .dump());
}

// `input` is raw JSON text spliced in as the manifest's input value, so it can also be a number.
struct SongNameCase {
  const char* input;  // JSON
  const char* song_name;
};
void PrintTo(const SongNameCase& c, std::ostream* os) { *os << c.input; }

class SongName : public Library, public testing::WithParamInterface<SongNameCase> {};

// The manifest has empty stems and only the given input, inside a folder named job-folder, which
// is the fallback name.
TEST_P(SongName, IsTheInputsFinalNameWithoutExtensionElseTheFolderName) {
  const std::string text = std::string(R"({"stems":{},"input":)") + GetParam().input + "}";
  t.write("jobs/job-folder/manifest.json", text);
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("songName"), GetParam().song_name);
}

// The cases, traced: ".hidden" keeps its leading dot, since that is not an extension. "..x.mp3"
// loses only ".mp3". A trailing slash still yields "album". Then "/m/..", "/", "" and a non-string
// input give no final name, so the folder's name is used.
INSTANTIATE_TEST_SUITE_P(Inputs, SongName,
                         testing::Values(SongNameCase{R"("/m/Track.One.flac")", "Track.One"},
                                         SongNameCase{R"("/m/.hidden")", ".hidden"},
                                         SongNameCase{R"("/m/..x.mp3")", "..x"},
                                         SongNameCase{R"("/m/no-extension")", "no-extension"},
                                         SongNameCase{R"("/m/album/")", "album"},
                                         SongNameCase{R"("/m/..")", "job-folder"},
                                         SongNameCase{R"("/")", "job-folder"},
                                         SongNameCase{R"("")", "job-folder"},
                                         SongNameCase{R"(42)", "job-folder"}));

// A manifest with no input is listed with an empty input and the folder's name, shown as
// unavailable, and refused by the strict check.
TEST_F(Library, AManifestWithoutInputIsListedButNeitherMeasuredNorDeleted) {
  t.write("jobs/partial/manifest.json", R"({"stems":{}})");
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("input"), "");
  EXPECT_EQ(entries[0].at("songName"), "partial");
  EXPECT_EQ(entries[0].at("available"), false);
  const util::OrderedJson args = {{"dir", (t / "jobs/partial").string()}, {"extraDirs", util::OrderedJson::array()}};
  EXPECT_EQ(run("job_disk_usage", args).error().message, kNotAJobText);
  EXPECT_EQ(run("delete_job", args).error().message, kNotAJobText);
}

// The saved folder is given twice, once padded with spaces. The jobs folder is given explicitly
// and again through a link, and a missing folder and an empty string are given too. Each job is
// still listed once, under the first root that reaches it: jobs/a under jobs, not jobs-link. The
// two share write_job's default time, so they come in dir byte order.
TEST_F(Library, EachJobIsListedOnceThroughTheFirstRootThatReachesIt) {
  write_job(t, "jobs/a", kFour);
  write_job(t, "saved/b", kFour);
  fs::create_symlink(t / "jobs", t / "jobs-link");
  const auto entries = history({(t / "saved").string(), (t / "jobs").string(), (t / "jobs-link").string(),
                                " " + (t / "saved").string() + " ", (t / "missing").string(), ""});
  EXPECT_EQ(dirs(entries), (std::vector<std::string>{(t / "jobs/a").string(), (t / "saved/b").string()}));
}

// Times rise with i, so job-1249 is newest. The default limit keeps 200, down to job-1050 (1249 -
// 199).
TEST_F(Library, KeepsTheTwoHundredNewestOf250) {
  for (int i = 0; i < 250; ++i) write_job(t, "jobs/job-" + std::to_string(1000 + i), {"vocals"}, {}, 1'700'000'000 + i);
  const auto entries = history();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().at("dir"), (t / "jobs/job-1249").string());
  EXPECT_EQ(entries.back().at("dir"), (t / "jobs/job-1050").string());
}

// Weeks of jobs, two by two with one time, some hidden under other
// spellings: read a page at a time after the last entry given, every shown
// job comes once and in order, and no hidden one takes a shown one's place.
TEST_F(Library, ListsPageByPageAfterTheLastEntryWithoutTheHiddenSessions) {
  // Times fall by one second every two jobs (i / 2), so job-00 and job-01 share the newest time
  // and ties are ordered by dir.
  std::vector<std::string> all;
  for (int i = 0; i < 60; ++i)
    all.push_back(write_job(t, fmt::format("jobs/job-{:02}", i), {"vocals"}, {}, 1'700'000'000 - i / 2).string());
  // Also one whose manifest is no JSON: it takes no place either.
  t.write("jobs/job-13/manifest.json", "{not json");
  // Hidden: 0 to 11 and the multiples of 7 (14, 21, 28, 35, 42, 49, 56), 19 jobs in all. With
  // job-13 unreadable, 40 remain shown, which pages of 7 give as 7, 7, 7, 7, 7 and 5.
  std::vector<std::string> hidden;
  std::vector<std::string> shown;
  for (int i = 0; i < 60; ++i) {
    if (i < 12 || i % 7 == 0) {
      std::string spelt = all[i];
      // Every third hidden entry is upper-cased in its ASCII letters and given a trailing slash.
      // The next kind gets backslashes for slashes. The rest stay as written. All must still hide
      // their job.
      if (i % 3 == 1) {
        for (char& c : spelt) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        spelt += "/";
      }
      if (i % 3 == 2) std::replace(spelt.begin(), spelt.end(), '/', '\\');
      hidden.push_back(spelt);
    } else if (i != 13) {
      shown.push_back(all[i]);
    }
  }
  util::OrderedJson args = {{"extraDirs", util::OrderedJson::array()}, {"limit", 7}, {"hidden", hidden}};
  std::vector<std::string> listed;
  // Bounded at 20 pages so a cursor that never advances ends the loop instead of hanging.
  for (int page = 0; page < 20; ++page) {
    auto r = run("list_jobs", args);
    ASSERT_TRUE(r.ok()) << r.error().message;
    for (const auto& e : *r) listed.push_back(e.at("dir"));
    // A short page is the last; every page before it must be full.
    if (r->size() < 7) break;
    EXPECT_EQ(r->size(), 7u);
    // The cursor is the last entry's createdAt and dir, the same pair that orders the listing, so
    // tied times are split across pages correctly.
    args["after"] = {{"createdAt", r->back().at("createdAt")}, {"dir", r->back().at("dir")}};
  }
  EXPECT_EQ(listed, shown);
  // Without a page named, the 200 newest as ever, the hidden ones among them.
  EXPECT_EQ(history().size(), 59u);
}

// The History's first page of 2,000 jobs, the 30 newest hidden, opens the
// manifests of its 50 entries and of none of the others, hidden ones
// included: the others are placed by their manifest's time alone, so the
// first page costs a look at each folder, not a read.
TEST_F(Library, TheFirstPageOfTwoThousandJobsReadsOnlyItsOwnManifests) {
  // Non-blocking, so the drain loop below ends with a failed read once no events are left, instead
  // of waiting.
  const util::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  std::map<int, std::string> folders;
  std::vector<std::string> hidden;
  std::set<std::string> page;
  for (int i = 0; i < 2000; ++i) {
    const auto folder = write_job(t, fmt::format("jobs/job-{:04}", i), {"vocals"}, {}, 1'700'000'000 - i).string();
    // Each watch is added after its folder is written, so write_job's own opens are not recorded.
    // A directory watch reports opens of the files inside it by name.
    const int wd = ::inotify_add_watch(watch.get(), folder.c_str(), IN_OPEN);
    // The skip happens when the system's watch limit is reached.
    if (wd < 0) GTEST_SKIP() << "this system allows too few inotify watches: " << std::strerror(errno);
    folders[wd] = folder;
    // Times fall with i, so the 30 hidden are the newest and the page is the next 50, from i = 30
    // to 79.
    if (i < 30) hidden.push_back(folder);
    else if (i < 80) page.insert(folder);
  }
  auto r = run("list_jobs", {{"extraDirs", util::OrderedJson::array()}, {"limit", 50}, {"hidden", hidden}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::set<std::string> listed;
  for (const auto& e : *r) listed.insert(e.at("dir"));
  EXPECT_EQ(listed, page);

  std::set<std::string> opened;
  // Aligned for inotify_event, since events are read in place from this buffer.
  alignas(inotify_event) char buf[1 << 16];
  // Reads until read returns 0 or fails, which for this descriptor means the queue is empty.
  for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      // Events with no name concern the watched folder itself, such as the listing opening it, and
      // are skipped.
      if (event->len > 0 && std::string_view(event->name) == "manifest.json") opened.insert(folders[event->wd]);
      // Each event is its header followed by `len` bytes of name, padding included.
      p += sizeof(inotify_event) + event->len;
    }
  }
  // Exactly the page's manifests were opened: none of the hidden ones, none past the page.
  EXPECT_EQ(opened, page);
}

// The threads of this process now, by id, from /proc.
std::set<std::string> thread_ids() {
  // The error_code form makes a failed read of /proc give a shorter set instead of throwing inside
  // the sampler thread.
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// A look at a History of 1,000 sessions in the jobs folder beside a saved
// folder of a few: the process never holds more threads than before the
// look and one per folder looked at (a reader each), and starts no more
// than those, never one per entry.
TEST_F(Library, ALookAtAThousandSessionsTakesAThreadPerFolderAndNoMore) {
  // 1,003 jobs in two roots: the jobs folder and one saved folder given as extraDirs.
  for (int i = 0; i < 1000; ++i) write_job(t, fmt::format("jobs/job-{:04}", i), kFour, {}, 1'700'000'000 - i);
  for (int i = 0; i < 3; ++i) write_job(t, fmt::format("saved/job-{}", i), kFour, {}, 1'800'000'000 - i);
  std::atomic<bool> done{false}, sampling{false};
  // Written only by the sampler and read only after join, which orders those writes before the
  // reads.
  std::size_t most = 0;
  std::set<std::string> seen;
  // Counted from before the look, itself among the threads counted.
  std::thread sampler([&] {
    while (!done) {
      const auto now = thread_ids();
      most = std::max(most, now.size());
      seen.insert(now.begin(), now.end());
      // Set after the first sample, so `before` is taken once the sampler itself is running and
      // counted.
      sampling = true;
    }
  });
  while (!sampling) std::this_thread::yield();
  // Includes the main thread and the sampler, so only threads started by the listing can push
  // `most` above it.
  const auto before = thread_ids();
  auto r = run("list_jobs", {{"extraDirs", {(t / "saved").string()}}});
  done = true;
  sampler.join();
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The default limit of 200 out of 1,003 jobs.
  EXPECT_EQ(r->size(), 200u);
  // At most two more threads at once: one reader per folder looked at.
  EXPECT_LE(most, before.size() + 2) << "threads before the look: " << before.size();
  std::size_t started = 0;
  // Counts ids seen during the look that were not there before it, i.e. threads the listing
  // started.
  for (const std::string& id : seen) started += before.count(id) ? 0 : 1;
  EXPECT_LE(started, 2u) << "threads started during the look (two folders)";
}

// Of these four, only the two with a readable manifest are listed. The truncated JSON and the
// plain file are left out, and the job whose stems folder was removed is shown as unavailable.
TEST_F(Library, LeavesOutWhatCannotBeReadAndMarksJobsWithoutTheirStems) {
  write_job(t, "jobs/ok", kFour);
  const auto gone = write_job(t, "jobs/stems-deleted", kFour);
  fs::remove_all(gone / "stems");
  t.write("jobs/broken/manifest.json", "{\"input\":");
  t.write("jobs/not-a-folder", "x");
  const auto entries = history();
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  for (const auto& e : entries) EXPECT_EQ(e.at("available"), e.at("dir") == (t / "jobs/ok").string());
}

TEST_F(Library, AMissingJobsFolderGivesAnEmptyHistory) {
  // The missing folder gives an empty array, not an error.
  fs::remove_all(t / "jobs");
  EXPECT_EQ(history(), util::OrderedJson::array());
}

TEST_F(Library, ReadingTheHistoryRemovesTheFoldersOfInterruptedRunsInEveryRoot) {
  const auto job = write_job(t, "jobs/ok", kFour);
  // One interrupted run in each root, both of which must be searched.
  for (const std::string rel : {"jobs/Killed-1", "saved/Killed-2"}) {
    // Locked and dropped unreleased, as by a run killed with the application.
    testutil::killed_run(t / rel);
    testutil::make_runs_file(t / rel, "Killed-original.mp3", "copy of the song");
  }
  // Reached first through a link from the other root, which is never removed.
  fs::create_symlink(t / "saved/Killed-2", t / "jobs/Killed-link");
  // The saved folder is named so both interrupted runs are in a searched root.
  const auto entries = history({(t / "saved").string()});
  EXPECT_EQ(dirs(entries), std::vector<std::string>{job.string()});
  EXPECT_FALSE(fs::exists(t / "jobs/Killed-1"));
  EXPECT_FALSE(fs::exists(t / "saved/Killed-2"));
  // Only the link stays; its target is gone, so it now dangles.
  EXPECT_TRUE(fs::is_symlink(t / "jobs/Killed-link"));
  EXPECT_TRUE(fs::exists(job / "manifest.json"));
}

TEST_F(Library, ReadingTheHistoryListsAKilledFinishedJobAndFinishesItsTidying) {
  // Killed between its manifest and its tidying: the marker unreleased, the
  // worker's scratch folder still there.
  const fs::path job = t.mkdir("saved/Finished-1");
  // killed_run returns the name of the worker's scratch folder inside the job.
  const std::string scratch = testutil::killed_run(job);
  write_job(t, "saved/Finished-1", kFour);
  testutil::list_as_made(job, job / "manifest.json");
  t.write("saved/Finished-1/" + scratch + "/input.wav", "decoded");
  // The job's own files, byte for byte.
  std::map<std::string, std::string> files;
  // Records every regular file of the job except those inside the scratch folder and the marker
  // files, going by the two prefixes in the condition.
  for (const auto& e : fs::recursive_directory_iterator(job))
    if (e.is_regular_file() && e.path().string().find("trako-kovi-") == std::string::npos &&
        !e.path().filename().string().starts_with(".trako-job-"))
      files[e.path().string()] = testutil::slurp(e.path());

  const auto entries = history({(t / "saved").string()});
  EXPECT_EQ(dirs(entries), std::vector<std::string>{job.string()});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(job)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // After the listing only the original copy, the manifest and the stems folder are left: the
  // scratch folder and the marker are gone.
  EXPECT_EQ(names, (std::vector<std::string>{"Finished-1-original.wav", "manifest.json", "stems"}));
  // Six files: the original copy, the manifest and the four stems.
  ASSERT_EQ(files.size(), 6u);
  for (const auto& [path, bytes] : files) EXPECT_EQ(testutil::slurp(path), bytes) << path;
}

// --- measuring and deleting ---------------------------------------------------------

TEST_F(Library, MeasuresFilesBelowTheFolderAndCountsLinksAsNothing) {
  // This manifest has an input, so unlike an input-less one it passes the strict check and can be
  // measured.
  t.mkdir("jobs/a");
  t.write("jobs/a/manifest.json", R"({"input":"/m/a.mp3","stems":{}})");  // 31 bytes
  t.write("jobs/a/stems/vocals.wav", std::string(1000, 'v'));
  t.write("jobs/a/stems/deep/er/x.bin", std::string(7, 'x'));
  t.write("big.bin", std::string(1 << 20, 'b'));
  // A link to a 1 MiB file: following it would add 1,048,576 bytes to the total.
  fs::create_symlink(t / "big.bin", t / "jobs/a/stems/big-link.bin");
  // A link back to the tree's root: following it would re-enter jobs/a again and again.
  fs::create_symlink(t.root(), t / "jobs/a/loop");
  auto size = run("job_disk_usage", {{"dir", (t / "jobs/a").string()}, {"extraDirs", util::OrderedJson::array()}});
  ASSERT_TRUE(size.ok()) << size.error().message;
  // 31 + 1,000 + 7: the links and the folders themselves add nothing.
  EXPECT_EQ(*size, 1038u);
}

// A link to a file, a link to a folder, a dangling link and a nested folder inside the job.
TEST_F(Library, DeletingRemovesLinksInsideButNeverWhatTheyPointAt) {
  const auto job = write_job(t, "jobs/a", kFour);
  t.write("keep/file.wav", "keep");
  t.write("keep/folder/inner.wav", "keep");
  fs::create_symlink(t / "keep/file.wav", job / "stems/linked-file.wav");
  fs::create_symlink(t / "keep/folder", job / "stems/linked-folder");
  fs::create_symlink(t / "keep/missing", job / "dangling");
  t.write("jobs/a/nested/deeper/x.wav", "x");
  // A neighbouring job in the same root, which must survive the delete.
  const auto neighbour = write_job(t, "jobs/b", kFour);
  auto r = run("delete_job", {{"dir", job.string()}, {"extraDirs", util::OrderedJson::array()}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // symlink_status, so a dangling link left at the job's path would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(job)));
  EXPECT_EQ(testutil::slurp(t / "keep/file.wav"), "keep");
  EXPECT_EQ(testutil::slurp(t / "keep/folder/inner.wav"), "keep");
  EXPECT_TRUE(fs::exists(neighbour / "manifest.json"));
}

// saved/a is outside the jobs folder, so the delete is accepted only when its root is given in
// extraDirs.
TEST_F(Library, AJobInAnExtraFolderIsDeletedOnlyWhenThatFolderIsNamed) {
  const auto job = write_job(t, "saved/a", kFour);
  const util::OrderedJson without = {{"dir", job.string()}, {"extraDirs", util::OrderedJson::array()}};
  EXPECT_EQ(run("delete_job", without).error().message, kNotAJobText);
  EXPECT_TRUE(fs::exists(job));
  auto r = run("delete_job", {{"dir", job.string()}, {"extraDirs", {(t / "saved").string()}}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(fs::exists(job));
}

TEST_F(Library, AnExtraFolderWithANulNamesNoFolder) {
  const auto job = write_job(t, "saved/a", kFour);
  // 11 bytes: a NUL then "/elsewhere". A reading cut at the NUL would name the saved folder itself
  // and reach the job.
  const std::string cut = (t / "saved").string() + std::string("\0/elsewhere", 11);
  EXPECT_EQ(dirs(history({cut})), std::vector<std::string>{});
  EXPECT_EQ(run("delete_job", {{"dir", job.string()}, {"extraDirs", {cut}}}).error().message, kNotAJobText);
  EXPECT_TRUE(fs::exists(job / "manifest.json"));
}

// The folders where the application finished jobs are searched with the
// page's own: a job an assistant saved where the page never looked is
// listed, measured and deleted.
TEST_F(Library, FoldersWhereTheAppFinishedJobsAreSearchedToo) {
  // A saved-roots store kept under the tree's data folder, registered so the commands consult it.
  auto saved = std::make_shared<SavedJobRoots>(t.mkdir("data"));
  state.manage(saved);
  const auto job = write_job(t, "home/Stems/a-1", kFour);
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(run("delete_job", {{"dir", job.string()}, {"extraDirs", util::OrderedJson::array()}}).error().message,
            kNotAJobText);

  // Notes the folder above the job, home/Stems. A job inside the jobs folder notes nothing, as the
  // next line shows.
  saved->remember_job(job, app->jobs_dir);
  saved->remember_job(app->jobs_dir / "b-2", app->jobs_dir);  // always searched: not noted
  EXPECT_EQ(saved->list(), std::vector<std::string>{(t / "home/Stems").string()});
  EXPECT_EQ(dirs(history()), std::vector<std::string>{job.string()});
  // Given both as a saved root and as an extra folder, the job still appears once.
  EXPECT_EQ(dirs(history({(t / "home/Stems").string()})), std::vector<std::string>{job.string()}) << "listed once";
  auto size = run("job_disk_usage", {{"dir", job.string()}, {"extraDirs", util::OrderedJson::array()}});
  ASSERT_TRUE(size.ok()) << size.error().message;
  EXPECT_GT(size->get<std::uint64_t>(), 0u);

  auto r = run("delete_job", {{"dir", job.string()}, {"extraDirs", util::OrderedJson::array()}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(fs::exists(job));
}

// Every folder that holds a finished job stays searched, however many an
// assistant chose; a folder leaves the list once a listing finds no
// finished job in it, not while it cannot be read (a drive unplugged), nor
// while a job of its still runs.
TEST_F(Library, ASavedFolderStaysWhileItHoldsAFinishedJob) {
  // Sixty folders, each with one job, noted in order 0 to 59.
  auto saved = std::make_shared<SavedJobRoots>(t.mkdir("data"));
  state.manage(saved);
  std::vector<fs::path> jobs;
  for (int i = 0; i < 60; ++i) {
    jobs.push_back(write_job(t, fmt::format("home/set-{}/a-{}", i, i), kFour, util::Json::object(), 1'700'000'000 + i));
    saved->remember_job(jobs.back(), app->jobs_dir);
  }
  // Across a restart, each folder once, newest first.
  auto roots = SavedJobRoots(t / "data").list();
  ASSERT_EQ(roots.size(), 60u);
  EXPECT_EQ(roots.front(), (t / "home/set-59").string());
  EXPECT_EQ(roots.back(), (t / "home/set-0").string());
  EXPECT_EQ(dirs(history()).size(), 60u) << "the oldest folders' jobs are listed too";

  // set-0: its job deleted; set-1: its job's manifest gone; set-2: not
  // there (a drive unplugged); set-3: a job of its still runs.
  ASSERT_TRUE(run("delete_job", {{"dir", jobs[0].string()}, {"extraDirs", util::OrderedJson::array()}}).ok());
  fs::remove(jobs[1] / "manifest.json");
  fs::rename(t / "home/set-2", t / "unplugged");
  fs::remove_all(jobs[3]);
  // A job registered in the app's own queue, then marked running with an output folder under
  // set-3. That folder does not exist, yet it keeps set-3 on the list.
  lib::register_job(*app->job_queue, "sep-running", std::nullopt, std::nullopt);
  // with() gives access to the queue; back() is the job just registered.
  app->job_queue->with([&](JobQueue& q) {
    q.back().status = JobStatus::running;
    q.back().output_dir = (t / "home/set-3/Song-1").string();
  });
  // 60 - 4: the jobs of set-0 to set-3 are gone from the listing.
  EXPECT_EQ(dirs(history()).size(), 56u);
  roots = SavedJobRoots(t / "data").list();
  // 60 - 2: set-0 and set-1 had no finished job and were dropped. Set-2 could not be read and
  // set-3 has a running job, so both stay.
  EXPECT_EQ(roots.size(), 58u);
  for (const std::string gone : {"home/set-0", "home/set-1"})
    EXPECT_EQ(std::count(roots.begin(), roots.end(), (t / gone).string()), 0) << gone;
  for (const std::string kept : {"home/set-2", "home/set-3", "home/set-4"})
    EXPECT_EQ(std::count(roots.begin(), roots.end(), (t / kept).string()), 1) << kept;

  // The drive is back: its job is listed again.
  fs::rename(t / "unplugged", t / "home/set-2");
  // With set-2 back, its job is listed again: 56 + 1.
  EXPECT_EQ(dirs(history()).size(), 57u);
}

// A folder noted while a listing runs was not in that listing: it stays.
TEST_F(Library, AFolderNotedDuringAListingStays) {
  SavedJobRoots saved(t.mkdir("data"));
  // The snapshot's generation marks what the list held when this listing began.
  const auto before = saved.listing();
  saved.remember_job(t.mkdir("home/New/a-1"), app->jobs_dir);
  // home/New was noted after that generation, so forgetting it as empty under the old generation
  // must keep it.
  saved.forget_empty({t / "home/New"}, before.generation);
  EXPECT_EQ(saved.list(), std::vector<std::string>{(t / "home/New").string()});
  // With the current generation the same call drops it: a-1 holds no manifest, so the folder has
  // no finished job.
  saved.forget_empty({t / "home/New"}, saved.listing().generation);
  EXPECT_TRUE(saved.list().empty());
}

// The bound, far beyond years of use, keeps the file and the listing's work
// bounded: beyond it the oldest folder falls off.
TEST_F(Library, TheSavedFoldersAreBounded) {
  util::OrderedJson many = util::OrderedJson::array();
  for (std::size_t i = 0; i < kMaxSavedRoots; ++i) many.push_back((t / fmt::format("home/set-{}", i)).string());
  // A file already at the bound, set-0 first.
  t.write("data/job-roots.json", many.dump());
  SavedJobRoots saved(t / "data");
  // Noting one more puts home/Stems first, keeps set-0 second and drops the last entry,
  // set-(kMaxSavedRoots - 1).
  saved.remember_job(t / "home/Stems/a-1", app->jobs_dir);
  const auto roots = SavedJobRoots(t / "data").list();
  ASSERT_EQ(roots.size(), kMaxSavedRoots);
  EXPECT_EQ(roots.front(), (t / "home/Stems").string());
  EXPECT_EQ(roots[1], (t / "home/set-0").string());
  EXPECT_EQ(roots.back(), (t / fmt::format("home/set-{}", kMaxSavedRoots - 2)).string());
}

// The file is the app's own, but a damaged or edited one is read only for
// what the app writes: absolute folders; a relative entry would name a
// folder below the working folder.
TEST_F(Library, ASavedFolderThatIsNotAbsoluteCountsAsAbsent) {
  // A relative entry, an empty string, a number and one absolute folder. Only the absolute folder
  // is kept.
  t.write("data/job-roots.json", fmt::format(R"(["home/Stems", "", 7, "{}"])", (t / "home/Sets").string()));
  EXPECT_EQ(SavedJobRoots(t / "data").list(), std::vector<std::string>{(t / "home/Sets").string()});
}

// A jobs folder in a data home that another user owns is refused: the
// History neither lists nor deletes what stands in it.
TEST_F(Library, ARefusedJobsFolderIsNoRootOfTheHistory) {
  const auto job = write_job(t, "jobs/a", kFour);
  ASSERT_EQ(dirs(history()), std::vector<std::string>{job.string()});
  // Any problem text set on the jobs folder removes it from the roots, though the job's files are
  // still on disk.
  app->jobs_dir_problem = "No se puede usar la carpeta: no es solo tuya.";
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(run("delete_job", {{"dir", job.string()}, {"extraDirs", util::OrderedJson::array()}}).error().message,
            kNotAJobText);
  EXPECT_TRUE(fs::exists(job / "manifest.json"));
}

// A folder inside the job that the user may not empty is found before
// anything goes: the whole job stays, and the refusal names that folder.
TEST_F(Library, AFolderTheUserMayNotEmptyKeepsTheWholeJobAndIsNamed) {
  // The permission checks below cannot fail for root.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root: run as an ordinary user";
  const auto job = write_job(t, "jobs/a", kFour);
  const auto before = tree_listing(job);
  ::chmod((job / "stems").c_str(), 0555);
  auto r = run("delete_job", {{"dir", job.string()}, {"extraDirs", util::OrderedJson::array()}});
  ::chmod((job / "stems").c_str(), 0755);
  ASSERT_FALSE(r.ok());
  // fmt::runtime because kDeleteNotAllowed is not a compile-time format string. The named folder
  // is the canonical path of stems.
  EXPECT_EQ(r.error().message, fmt::format(fmt::runtime(kDeleteNotAllowed), (fs::canonical(job) / "stems").string()));
  // Nothing was removed before the refusal: the check covers the whole tree first.
  EXPECT_EQ(tree_listing(job), before);
}

TEST_F(Library, AFolderSwappedAfterTheCheckIsNotDeleted) {
  // The check passes on the real folder; the removal then works on what it
  // opens, which must be that same folder.
  const auto job = write_job(t, "jobs/a", kFour);
  // check_job_folder accepts the real folder under the jobs root.
  auto checked = check_job_folder(job.string(), {t / "jobs"});
  ASSERT_TRUE(checked.ok());
  fs::rename(job, t / "moved");
  const auto outside = write_job(t, "outside/a", kFour);
  // The checked path now holds a link to another job outside the root, so the delete must refuse
  // what it actually opens.
  fs::create_symlink(outside, job);
  auto r = delete_job_folder(job.string(), {t / "jobs"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNotAJobText);
  // The outside job's files survive the refused delete.
  EXPECT_TRUE(fs::exists(outside / "stems/vocals.wav"));
}

// --- opening a job ---------------------------------------------------------------------

TEST_F(Library, OpensAFolderAnywhereWithOnlyItsSessionStems) {
  // The folder is outside every root, since open_job, unlike delete, needs none. The manifest
  // names a sing track outside the folder and the profile "Fast", spelt with a capital.
  const auto job = write_job(t, "anywhere/song", {"vocals"},
                             {{"sing_track", (t / "outside.wav").string()}, {"profile", "Fast"}, {"model", "x"}});
  t.write("anywhere/song/stems/click.wav", "RIFFclick");
  // Written after write_job, so the sing track's file does exist when the job is opened.
  t.write("outside.wav");
  auto manifest = *read_manifest(job);
  // Adds a click stem to the manifest and removes the input, so both are tested below.
  manifest["stems"]["click"] = (job / "stems/click.wav").string();
  manifest.erase("input");
  t.write("anywhere/song/manifest.json", manifest.dump());
  // Padded with a space and a tab, which the reply's dir shows trimmed.
  auto opened = run("open_job", {{"dir", " " + job.string() + "\t"}});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // In the reply: input is empty, profile is null for "Fast", and model is left out. The click
  // stem is missing even though the manifest names it, and singTrack is null.
  EXPECT_EQ(opened->dump(), util::OrderedJson({{"dir", job.string()},
                                               {"input", ""},
                                               {"profile", nullptr},
                                               {"format", "wav"},
                                               {"stems", {{"vocals", (job / "stems/vocals.wav").string()}}},
                                               {"analysis", {{"bpm", 120.0}, {"key", "A minor"}}},
                                               {"singTrack", nullptr}})
                                .dump());
  EXPECT_TRUE(scope->allows(job / "stems/vocals.wav"));
  EXPECT_FALSE(scope->allows(job / "stems/click.wav")) << "only session stems are opened";
  EXPECT_FALSE(scope->allows(job / "stems")) << "no folder is opened";
}

// A scope that accepts folders but refuses every file, with its own error text.
TEST_F(Library, ARefusingScopeFailsTheOpenWithItsText) {
  class Refusing final : public AssetScope {
   public:
    util::Result<void> allow_directory(const fs::path&) override { return {}; }
    util::Result<void> allow_file(const fs::path&) override { return util::Error{util::ErrorCode::io, "lleno"}; }
    bool allows(const fs::path&) const override { return false; }
  };
  // A state holding only the refusing scope. The open fails at the scope, and its message is
  // appended to the fixed prefix.
  ManagedState refusing;
  refusing.manage<AssetScope>(std::make_shared<Refusing>());
  const auto job = write_job(t, "jobs/a", kFour);
  auto r = run_command(refusing, "open_job", {{"dir", job.string()}});
  // r is empty only if the command is unknown; here it must exist and fail.
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error().message, "No se pudo habilitar la carpeta de audio: lleno");
}

// --- bad arguments -----------------------------------------------------------------------

struct BadCase {
  const char* name;
  const char* command;
  // JSON with "{root}" for the tree; a string "{bad}" becomes one that is
  // not UTF-8, and "{many}" 10,000 folders that hold no job.
  const char* args;
  // May also contain "{root}", expanded the same way.
  const char* error;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// {root} is replaced in the text before parsing. The bad bytes are put in only after parsing,
// because the raw bytes could not pass through the JSON text.
util::OrderedJson expand_args(const TempTree& t, const char* text) {
  util::OrderedJson args = *util::read_json(t.expand(text));
  // Only top-level values get {many} or {bad}; a string inside an array gets just the {root}
  // expansion.
  for (auto& [key, value] : args.items()) {
    if (value == "{many}") {
      value = util::OrderedJson::array();
      // 10,000 folders under the tree that are never created.
      for (int i = 0; i < 10'000; ++i) value.push_back((t / ("extra-" + std::to_string(i))).string());
    } else if (value.is_string()) {
      std::string s = value;
      // 5 is the length of "{bad}", replaced by the bytes 0xFF 0xFE, which are not valid UTF-8.
      if (auto at = s.find("{bad}"); at != std::string::npos) value = s.replace(at, 5, "\xff\xfe");
    }
  }
  return args;
}

class BadArguments : public Library, public testing::WithParamInterface<BadCase> {};

TEST_P(BadArguments, GiveTheSpanishErrorAndTouchNothing) {
  write_job(t, "jobs/a", kFour);
  t.write("music/song.wav", "RIFF");
  // Working from inside the jobs folder, a relative "a" would find the real job jobs/a if the
  // commands resolved it against the working folder. The refusals show they do not.
  fs::current_path(t / "jobs");
  const auto before = tree_listing(t.root());
  auto r = run(GetParam().command, expand_args(t, GetParam().args));
  // Reset before the assertions, so an early ASSERT return cannot leave the process inside a tree
  // that is about to be removed.
  fs::current_path("/");
  ASSERT_FALSE(r.ok()) << r->dump();
  EXPECT_EQ(r.error().message, t.expand(GetParam().error));
  // Whatever the refusal, the tree is unchanged.
  EXPECT_EQ(tree_listing(t.root()), before);
}

// The messages are compared exactly. Notes on the cases: limit 0 is refused, since only a positive
// limit is taken. "after" needs both createdAt and dir. A job path with "..", a file, the jobs
// folder itself, a folder outside the given roots and a name that is not UTF-8 all get the folder
// refusals. A NUL inside a path is rejected while the arguments are read, before any folder check.
INSTANTIATE_TEST_SUITE_P(
    Commands, BadArguments,
    testing::Values(
        BadCase{"list_jobs_missing", "list_jobs", "{}",
                "invalid args `extraDirs` for command `list_jobs`: command list_jobs missing required key extraDirs"},
        BadCase{"list_jobs_text", "list_jobs", R"({"extraDirs":"/x"})",
                "invalid args `extraDirs` for command `list_jobs`: invalid type: string \"/x\", expected a sequence"},
        BadCase{"list_jobs_limit_0", "list_jobs", R"({"extraDirs":[],"limit":0})",
                "invalid args `limit` for command `list_jobs`: invalid type: integer `0`, expected a positive integer"},
        BadCase{"list_jobs_limit_text", "list_jobs", R"({"extraDirs":[],"limit":"50"})",
                "invalid args `limit` for command `list_jobs`: invalid type: string \"50\", expected a positive "
                "integer"},
        BadCase{"list_jobs_after_without_dir", "list_jobs", R"({"extraDirs":[],"after":{"createdAt":1}})",
                "invalid args `after` for command `list_jobs`: invalid type: map, expected an object with createdAt "
                "and dir"},
        BadCase{"list_jobs_hidden_numbers", "list_jobs", R"({"extraDirs":[],"hidden":[1]})",
                "invalid args `hidden` for command `list_jobs`: invalid type: integer `1`, expected a string"},
        BadCase{"usage_missing_dir", "job_disk_usage", R"({"extraDirs":[]})",
                "invalid args `dir` for command `job_disk_usage`: command job_disk_usage missing required key dir"},
        BadCase{"usage_missing_extra", "job_disk_usage", R"({"dir":"{root}/jobs/a"})",
                "invalid args `extraDirs` for command `job_disk_usage`: command job_disk_usage missing required key "
                "extraDirs"},
        BadCase{"usage_relative", "job_disk_usage", R"({"dir":"a","extraDirs":[]})", kNotAJobText.c_str()},
        BadCase{"usage_dotdot", "job_disk_usage", R"({"dir":"{root}/jobs/x/../a","extraDirs":[]})",
                kNotAJobText.c_str()},
        BadCase{"usage_file", "job_disk_usage", R"({"dir":"{root}/jobs/a/manifest.json","extraDirs":[]})",
                kNotAJobText.c_str()},
        BadCase{"usage_many_extra_dirs", "job_disk_usage", R"({"dir":"{root}/music","extraDirs":"{many}"})",
                kNotAJobText.c_str()},
        BadCase{"delete_number", "delete_job", R"({"dir":7,"extraDirs":[]})",
                "invalid args `dir` for command `delete_job`: invalid type: integer `7`, expected a string"},
        BadCase{"delete_extra_of_numbers", "delete_job", R"({"dir":"{root}/jobs/a","extraDirs":[1]})",
                "invalid args `extraDirs` for command `delete_job`: invalid type: integer `1`, expected a string"},
        BadCase{"delete_relative", "delete_job", R"({"dir":"a","extraDirs":[]})", kNotAJobText.c_str()},
        BadCase{"delete_dotdot", "delete_job", R"({"dir":"{root}/jobs/a/../a","extraDirs":[]})", kNotAJobText.c_str()},
        BadCase{"delete_root", "delete_job", R"({"dir":"{root}/jobs","extraDirs":["{root}"]})", kNotAJobText.c_str()},
        BadCase{"delete_file", "delete_job", R"({"dir":"{root}/music/song.wav","extraDirs":["{root}/music"]})",
                kNotAJobText.c_str()},
        BadCase{"delete_many_extra_dirs", "delete_job", R"({"dir":"{root}/music","extraDirs":"{many}"})",
                kNotAJobText.c_str()},
        BadCase{"delete_invalid_utf8", "delete_job", R"({"dir":"{root}/jobs/{bad}","extraDirs":[]})",
                kNotAJobText.c_str()},
        BadCase{"open_missing", "open_job", "{}",
                "invalid args `dir` for command `open_job`: command open_job missing required key dir"},
        BadCase{"open_relative", "open_job", R"({"dir":"a"})", kNoSessionText.c_str()},
        BadCase{"open_dotdot", "open_job", R"({"dir":"{root}/jobs/x/../a"})", kNoSessionText.c_str()},
        BadCase{"open_file", "open_job", R"({"dir":"{root}/jobs/a/manifest.json"})", kNoSessionText.c_str()},
        BadCase{"open_invalid_utf8", "open_job", R"({"dir":"{root}/jobs/{bad}"})", kNoSessionText.c_str()},
        BadCase{"media_missing", "list_media", "{}",
                "invalid args `dir` for command `list_media`: command list_media missing required key dir"},
        BadCase{"media_relative", "list_media", R"({"dir":"a"})", "No es una carpeta."},
        BadCase{"media_dotdot_through_nothing", "list_media", R"({"dir":"{root}/missing/../music"})",
                "No es una carpeta."},
        BadCase{"media_file", "list_media", R"({"dir":"{root}/music/song.wav"})", "No es una carpeta."},
        BadCase{"media_invalid_utf8", "list_media", R"({"dir":"{root}/{bad}"})", "No es una carpeta."},
        BadCase{"waveform_missing_path", "load_waveform", "{}",
                "invalid args `path` for command `load_waveform`: command load_waveform missing required key path"},
        BadCase{"waveform_slot_number", "load_waveform", R"({"path":"{root}/music/song.wav","slot":3})",
                "invalid args `slot` for command `load_waveform`: invalid type: integer `3`, expected a string"},
        BadCase{"release_missing", "release_waveforms", "{}",
                "invalid args `slots` for command `release_waveforms`: command release_waveforms missing required key "
                "slots"},
        BadCase{"release_one_slot", "release_waveforms", R"({"slots":"stems:vocals"})",
                "invalid args `slots` for command `release_waveforms`: invalid type: string \"stems:vocals\", expected "
                "a sequence"},
        // A NUL would cut the path short where the system reads it: "a\0/x"
        // would name the job "a".
        BadCase{"delete_nul", "delete_job", R"({"dir":"{root}/jobs/a\u0000/x","extraDirs":[]})",
                "invalid args `dir` for command `delete_job`: invalid value: a path with a NUL character"},
        BadCase{"usage_nul", "job_disk_usage", R"({"dir":"{root}/jobs/a\u0000/x","extraDirs":[]})",
                "invalid args `dir` for command `job_disk_usage`: invalid value: a path with a NUL character"},
        BadCase{"open_nul", "open_job", R"({"dir":"{root}/jobs/a\u0000/x"})",
                "invalid args `dir` for command `open_job`: invalid value: a path with a NUL character"},
        BadCase{"media_nul", "list_media", R"({"dir":"{root}/music\u0000/x"})",
                "invalid args `dir` for command `list_media`: invalid value: a path with a NUL character"},
        BadCase{"waveform_nul", "load_waveform", R"({"path":"{root}/music/song.wav\u0000.mp3"})",
                "invalid args `path` for command `load_waveform`: invalid value: a path with a NUL character"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- media ------------------------------------------------------------------------------

TEST_F(Library, ListsTheMediaFilesDirectlyInAFolderSorted) {
  // Media are files directly in the folder, with a media extension in any case, video included. A
  // dotfile, a text file, a name ending in a dot, a name with no extension, a file in a subfolder
  // and a name that is not UTF-8 are all left out.
  for (const char* name : {"b.mp3", "B.mp3", "a.FLAC", "clip.m4v", ".hidden.wav", "notes.txt", "ends-with-dot.",
                           "no-extension", "sub/inner.mp3", "ñu.wav",
                           // Latin-1: no path the page could send back names it.
                           "Canci\xf3n latin1.mp3"})
    t.write(std::string("music/") + name);
  // A folder named like a media file is not listed.
  t.mkdir("music/folder.mp3");
  t.write("elsewhere/linked.wav");
  // A link to a file is listed under its own name; the dangling link on the next line is not.
  fs::create_symlink(t / "elsewhere/linked.wav", t / "music/link.wav");
  fs::create_symlink(t / "missing.wav", t / "music/dangling.wav");
  // Padded with spaces, which are trimmed.
  auto r = run("list_media", {{"dir", "  " + (t / "music").string() + " "}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // b.mp3 and B.mp3 share the lower-case name; "B" sorts before "b" in bytes.
  const auto m = [&](const char* name) { return (t / "music" / name).string(); };
  // Sorted by lower-case name, then by bytes. "ñu.wav" starts with bytes above ASCII, so it comes
  // last.
  EXPECT_EQ(*r, util::OrderedJson({m("a.FLAC"), m("B.mp3"), m("b.mp3"), m("clip.m4v"), m("link.wav"), m("ñu.wav")}));
}

TEST_F(Library, AFolderOfFoldersHasNoMedia) {
  // Only folders, one of them named like a media file, so the reply is an empty array, not an
  // error.
  t.mkdir("only-folders/a.wav");
  t.mkdir("only-folders/b");
  auto r = run("list_media", {{"dir", (t / "only-folders").string()}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, util::OrderedJson::array());
}

TEST_F(Library, AnUnreadableFolderSaysWhy) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  t.mkdir("locked");
  ::chmod((t / "locked").c_str(), 0311);
  auto r = run("list_media", {{"dir", (t / "locked").string()}});
  ::chmod((t / "locked").c_str(), 0755);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No se pudo leer la carpeta: Permission denied");
}

// --- the error drain -----------------------------------------------------------------------

TEST(PipeDrain, KeepsTheLast16384BytesOfAChattyChild) {
  // 20,000 bytes: "é" (2 bytes) then 19,998 "x"; the cut at 20,000 - 16,384
  // = 3,616 falls on an "x", so add one more "é" straddling the cut.
  std::string text = std::string(3615, 'a') + "\xC3\xA9" + std::string(20'000 - 3617, 'x');
  // 3,615 + 2 + 16,383 = 20,000.
  ASSERT_EQ(text.size(), 20'000u);
  util::SpawnOptions options;
  options.err = util::Stdio::pipe;
  // The text goes in as $0 and is printed with '%s', so the shell never reads it as a format
  // string.
  const std::vector<std::string> argv = {"/bin/sh", "-c", "printf '%s' \"$0\" >&2", text};
  auto child = util::Child::spawn(argv, options);
  ASSERT_TRUE(child.ok());
  // The cut falls at 3,616, the second byte of "é". That lone continuation byte becomes U+FFFD,
  // followed by the remaining 16,383 bytes, all "x".
  const std::string kept = lib::read_fd_to_string(std::move(child->stderr_pipe()));
  // Reading the pipe to its end first lets the child finish its write before it is waited on.
  ASSERT_TRUE(child->wait().ok());
  // The kept bytes start with the second byte of "é": one U+FFFD, then x's.
  EXPECT_EQ(kept, "\xEF\xBF\xBD" + std::string(16'383, 'x'));
}

// --- the tool check, through the test-only runner ------------------------------------------

util::Result<util::CapturedOutput> invoke(const std::string& exe, const std::string& command,
                                          std::vector<std::string> env, const std::string& args = "{}") {
  // The child gets only the given variables plus a fixed PATH, which makes its environment the
  // same everywhere. env is taken by value, so the caller's list is left as it was.
  util::SpawnOptions options;
  env.push_back("PATH=/usr/bin:/bin");
  options.env = std::move(env);
  const std::vector<std::string> argv = {exe, command, args};
  // The runner gets its command and JSON arguments as two arguments, with a 180 s limit.
  return util::run_captured(argv, options, 180s);
}

TEST(LibraryCommandRunner, ListsAndOpensTheJobsOfTheEngineDataHome) {
  TempTree t;
  const auto job = write_job(t, "home/jobs/song-1", {"vocals", "drums"});
  // Both home variables point into the tree, so the runner's jobs folder is home/jobs.
  const std::vector<std::string> env = {"HOME=" + t.root().string(), "TRAKO_ENGINE_HOME=" + (t / "home").string()};
  auto listed = invoke(TRAKO_INVOKE_EXE, "list_jobs", env, R"({"extraDirs":[]})");
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->status.code, 0) << listed->out << listed->err;
  // A successful command prints one JSON line, with its result under "reply".
  const auto reply = util::read_json(listed->out)->at("reply");
  ASSERT_EQ(reply.size(), 1u) << listed->out;
  EXPECT_EQ(reply[0].at("dir"), job.string());

  const util::OrderedJson args = {{"dir", job.string()}};
  auto opened = invoke(TRAKO_INVOKE_EXE, "open_job", env, args.dump());
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->status.code, 0) << opened->out << opened->err;
  EXPECT_EQ(util::read_json(opened->out)->at("reply").at("stems").size(), 2u);

  // A refusal exits with 1 and prints one JSON line holding just the error text.
  auto refused = invoke(TRAKO_INVOKE_EXE, "delete_job", env, R"({"dir":"relative","extraDirs":[]})");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status.code, 1);
  EXPECT_EQ(refused->out, "{\"error\":\"Esta carpeta no es un trabajo del historial.\"}\n");
}

TEST(DetectToolsCommand, AnswersTheDevelopmentEnginesRealPreflight) {
  // Skipped when the development engine's worker is absent.
  SKIP_WITHOUT_THE_WORKER();
  TempTree t;
  auto ran = invoke(TRAKO_INVOKE_EXE, "detect_tools", {"HOME=" + t.root().string()});
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  ASSERT_EQ(ran->status.code, 0) << ran->out << ran->err;
  const auto line = util::read_json(ran->out);
  ASSERT_TRUE(line.ok()) << ran->out;
  const auto& reply = line->at("reply");
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  // The member names are compared in order, so the reply's layout is fixed.
  EXPECT_EQ(keys, (std::vector<std::string>{"ffmpeg", "python", "worker", "cuda", "directml", "device", "deviceLabel",
                                            "gpuName", "torch", "backends", "audioSeparator", "roformerModel",
                                            "karaokeModel", "drumsepModel", "message"}));
  EXPECT_EQ(reply.at("ffmpeg"), true);
  EXPECT_EQ(reply.at("python"), true);
  EXPECT_EQ(reply.at("worker"), true);
  EXPECT_EQ(reply.at("device"), "cpu");
  EXPECT_TRUE(reply.at("torch").is_string());
  EXPECT_EQ(reply.at("message"), "Listo · Procesamiento local en CPU. No necesitas configurar nada.");
}

TEST(DetectToolsCommand, WithoutTheLauncherSaysComponentsAreMissingAndStartsNothing) {
  TempTree t;
  // The runner alone, with no engine beside it; the engine folder holds an
  // interpreter that would leave a mark if it ran, but no launcher.
  fs::copy_file(TRAKO_INVOKE_EXE, t / "trako-invoke");
  ::chmod((t / "trako-invoke").c_str(), 0755);
  // A fake interpreter that would leave a ".ran" file beside itself if it were ever run.
  const auto python = t.write("engine/worker/.venv/bin/python", "#!/bin/sh\ntouch \"$0.ran\"\n");
  ::chmod(python.c_str(), 0755);
  // The engine home variable points at the tree's engine folder, which holds the interpreter but
  // no launcher.
  auto ran = invoke((t / "trako-invoke").string(), "detect_tools",
                    {"HOME=" + t.root().string(), "TRAKO_KOVI_HOME=" + (t / "engine").string()});
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  ASSERT_EQ(ran->status.code, 0) << ran->out << ran->err;
  const auto reply = util::read_json(ran->out)->at("reply");
  // The interpreter is found, but with no launcher the worker is reported missing and the device
  // unknown.
  EXPECT_EQ(reply.at("python"), true);
  EXPECT_EQ(reply.at("worker"), false);
  EXPECT_EQ(reply.at("device"), "unknown");
  EXPECT_EQ(reply.at("message"),
            "Faltan componentes de la aplicación. Vuelve a ejecutar el instalador completo para repararla.");
  EXPECT_TRUE(reply.at("backends").is_null());
  // The fake interpreter never ran: the check started nothing.
  EXPECT_FALSE(fs::exists(t / "engine/worker/.venv/bin/python.ran"));
}

}  // namespace
}  // namespace lib
