// SPDX-License-Identifier: MIT
// The job folder's record and the sweep of interrupted runs' folders: what
// a killed run listed as made goes, and its folder with it unless the user
// put something else there, under whatever name; a killed finished job
// loses its scratch folder and its marker, and keeps its files; a running
// job, an orphaned worker's job, a finished job's folder, the user's own
// folders (one named like a scratch folder included), copies and links stay
// as they are. An earlier version's marker proves no file the run's: only
// the scratch folder it names by inode, and the marker, go.
#include "engine/job_lock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "history/job_library.h"
#include "flaky_folder.h"
#include "job_runs.h"
#include "private_mounts.h"
#include "soon.h"
#include "temp_tree.h"
#include "unmixer/job_folder.h"
#include "usb_stick.h"
#include "util/child_process.h"
#include "util/text.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::killed_earlier_run;
using testutil::killed_run;
using testutil::make_runs_file;
using testutil::make_runs_folder;
using testutil::marker_of;
using testutil::TempTree;

// A folder of the user's named like the worker's scratch folder.
constexpr const char* kUsersScratchLike = "trako-kovi-mixes_01";

// What a run leaves in its folder before the worker writes its manifest,
// each listed as the worker lists it: the copy of the song, the stems folder
// with a stem, and the decoded song in the scratch folder.
void fill_like_a_run(const fs::path& folder, const std::string& scratch) {
  fs::create_directories(folder / scratch / "_roformer_raw");
  make_runs_folder(folder, "stems");
  make_runs_file(folder, "Song-original.mp3", "copy of the song");
  make_runs_file(folder, "stems/drums.mp3", "drums cut short");
  make_runs_file(folder, ".manifest.json.3fa9c2.tmp", "{");
  std::ofstream(folder / scratch / "input.wav") << "decoded";
  std::ofstream(folder / scratch / "_roformer_raw" / "vocals.wav") << "raw";
}

// What the worker has written when its manifest is there.
void finish_like_a_run(const fs::path& folder) {
  for (const char* stem : {"vocals", "bass"}) make_runs_file(folder, "stems/" + std::string(stem) + ".mp3", stem);
  make_runs_file(folder, "manifest.json", R"({"input":"/music/Song.mp3","stems":{}})");
}

// What the user put in a job folder while its run ran: a song (its only
// copy), files under names a run uses (a stem this run does not make, the
// sing-along copy, another song's copy), folders named like a scratch
// folder (one holding a file the worker's scratch folder holds too), and a
// file of a like name.
const std::map<std::string, std::string> kUsersFiles = {
    {"notas.txt", "mine"},
    {"Song-para-cantar.mp3", "my sing-along"},
    {"Otra-original.mp3", "another song's copy"},
    {"stems/piano.mp3", "mine too"},
    {"stems/guitar.flac", "mine as well"},
    {std::string(kUsersScratchLike) + "/mezcla.wav", "my mix"},
    {std::string(kUsersScratchLike) + "/input.wav", "mine as well"},
    {"trako-kovi-abcdefgh/notas.txt", "mine"},
    {"trako-kovi-notes", "mine"}};

void add_users_files(const fs::path& folder) {
  for (const auto& [rel, bytes] : kUsersFiles) {
    fs::create_directories((folder / rel).parent_path());
    std::ofstream(folder / rel) << bytes;
  }
}

// Every entry below the folder (not following links): its relative path
// and, for a file, its bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), folder).string();
    out[rel] = it->is_regular_file() && !it->is_symlink() ? testutil::slurp(it->path()) : std::string("<entry>");
  }
  return out;
}

// A run whose worker still holds the folder's lock, filled like a run.
void running_run(const fs::path& folder, std::optional<JobLock>& held) {
  auto run = testutil::start_run(folder);
  held = std::move(run.lock);
  fill_like_a_run(folder, run.scratch);
}

// A record the run began, on the disk, with `lines` after its first line
// (and nothing made yet), its lock gone with the run.
void start_record_only(const fs::path& folder, const std::string& lines) {
  fs::create_directories(folder);
  std::ofstream(folder / marker_of(folder)) << kRecordHeader << lines;
}

// A run killed with the application, filled like a run.
void killed_filled_run(const fs::path& folder) { fill_like_a_run(folder, killed_run(folder)); }

// What the sweep does to the folder.
enum class Swept {
  removed,   // gone whole
  cleared,   // what the run made and the marker gone, the user's files byte for byte, the folder stays
  tidied,    // the run's scratch folder and the marker gone, every other file byte for byte
  unmarked,  // only the marker gone
  kept,      // untouched
};

