// SPDX-License-Identifier: MIT
// The job folder's lock and the sweep of interrupted runs' folders: what a
// killed run made goes, and its folder with it unless the user put
// something else there; a killed finished job loses its scratch folder and
// its marker, and keeps its files; a running job, an orphaned worker's job,
// a finished job's folder, the user's own folders (one named like a scratch
// folder included), copies and links stay as they are.
#include "engine/job_lock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "job_runs.h"
#include "temp_tree.h"
#include "util/child_process.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::killed_earlier_run;
using testutil::killed_run;
using testutil::marker_of;
using testutil::TempTree;

// A folder of the user's named like the worker's scratch folder.
constexpr const char* kUsersScratchLike = "trako-kovi-mixes_01";
// The scratch folder of an earlier version's run, which its worker made.
constexpr const char* kEarlierScratch = "trako-kovi-k2x_9qa1";

// What a run leaves in its folder before the worker writes its manifest:
// the copy of the song, a stem, the decoded song in the scratch folder.
void fill_like_a_run(const fs::path& folder, const std::string& scratch) {
  fs::create_directories(folder / scratch / "_roformer_raw");
  fs::create_directories(folder / "stems");
  std::ofstream(folder / "Song-original.mp3") << "copy of the song";
  std::ofstream(folder / "stems" / "drums.wav") << "drums cut short";
  std::ofstream(folder / scratch / "input.wav") << "decoded";
  std::ofstream(folder / scratch / "_roformer_raw" / "vocals.wav") << "raw";
}

// What the worker has written when its manifest is there.
void finish_like_a_run(const fs::path& folder) {
  fs::create_directories(folder / "stems");
  for (const char* stem : {"vocals", "drums"}) std::ofstream(folder / "stems" / (std::string(stem) + ".mp3")) << stem << " bytes";
  std::ofstream(folder / "manifest.json") << R"({"input":"/music/Song.mp3","stems":{}})";
}

// What the user put in a job folder while its run ran: a song (its only
// copy), another song's copy, a file among the stems, folders named like a
// scratch folder (one holding a file the worker's scratch folder holds
// too), and a file of a like name.
const std::map<std::string, std::string> kUsersFiles = {
    {"mi-unica-copia.mp3", "mine"},
    {"Otra-original.mp3", "another song's copy"},
    {"stems/mi-pista.wav", "mine too"},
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
  fill_like_a_run(folder, run.files.scratch);
}

// A run killed with the application, filled like a run.
void killed_filled_run(const fs::path& folder) { fill_like_a_run(folder, killed_run(folder).scratch); }

// An earlier version's run killed with the application, filled like a run.
void killed_filled_earlier_run(const fs::path& folder) {
  killed_earlier_run(folder);
  fill_like_a_run(folder, kEarlierScratch);
}

// What the sweep does to the folder.
enum class Swept {
  removed,  // gone whole
  cleared,  // what the run made and the marker gone, the user's files byte for byte, the folder stays
  tidied,   // the run's scratch folder and the marker gone, every other file byte for byte
  kept,     // untouched
};