struct SweepCase {
  const char* name;
  // Builds the folder under the root (the test's "jobs/Song-1"); `held`
  // keeps a lock alive across the sweep.
  std::function<void(const TempTree&, const fs::path& folder, std::optional<JobLock>& held)> make;
  Swept swept;
  // Entries of the user's besides kUsersFiles, under names the run used.
  std::vector<std::string> also_users = {};
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class LeftoverSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(LeftoverSweep, SettlesOnlyTheFoldersOfRunsNobodyRunsAnyMoreAndRemovesOnlyWhatTheirRunsMade) {
  TempTree t;
  const fs::path root = t.mkdir("jobs");
  const fs::path folder = root / "Song-1";
  std::optional<JobLock> held;
  GetParam().make(t, folder, held);
  const fs::path user_folder = t.write("jobs/Mis cosas/nota.txt", "mine").parent_path();
  // The marker's name is taken before the sweep: it names the folder's inode.
  const std::string marker = fs::is_directory(fs::symlink_status(folder)) ? marker_of(folder) : std::string();
  auto expected = contents(folder);
  const auto& also = GetParam().also_users;
  const auto users = [&](const std::string& rel) {
    return std::any_of(kUsersFiles.begin(), kUsersFiles.end(),
                       [&](const auto& u) { return rel == u.first || u.first.starts_with(rel + "/"); }) ||
           std::find(also.begin(), also.end(), rel) != also.end();
  };
  switch (GetParam().swept) {
    case Swept::removed: expected.clear(); break;
    case Swept::cleared:
      std::erase_if(expected, [&](const auto& e) { return !users(e.first) && e.first != "stems"; });
      break;
    case Swept::tidied:
      ASSERT_TRUE(expected.count(marker)) << "a killed finished job holds its marker";
      std::erase_if(expected, [&](const auto& e) {
        return e.first == marker || (e.first.starts_with("trako-kovi-") && !users(e.first));
      });
      break;
    case Swept::unmarked: expected.erase(marker); break;
    case Swept::kept: break;
  }

  remove_stale_job_folders(root);
  EXPECT_EQ(contents(folder), expected);
  EXPECT_EQ(fs::exists(fs::symlink_status(folder)), GetParam().swept != Swept::removed);
  EXPECT_EQ(testutil::slurp(user_folder / "nota.txt"), "mine");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftoverSweep,
    testing::Values(
        // Ours and stale.
        SweepCase{"a_killed_run", [](const TempTree&, const fs::path& f, auto&) { killed_filled_run(f); },
                  Swept::removed},
        // The run's files go; what the user put there meanwhile stays, under
        // whatever name, and so does the folder.
        SweepCase{"a_killed_run_with_the_users_files",
                  [](const TempTree&, const fs::path& f, auto&) {
                    killed_filled_run(f);
                    add_users_files(f);
                  },
                  Swept::cleared},
        // Renamed by the user after its run was killed: still the folder
        // the record names (its name there is the one it had).
        SweepCase{"a_killed_run_whose_folder_the_user_renamed",
                  [](const TempTree&, const fs::path& f, auto&) {
                    const fs::path was = f.parent_path() / "Song-0";
                    fill_like_a_run(was, testutil::start_run(was, "Song-0").scratch);
                    add_users_files(was);
                    fs::rename(was, f);
                  },
                  Swept::cleared},
        // A file of the run's that the user replaced by one of theirs under
        // the same name: the name stays, with the user's bytes.
        SweepCase{"a_killed_run_whose_stem_the_user_replaced",
                  [](const TempTree& t, const fs::path& f, auto&) {
                    killed_filled_run(f);
                    add_users_files(f);
                    fs::rename(t.write("elsewhere/drums.mp3", "the user's drums"), f / "stems" / "drums.mp3");
                  },
                  Swept::cleared, {"stems/drums.mp3"}},
        // A run of ours still holds it.
        SweepCase{"a_running_job",
                  [](const TempTree&, const fs::path& f, std::optional<JobLock>& held) { running_run(f, held); },
                  Swept::kept},
        // The job ended and its folder is the user's.
        SweepCase{"a_finished_job",
                  [](const TempTree&, const fs::path& f, auto&) {
                    auto run = testutil::start_run(f);
                    std::ofstream(f / "manifest.json") << "{}";
                    run.lock.release();
                  },
                  Swept::kept},
        SweepCase{"a_failed_job",
                  [](const TempTree&, const fs::path& f, auto&) {
                    auto run = testutil::start_run(f);
                    fill_like_a_run(f, run.scratch);
                    run.lock.release();
                  },
                  Swept::kept},
        // Killed after the worker wrote its manifest, before it tidied up: a
        // job the history lists, whose scratch folder and marker go.
        SweepCase{"a_killed_finished_job",
                  [](const TempTree&, const fs::path& f, auto&) {
                    killed_filled_run(f);
                    finish_like_a_run(f);
                    add_users_files(f);
                  },
                  Swept::tidied},
        // The same while its worker still tidies up (it holds the lock).
        SweepCase{"a_finished_job_whose_worker_still_runs",
                  [](const TempTree&, const fs::path& f, std::optional<JobLock>& held) {
                    running_run(f, held);
                    finish_like_a_run(f);
                  },
                  Swept::kept},
        // A manifest.json the run did not write (a link, a file someone put
        // there) makes no finished job of it; it stays, and with it the folder.
        SweepCase{"a_killed_run_with_a_manifest_it_did_not_write",
                  [](const TempTree& t, const fs::path& f, auto&) {
                    killed_filled_run(f);
                    add_users_files(f);
                    fs::create_symlink(t / "nowhere.json", f / "manifest.json");
                  },
                  Swept::cleared, {"manifest.json"}},
        // A power cut: each line of the record reached the disk before the
        // entry it names. Cut between the scratch folder's announcement and
        // its own line, the folder, still empty, is the run's; one the user
        // filled under that name (its stamp gone with what went in) is the
        // user's, and stays, and with it the folder.
        SweepCase{"a_run_cut_as_it_made_its_scratch_folder",
                  [](const TempTree&, const fs::path& f, auto&) {
                    start_record_only(f, announced_line("trako-kovi-q7x2m9ab", std::nullopt));
                    fs::create_directory(f / "trako-kovi-q7x2m9ab");
                  },
                  Swept::removed},
        SweepCase{"a_run_cut_as_it_made_a_folder_the_user_filled",
                  [](const TempTree&, const fs::path& f, auto&) {
                    const std::int64_t stamp = util::maker_stamp(12345);
                    start_record_only(f, announced_line("trako-kovi-q7x2m9ab", std::nullopt) +
                                             announced_line("stems", stamp));
                    fs::create_directory(f / "stems");
                    const util::UniqueFd stems(::open((f / "stems").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    ASSERT_TRUE(util::stamp_made(stems.get(), stamp));
                    std::ofstream(f / "stems" / "piano.mp3") << "mine";
                  },
                  Swept::unmarked, {"stems"}},
        // A run of the last version cut the same way: its announcement
        // names no stamp and proves nothing, so the folder stays; the lines
        // after it are read all the same.
        SweepCase{"a_run_of_the_last_version_cut_as_it_made_its_scratch_folder",
                  [](const TempTree&, const fs::path& f, auto&) {
                    start_record_only(f, "a 7472616b6f2d6b6f76692d713778326d396162\n");  // "trako-kovi-q7x2m9ab"
                    fs::create_directory(f / "trako-kovi-q7x2m9ab");
                    make_runs_file(f, "Song-original.mp3", "copy of the song");
                  },
                  Swept::cleared, {"trako-kovi-q7x2m9ab"}},
        // Its last line torn by the cut (a hole of zeros, then the line's
        // end): the lines before it stand.
        SweepCase{"a_killed_run_whose_last_line_a_power_cut_tore",
                  [](const TempTree&, const fs::path& f, auto&) {
                    killed_filled_run(f);
                    std::ofstream(f / marker_of(f), std::ios::app) << std::string("\0\0\0\0\0 0 0 -\n", 12);
                  },
                  Swept::removed},
        // An empty marker alone: a run stopped before its record's first
        // line reached the disk had made nothing else.
        SweepCase{"an_empty_marker_alone", [](const TempTree&, const fs::path& f, auto&) { killed_earlier_run(f); },
                  Swept::removed},
        // Runs of an earlier version, whose marker names no file: only the
        // marker goes.
        SweepCase{"a_killed_run_of_an_earlier_version",
                  [](const TempTree&, const fs::path& f, auto&) {
                    killed_earlier_run(f);
                    add_users_files(f);
                  },
                  Swept::unmarked},
        // Not ours: the user's folders, copies and links.
        SweepCase{"a_users_folder", [](const TempTree&, const fs::path& f, auto&) { add_users_files(f); },
                  Swept::kept},
        SweepCase{"a_copy_of_a_killed_run",
                  [](const TempTree& t, const fs::path& f, auto&) {
                    killed_filled_run(t / "elsewhere/Song-1");
                    fs::copy(t / "elsewhere/Song-1", f, fs::copy_options::recursive);
                  },
                  Swept::kept},
        SweepCase{"a_link_to_a_killed_run",
                  [](const TempTree& t, const fs::path& f, auto&) {
                    killed_filled_run(t / "elsewhere/Song-1");
                    fs::create_symlink(t / "elsewhere/Song-1", f);
                  },
                  Swept::kept},
        SweepCase{"a_marker_that_is_a_link",
                  [](const TempTree& t, const fs::path& f, auto&) {
                    add_users_files(f);
                    fs::create_symlink(t.write("empty"), f / marker_of(f));
                  },
                  Swept::kept},
        SweepCase{"a_marker_that_says_something_else",
                  [](const TempTree&, const fs::path& f, auto&) {
                    add_users_files(f);
                    std::ofstream(f / marker_of(f)) << "notes";
                  },
                  Swept::kept}));

// The record lists the run's scratch folder by its identity: a folder of
// that name that is not the one the run made (the user's, put in its place)
// stays when the killed finished job is tidied.
TEST(JobLock, TheSweepTakesOnlyTheVeryScratchFolderTheRunMade) {
  TempTree t;
  const fs::path folder = t / "jobs" / "Song-1";
  const std::string scratch = killed_run(folder);
  const fs::path users = t.write("jobs/Song-1/" + std::string(kUsersScratchLike) + "/mezcla.wav", "my mix");
  fs::remove(folder / scratch);
  fs::rename(users.parent_path(), folder / scratch);
  make_runs_folder(folder, "stems");
  finish_like_a_run(folder);

  remove_stale_job_folders(t / "jobs");
  EXPECT_EQ(testutil::slurp(folder / scratch / "mezcla.wav"), "my mix");
  EXPECT_FALSE(fs::exists(folder / marker_of(folder)));
  EXPECT_TRUE(fs::exists(folder / "manifest.json"));
}

// A folder of the user's exchanged, again and again, with one of a killed
// run's folders while the History's listing sweeps it: every file of the
// user's stays, whichever folder the sweep opened.
enum class Swapped { scratch, stems, job };
void PrintTo(Swapped s, std::ostream* os) {
  *os << (s == Swapped::scratch ? "scratch" : s == Swapped::stems ? "stems" : "job");
}

class SwapDuringTheSweep : public testing::TestWithParam<Swapped> {};

TEST_P(SwapDuringTheSweep, RemovesNothingOfTheUsers) {
  constexpr int kRounds = 40;
  constexpr int kUsersFileCount = 50;
  for (int round = 0; round < kRounds; ++round) {
    TempTree t;
    const fs::path root = t.mkdir("jobs");
    const fs::path folder = root / "Song-1";
    const std::string scratch = killed_run(folder);
    fill_like_a_run(folder, scratch);
    const fs::path swapped = GetParam() == Swapped::job     ? folder
                             : GetParam() == Swapped::stems ? folder / "stems"
                                                            : folder / scratch;
    // The user's folder of the same name, elsewhere.
    const fs::path users = t.mkdir("Música") / swapped.filename();
    fs::create_directories(users);
    for (int i = 0; i < kUsersFileCount; ++i) std::ofstream(users / fmt::format("pista-{:02}.wav", i)) << i;

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load()) ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, users.c_str(), RENAME_EXCHANGE);
    });
    (void)lib::list_jobs_blocking({root});
    stop = true;
    swapper.join();

    // Wherever each of the two folders ended up, the user's files are all there.
    int found = 0;
    for (const fs::path& place : {swapped, users}) {
      for (int i = 0; i < kUsersFileCount; ++i) {
        const fs::path file = place / fmt::format("pista-{:02}.wav", i);
        if (fs::exists(file)) {
          ++found;
          EXPECT_EQ(testutil::slurp(file), std::to_string(i)) << file;
        }
      }
    }
    ASSERT_EQ(found, kUsersFileCount) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, SwapDuringTheSweep, testing::Values(Swapped::scratch, Swapped::stems, Swapped::job));

TEST(JobLock, AWorkerThatOutlivesTheAppKeepsItsFolderUntilItEnds) {
  TempTree t;
  const fs::path folder = t.mkdir("jobs/Song-1");
  // The worker inherits the lock; the application's own descriptor closes
  // when the lock goes out of scope, as when the application is killed.
  std::string scratch;
  auto worker = [&] {
    auto run = testutil::start_run(folder);
    scratch = run.scratch;
    util::SpawnOptions o;
    o.pass_fds.push_back(run.lock.fd());
    const std::vector<std::string> argv = {"sleep", "300"};
    return util::Child::spawn(argv, o);
  }();
  ASSERT_TRUE(worker.ok());
  fill_like_a_run(folder, scratch);

  remove_stale_job_folders(t / "jobs");
  EXPECT_TRUE(fs::exists(folder / "Song-original.mp3"));

  ASSERT_TRUE(worker->send_signal(SIGKILL).ok());
  ASSERT_TRUE(worker->wait().ok());
  remove_stale_job_folders(t / "jobs");
  EXPECT_FALSE(fs::exists(folder));
}