struct SweepCase {
  const char* name;
  // Builds the folder under the root (the test's "jobs/Song-1"); `held`
  // keeps a lock alive across the sweep.
  std::function<void(const TempTree&, const fs::path& folder, std::optional<JobLock>& held)> make;
  Swept swept;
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
  const auto users = [](const std::string& rel) {
    return std::any_of(kUsersFiles.begin(), kUsersFiles.end(),
                       [&](const auto& u) { return rel == u.first || u.first.starts_with(rel + "/"); });
  };
  switch (GetParam().swept) {
    case Swept::removed: expected.clear(); break;
    case Swept::cleared: std::erase_if(expected, [&](const auto& e) { return !users(e.first); }); break;
    case Swept::tidied:
      ASSERT_TRUE(expected.count(marker)) << "a killed finished job holds its marker";
      std::erase_if(expected, [&](const auto& e) {
        return e.first == marker || (e.first.starts_with("trako-kovi-") && !users(e.first));
      });
      break;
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
        // The run's files go; what the user put there meanwhile stays, and
        // so does the folder.
        SweepCase{"a_killed_run_with_the_users_files",
                  [](const TempTree&, const fs::path& f, auto&) {
                    killed_filled_run(f);
                    add_users_files(f);
                  },
                  Swept::cleared},
        // A run of the worker's (the song's copy in WAV, another format's stems).
        SweepCase{"a_killed_run_in_another_format",
                  [](const TempTree&, const fs::path& f, auto&) {
                    const auto files = killed_run(f, "/music/Song.wav", "flac");
                    fs::create_directories(f / "stems");
                    std::ofstream(f / "Song-original.flac") << "copy";
                    std::ofstream(f / "stems" / "vocals.flac") << "v";
                    std::ofstream(f / "stems" / "kick.wav") << "k";
                    std::ofstream(f / ".manifest.json.3fa9c2.tmp") << "{";
                    std::ofstream(f / files.scratch / "input.wav") << "decoded";
                  },
                  Swept::removed},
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
                    fill_like_a_run(f, run.files.scratch);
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
        SweepCase{"a_killed_run_whose_manifest_is_a_dangling_link",
                  [](const TempTree& t, const fs::path& f, auto&) {
                    killed_filled_run(f);
                    fs::create_symlink(t / "nowhere.json", f / "manifest.json");
                  },
                  Swept::tidied},
        // Runs of an earlier version, whose marker names nothing: the song's
        // copies are known by the folder's name and the scratch folder by
        // the decoded song in it.
        SweepCase{"a_killed_run_of_an_earlier_version",
                  [](const TempTree&, const fs::path& f, auto&) { killed_filled_earlier_run(f); }, Swept::removed},
        SweepCase{"a_killed_run_of_an_earlier_version_with_the_users_files",
                  [](const TempTree&, const fs::path& f, auto&) {
                    killed_filled_earlier_run(f);
                    add_users_files(f);
                  },
                  Swept::cleared},
        SweepCase{"a_killed_finished_job_of_an_earlier_version",
                  [](const TempTree&, const fs::path& f, auto&) {
                    killed_filled_earlier_run(f);
                    finish_like_a_run(f);
                    add_users_files(f);
                  },
                  Swept::tidied},
        // Not ours: the user's folders, copies and links.
        SweepCase{"a_users_folder",
                  [](const TempTree&, const fs::path& f, auto&) { fill_like_a_run(f, kEarlierScratch); },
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
                    fill_like_a_run(f, kEarlierScratch);
                    fs::create_symlink(t.write("empty"), f / marker_of(f));
                  },
                  Swept::kept},
        SweepCase{"a_marker_that_says_something_else",
                  [](const TempTree&, const fs::path& f, auto&) {
                    fill_like_a_run(f, kEarlierScratch);
                    std::ofstream(f / marker_of(f)) << "notes";
                  },
                  Swept::kept}));

// A marker names its run's scratch folder by name and inode: a folder of
// that name that is not the one the run made (the user's, put in its place)
// stays when the killed finished job is tidied.
TEST(JobLock, TheSweepTakesOnlyTheVeryScratchFolderTheRunMade) {
  TempTree t;
  const fs::path folder = t / "jobs" / "Song-1";
  const auto files = killed_run(folder);
  const fs::path users = t.write("jobs/Song-1/" + std::string(kUsersScratchLike) + "/mezcla.wav", "my mix");
  fs::remove(folder / files.scratch);
  fs::rename(users.parent_path(), folder / files.scratch);
  finish_like_a_run(folder);

  remove_stale_job_folders(t / "jobs");
  EXPECT_EQ(testutil::slurp(folder / files.scratch / "mezcla.wav"), "my mix");
  EXPECT_FALSE(fs::exists(folder / marker_of(folder)));
  EXPECT_TRUE(fs::exists(folder / "manifest.json"));
}

TEST(JobLock, AWorkerThatOutlivesTheAppKeepsItsFolderUntilItEnds) {
  TempTree t;
  const fs::path folder = t.mkdir("jobs/Song-1");
  // The worker inherits the lock; the application's own descriptor closes
  // when the lock goes out of scope, as when the application is killed.
  std::string scratch;
  auto worker = [&] {
    auto run = testutil::start_run(folder);
    scratch = run.files.scratch;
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

TEST(JobLock, TheMarkerIsTheOnlyTraceAndReleaseTakesItAway) {
  TempTree t;
  const fs::path folder = t.mkdir("jobs/Song-1");
  const RunFiles files = run_files("/music/Song.mp3", "mp3");
  auto lock = JobLock::take(folder, files);
  ASSERT_TRUE(lock.ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{marker_of(folder)});
  // A second run never takes over a folder that has a marker.
  EXPECT_FALSE(JobLock::take(folder, files).ok());
  lock->release();
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace engine