// Where links are refused a run makes its marker under its own name and
// writes it a moment later; an empty marker is young or old by the folder's
// own clock: on a share whose clock runs ahead of this machine's, or behind
// it (a stick whose times are told in another zone), one just made leaves
// its new job folder to the run.
TEST(JobLock, AnEmptyMarkerJustMadeOnAFolderWithItsOwnClockIsARunsInTheMaking) {
  IN_PRIVATE_MOUNTS();
  for (const auto ahead : {std::chrono::seconds(15 * 60), std::chrono::seconds(-3600)}) {
    SCOPED_TRACE(fmt::format("the folder's clock {} s ahead", ahead.count()));
    TempTree t;
    testutil::FlakyFolder share;
    const std::string why = share.mount(t.mkdir("share-source"), t / "share", t / "flaky.log", ahead);
    if (!why.empty()) GTEST_SKIP() << why;
    const fs::path root = t.mkdir("share/jobs");
    const fs::path folder = t.mkdir("share/jobs/Song-1");
    const std::string marker = marker_of(folder);
    std::ofstream{folder / marker};
    remove_stale_job_folders(root);
    EXPECT_TRUE(fs::exists(folder / marker));
  }
}

TEST(JobLock, TheMarkerIsTheOnlyTraceAndReleaseTakesItAway) {
  TempTree t;
  const fs::path folder = t.mkdir("jobs/Song-1");
  const util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto lock = JobLock::take(dir.get());
  ASSERT_TRUE(lock.ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{marker_of(folder)});
  // A second run never takes over a folder that has a marker.
  EXPECT_FALSE(JobLock::take(dir.get()).ok());
  lock->release();
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

// Appends `text` to the record of the killed run in `folder`.
void append_to_record(const fs::path& folder, const std::string& text) {
  std::ofstream(folder / testutil::marker_of(folder), std::ios::app) << text;
}

// Lines of an earlier version name an entry by device, inode and birth
// time alone: a birth time proves the file as it did then; without one
// (a file system that keeps none), nothing is proven, and the file stays.
TEST(JobLock, AnEarlierVersionsLinesProveAFileOnlyWithItsBirthTime) {
  TempTree t;
  const fs::path folder = t / "jobs" / "Song-1";
  testutil::killed_run(folder);
  for (const char* name : {"vocals.wav", "drums.wav"}) std::ofstream(folder / name) << name;
  const auto vocals = util::file_id_at(AT_FDCWD, (folder / "vocals.wav").c_str());
  const auto drums = util::file_id_at(AT_FDCWD, (folder / "drums.wav").c_str());
  ASSERT_TRUE(vocals && drums);
  if (vocals->born_ns == 0) GTEST_SKIP() << "this file system keeps no birth times";
  append_to_record(folder, fmt::format("f {} {} {}\nf {} {} 0\n", vocals->dev, vocals->ino, vocals->born_ns,
                                       drums->dev, drums->ino));

  remove_stale_job_folders(t / "jobs");
  EXPECT_FALSE(fs::exists(folder / "vocals.wav"));
  EXPECT_EQ(testutil::slurp(folder / "drums.wav"), "drums.wav");
}

// A file system without handles or birth times (ramfs): the run's files
// are proven by what the worker lists once each has its name and bytes
// (name, size and times); a file the user rewrote, one the user saved
// under the same name, and one the run never finished stay.
TEST(JobLock, WithoutHandlesOrBirthTimesAFileIsTheRunsOnlyAsItLeftIt) {
  IN_PRIVATE_MOUNTS();
  TempTree t;
  const fs::path jobs = t.mkdir("jobs");
  ASSERT_EQ(::mount("ramfs", jobs.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
  const fs::path folder = jobs / "Song-1";
  testutil::killed_run(folder);
  const auto made = [&](const std::string& name, bool named) {
    std::ofstream(folder / name) << "the run's " << name;
    const auto look = util::look_entry_at(AT_FDCWD, (folder / name).c_str());
    ASSERT_TRUE(look);
    ASSERT_TRUE(look->id.handle.empty() && look->id.born_ns == 0) << "ramfs gives handles or birth times";
    append_to_record(folder, record_line(RunRecord::Kind::file, look->id) + (named ? named_line(*look, name) : ""));
  };
  for (const char* name : {"vocals.wav", "drums.wav", "bass.wav"}) made(name, true);
  made("other.wav", false);
  std::ofstream(folder / "drums.wav", std::ios::app) << " and mine";
  fs::remove(folder / "bass.wav");
  std::ofstream(folder / "bass.wav") << "mine";

  remove_stale_job_folders(jobs);
  EXPECT_FALSE(fs::exists(folder / "vocals.wav"));
  EXPECT_EQ(testutil::slurp(folder / "drums.wav"), "the run's drums.wav and mine");
  EXPECT_EQ(testutil::slurp(folder / "bass.wav"), "mine");
  EXPECT_EQ(testutil::slurp(folder / "other.wav"), "the run's other.wav");
  ::umount2(jobs.c_str(), MNT_DETACH);
}

// A run killed on a folder, its record as the application and the worker
// write it: the folder's own line first, then each file with the line that
// names it once written.
void killed_named_run(const fs::path& folder, const std::vector<std::string>& files) {
  fs::create_directories(folder);
  const util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto lock = JobLock::take(dir.get(), folder.filename().string());
  ASSERT_TRUE(lock.ok()) << lock.error().message;
  for (const std::string& name : files) {
    std::ofstream(folder / name) << "the run's " << name;
    const auto look = util::look_entry_at(dir.get(), name.c_str());
    ASSERT_TRUE(look);
    const std::string lines = record_line(RunRecord::Kind::file, look->id) + named_line(*look, name);
    ASSERT_EQ(::write(lock->fd(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
}

// The user copies the folder of a run killed before its manifest (stems it
// had finished in it) into another saved folder, keeping names, sizes and
// times (cp -a, a file manager): the copy is not the folder mounted again,
// and stays whole; the run's own folder is cleared.
TEST(JobLock, ACopyOfAKilledRunsFolderKeepingItsTimesStaysWhole) {
  TempTree t;
  const fs::path folder = t / "stick" / "Song-1";
  killed_named_run(folder, {"Song-original.wav", "vocals.wav"});
  const fs::path copies = t.mkdir("music");
  const std::vector<std::string> cp = {"cp", "-a", folder.string(), copies.string()};
  const auto copied = util::run_captured(cp, {}, std::chrono::seconds(30));
  ASSERT_TRUE(copied.ok() && copied->status.success());
  const auto before = contents(copies / "Song-1");

  remove_stale_job_folders(copies);
  remove_stale_job_folders(t / "stick");
  EXPECT_EQ(contents(copies / "Song-1"), before);
  EXPECT_FALSE(fs::exists(folder));
}

// The worker stopped (a cancel, a quit) after its result, in its removal
// of its own scratch folder: the note written, the folder moved aside under
// its private name or not yet. The app's tidying of the finished job
// finishes that removal, note included: the folder keeps only the job.
class StoppedScratchRemoval : public testing::TestWithParam<bool> {};

TEST_P(StoppedScratchRemoval, GoesWithItsNoteAsTheFinishedJobIsTidied) {
  const bool moved_aside = GetParam();
  TempTree t;
  const fs::path folder = t.mkdir("Song-1");
  const util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto lock = JobLock::take(dir.get(), "Song-1");
  ASSERT_TRUE(lock.ok()) << lock.error().message;
  const auto scratch = lock->make_scratch_folder();
  ASSERT_TRUE(scratch.ok()) << scratch.error().message;
  t.write("Song-1/manifest.json", "{}");
  const auto look = util::look_entry_at(dir.get(), scratch->c_str());
  ASSERT_TRUE(look);
  std::string hex;
  for (const char c : *scratch) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  const std::string hidden = ".trako-quitando-0123456789abcdef";
  const util::FileId& id = look->id;
  std::ofstream(folder / (hidden + ".nota")) << fmt::format(
      "trako-quitando 1\n{}\nm 16384 {} {} {} {} 0 - - -\nfin\n", hex, id.dev, id.ino, id.born_ns,
      id.handle.empty() ? std::string("-") : id.handle);
  if (moved_aside) fs::rename(folder / *scratch, folder / hidden);

  const auto record = lock->record();
  ASSERT_TRUE(record);
  EXPECT_TRUE(remove_run_scratch(dir.get(), folder, *record).ok());
  lock->release();
  EXPECT_EQ(contents(folder), (std::map<std::string, std::string>{{"manifest.json", "{}"}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedScratchRemoval, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "moved_aside" : "noted_only"); });

// --- names announced before anything is made under them ---

// A run as the app starts it, with the worker's side of it: the worker's
// job folder on a copy of the record's descriptor, as the worker inherits
// it. `others` are entries another program or the user made (each must
// stay, the very same entry), `runs` what the run made (each must go).
struct AnnouncingRun {
  explicit AnnouncingRun(const fs::path& jobs) : root(jobs), folder(jobs / "Song-1") {}

  fs::path root;
  fs::path folder;
  testutil::StartedRun run = testutil::start_run(folder);
  util::UniqueFd record{::fcntl(run.lock.fd(), F_DUPFD_CLOEXEC, 0)};
  unmixer::JobFolder job;
  std::vector<std::string> others;
  std::vector<std::string> runs;

  // The worker makes the folder `name` in the job folder, as it makes
  // "stems"; the name it took.
  std::string make_folder(const std::string& name, int dir = -1) {
    int made = -1;
    std::string made_name;
    const auto e = job.make_folder(dir < 0 ? job.fd() : dir, name, 0777, 'd', false, made, made_name);
    EXPECT_FALSE(e) << e.message();
    if (made >= 0) ::close(made);
    return made_name;
  }

  // Runs `make` (the worker making an entry) on a thread of its own, the
  // record's descriptor turned for the while into a full pipe: once the
  // thread waits in its first write there (an announcement, made once the
  // name was found free), `meanwhile` runs (another program taking the
  // name); then the lines written go on to the record, or, with `cut`, only
  // the announcements (a power cut that lost the lines after them).
  void racing_the_first_line(const std::function<void()>& make, const std::function<void()>& meanwhile,
                             bool cut = false) {
    const int fd = record.get();
    const util::UniqueFd real(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const util::UniqueFd out(ends[0]), in(ends[1]);
    std::size_t filler = 0;
    const std::string page(4096, 'z');
    for (ssize_t n; (n = ::write(in.get(), page.data(), page.size())) > 0;) filler += static_cast<std::size_t>(n);
    while (::write(in.get(), "z", 1) == 1) ++filler;
    ASSERT_EQ(::fcntl(in.get(), F_SETFL, 0), 0);
    ASSERT_EQ(::dup3(in.get(), fd, O_CLOEXEC), fd);
    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
      tid = ::gettid();
      make();
    });
    const std::string waits = fmt::format("{} {:#x} ", SYS_write, fd);
    const bool waiting = testutil::soon(
        [&] {
          return tid != 0 && testutil::slurp(fmt::format("/proc/self/task/{}/syscall", tid.load())).starts_with(waits);
        },
        std::chrono::seconds(60));
    if (waiting) meanwhile();
    std::string lines;
    char buf[4096];
    for (std::size_t left = filler; left > 0;) {
      const ssize_t n = ::read(out.get(), buf, std::min(left, sizeof buf));
      if (n > 0) left -= static_cast<std::size_t>(n);
    }
    worker.join();
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
    ASSERT_EQ(::dup3(real.get(), fd, O_CLOEXEC), fd);
    ASSERT_TRUE(waiting) << "the worker never wrote to its record";
    std::string kept;
    for (const auto line : util::split_lines(lines))
      if (!line.empty() && (!cut || line.starts_with("a "))) kept += std::string(line) + "\n";
    ASSERT_EQ(::write(real.get(), kept.data(), kept.size()), static_cast<ssize_t>(kept.size()));
  }
};

struct AnnouncedCase {
  const char* name;
  std::function<void(AnnouncingRun&)> make;
};

void PrintTo(const AnnouncedCase& c, std::ostream* os) { *os << c.name; }

enum class RunEnd { cancelled, swept };

void ended_as_expected(AnnouncingRun& r, RunEnd end);

class AnnouncedNames : public testing::TestWithParam<std::tuple<AnnouncedCase, RunEnd>> {};

// An announced name directs the removal of an empty entry only when the
// run made that very entry: one another program made under a name the run
// found free and then lost to it, one the user put in place of the run's,
// and one under the name elsewhere in the run's folders stay, at a cancel
// as at the sweep; what the run made goes.
TEST_P(AnnouncedNames, DirectTheRemovalOnlyOfWhatTheRunMadeUnderThem) {
  const auto& [c, end] = GetParam();
  TempTree t;
  AnnouncingRun r(t.mkdir("jobs"));
  ASSERT_TRUE(r.run.lock);
  ASSERT_FALSE(r.job.open(r.folder.string(), r.record.get()));
  c.make(r);
  if (HasFatalFailure()) return;
  ended_as_expected(r, end);
}

// Ends the run (a cancel, or a crash and the sweep) and checks that what
// others made stayed and what the run made went.
void ended_as_expected(AnnouncingRun& r, RunEnd end) {
  std::map<std::string, util::FileId> others;
  for (const std::string& rel : r.others) {
    const auto id = util::file_id_at(AT_FDCWD, (r.folder / rel).c_str());
    ASSERT_TRUE(id) << rel;
    others.emplace(rel, *id);
  }
  for (const std::string& rel : r.runs) ASSERT_TRUE(fs::exists(fs::symlink_status(r.folder / rel))) << rel;
  r.job.close();

  if (end == RunEnd::cancelled) {
    const util::UniqueFd dir(::open(r.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto record = r.run.lock.record();
    ASSERT_TRUE(record);
    (void)remove_run_files(dir.get(), r.folder, *record);
    const util::UniqueFd parent(::open(r.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    (void)r.run.lock.release_with_folder(parent.get(), "Song-1");
  } else {
    r.record.reset();
    r.run.lock = JobLock();  // dropped unreleased, as a crash drops it
    remove_stale_job_folders(r.root);
  }

  for (const auto& [rel, id] : others) {
    const auto now = util::file_id_at(AT_FDCWD, (r.folder / rel).c_str());
    EXPECT_TRUE(now && now->same(id)) << rel << " is gone or another entry";
  }
  for (const std::string& rel : r.runs) EXPECT_FALSE(fs::exists(fs::symlink_status(r.folder / rel))) << rel;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnnouncedNames,
    testing::Combine(
        testing::Values(
            // Another program makes an empty folder, or file, under the
            // name between the worker's look and its own folder: the run's
            // stems go to "stems-2".
            AnnouncedCase{"a_name_another_program_took_with_a_folder",
                          [](AnnouncingRun& r) {
                            std::string made;
                            r.racing_the_first_line([&] { made = r.make_folder("stems"); },
                                                    [&] { fs::create_directory(r.folder / "stems"); });
                            EXPECT_EQ(made, "stems-2");
                            r.others = {"stems"};
                            r.runs = {"stems-2"};
                          }},
            AnnouncedCase{"a_name_another_program_took_with_a_file",
                          [](AnnouncingRun& r) {
                            std::string made;
                            r.racing_the_first_line([&] { made = r.make_folder("stems"); },
                                                    [&] { std::ofstream(r.folder / "stems").flush(); });
                            EXPECT_EQ(made, "stems-2");
                            r.others = {"stems"};
                            r.runs = {"stems-2"};
                          }},
            // The run's folder removed by the user, and an empty one of
            // theirs, or an empty file, put under its name.
            AnnouncedCase{"a_folder_the_user_put_in_place_of_the_runs",
                          [](AnnouncingRun& r) {
                            ASSERT_EQ(r.make_folder("stems"), "stems");
                            fs::remove(r.folder / "stems");
                            fs::create_directory(r.folder / "stems");
                            r.others = {"stems"};
                          }},
            AnnouncedCase{"a_file_the_user_put_in_place_of_the_runs_folder",
                          [](AnnouncingRun& r) {
                            ASSERT_EQ(r.make_folder("stems"), "stems");
                            fs::remove(r.folder / "stems");
                            std::ofstream(r.folder / "stems").flush();
                            r.others = {"stems"};
                          }},
            // The name announced in the job folder, an empty folder of the
            // user's under it inside the run's own folder.
            AnnouncedCase{"the_name_inside_the_runs_folder",
                          [](AnnouncingRun& r) {
                            ASSERT_EQ(r.make_folder("stems"), "stems");
                            fs::create_directory(r.folder / "stems" / "stems");
                            r.others = {"stems/stems"};
                          }},
            // What the run made goes: listed, or cut off by a power cut
            // before its line (only the announcement on the disk).
            AnnouncedCase{"a_folder_the_run_made",
                          [](AnnouncingRun& r) {
                            ASSERT_EQ(r.make_folder("stems"), "stems");
                            r.runs = {"stems"};
                          }},
            AnnouncedCase{"a_folder_the_run_made_cut_off_before_its_line",
                          [](AnnouncingRun& r) {
                            r.racing_the_first_line([&] { EXPECT_EQ(r.make_folder("stems"), "stems"); }, [] {},
                                                    /*cut=*/true);
                            r.runs = {"stems"};
                          }}),
        testing::Values(RunEnd::cancelled, RunEnd::swept)),
    [](const testing::TestParamInfo<std::tuple<AnnouncedCase, RunEnd>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == RunEnd::cancelled ? "_cancelled" : "_swept");
    });

// On an exFAT stick through FUSE (no links, no rename that refuses to
// replace) the worker makes each file under its final name at once: a name
// another program took meanwhile with an empty file of its own stays
// theirs, and the empty file the run made under the next name, cut off by a
// power cut before its lines, goes.
class AnnouncedNamesOnAStick : public testing::TestWithParam<RunEnd> {};

TEST_P(AnnouncedNamesOnAStick, DirectTheRemovalOnlyOfTheFilesTheRunMadeUnderThem) {
  IN_PRIVATE_MOUNTS();
  TempTree t;
  testutil::UsbStick stick;
  if (const std::string why = stick.make(testutil::Stick::exfat, t.mkdir("drive"), 16); !why.empty())
    GTEST_SKIP() << why;
  AnnouncingRun r(stick.root() / "jobs");
  ASSERT_TRUE(r.run.lock);
  ASSERT_FALSE(r.job.open(r.folder.string(), r.record.get()));
  {
    const util::UniqueFd scratch = util::open_folder_at(r.job.fd(), r.run.scratch.c_str());
    ASSERT_TRUE(scratch);
    r.job.learn_moves(scratch.get());
  }
  ASSERT_TRUE(r.job.in_place());
  ASSERT_EQ(r.make_folder("stems"), "stems");
  const util::UniqueFd stems = util::open_folder_at(r.job.fd(), "stems");
  ASSERT_TRUE(stems);
  std::string made;
  r.racing_the_first_line(
      [&] {
        int fd = -1;
        EXPECT_FALSE(r.job.create_temp(stems.get(), "vocals.wav", fd, made));
        if (fd >= 0) ::close(fd);
      },
      [&] { std::ofstream(r.folder / "stems" / "vocals.wav").flush(); }, /*cut=*/true);
  ASSERT_EQ(made, "vocals-2.wav");
  r.others = {"stems/vocals.wav"};
  r.runs = {"stems/vocals-2.wav"};
  ended_as_expected(r, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ends, AnnouncedNamesOnAStick, testing::Values(RunEnd::cancelled, RunEnd::swept),
                         [](const testing::TestParamInfo<RunEnd>& info) {
                           return std::string(info.param == RunEnd::cancelled ? "cancelled" : "swept");
                         });

}  // namespace
}  // namespace engine
