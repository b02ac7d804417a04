// SPDX-License-Identifier: MIT
// The job folder's lock and the sweep of interrupted runs' folders: what a
// killed run leaves goes; a killed finished job loses its scratch folder
// and its marker, and keeps its files; a running job, an orphaned worker's
// job, a finished job's folder, the user's own folders, copies and links
// stay as they are.
#include "engine/job_lock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "temp_tree.h"
#include "util/child_process.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

constexpr const char* kScratch = "trako-kovi-k2x_9qa1";  // the worker's mkdtemp

// What a run leaves in its folder before the worker writes its manifest.
void fill_like_a_run(const fs::path& folder) {
  fs::create_directories(folder / kScratch / "separated");
  std::ofstream(folder / "Song-original.mp3") << "copy of the song";
  std::ofstream(folder / kScratch / "input.wav") << "decoded";
  std::ofstream(folder / kScratch / "separated" / "drums.wav") << "raw";
}

// What the worker has written when its manifest is there.
void finish_like_a_run(const fs::path& folder) {
  fs::create_directories(folder / "stems");
  for (const char* stem : {"vocals", "drums"}) std::ofstream(folder / "stems" / (std::string(stem) + ".wav")) << stem << " bytes";
  std::ofstream(folder / "manifest.json") << R"({"input":"/music/Song.mp3","stems":{}})";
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
  fs::create_directories(folder);
  auto lock = JobLock::take(folder);
  ASSERT_TRUE(lock.ok());
  held = std::move(*lock);
  fill_like_a_run(folder);
}

// A run killed with the application: its lock taken, then dropped unreleased.
void killed_run(const fs::path& folder) {
  fs::create_directories(folder);
  auto lock = JobLock::take(folder);
  ASSERT_TRUE(lock.ok()) << lock.error().message;
  fill_like_a_run(folder);
}

std::string marker_of(const fs::path& folder) {
  struct stat info {};
  EXPECT_EQ(::stat(folder.c_str(), &info), 0);
  return fmt::format(".trako-job-{:016x}.lock", static_cast<std::uint64_t>(info.st_ino));
}

// What the sweep does to the folder.
enum class Swept {
  removed,  // gone whole
  tidied,   // the scratch folder and the marker gone, every other file byte for byte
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

TEST_P(LeftoverSweep, RemovesOnlyTheFoldersOfRunsNobodyRunsAnyMoreAndTidiesOnlyKilledFinishedJobs) {
  TempTree t;
  const fs::path root = t.mkdir("jobs");
  const fs::path folder = root / "Song-1";
  std::optional<JobLock> held;
  GetParam().make(t, folder, held);
  const fs::path user_folder = t.write("jobs/Mis cosas/nota.txt", "mine").parent_path();
  // The marker's name is taken before the sweep: it names the folder's inode.
  const std::string marker = fs::is_directory(fs::symlink_status(folder)) ? marker_of(folder) : std::string();
  auto expected = contents(folder);
  if (GetParam().swept == Swept::removed) expected.clear();
  if (GetParam().swept == Swept::tidied) {
    ASSERT_TRUE(expected.count(marker)) << "a killed finished job holds its marker";
    std::erase_if(expected, [&](const auto& e) { return e.first == marker || e.first.starts_with(kScratch); });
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
        SweepCase{"a_killed_run", [](const TempTree&, const fs::path& f, auto&) { killed_run(f); }, Swept::removed},
        // A run of ours still holds it.
        SweepCase{"a_running_job",
                  [](const TempTree&, const fs::path& f, std::optional<JobLock>& held) { running_run(f, held); },
                  Swept::kept},
        // The job ended and its folder is the user's.
        SweepCase{"a_finished_job",
                  [](const TempTree&, const fs::path& f, auto&) {
                    fs::create_directories(f);
                    auto lock = JobLock::take(f);
                    ASSERT_TRUE(lock.ok());
                    std::ofstream(f / "manifest.json") << "{}";
                    lock->release();
                  },
                  Swept::kept},
        SweepCase{"a_failed_job",
                  [](const TempTree&, const fs::path& f, auto&) {
                    fs::create_directories(f);
                    auto lock = JobLock::take(f);
                    ASSERT_TRUE(lock.ok());
                    fill_like_a_run(f);
                    lock->release();
                  },
                  Swept::kept},
        // Killed after the worker wrote its manifest, before it tidied up: a
        // job the history lists, whose scratch folder and marker go.
        SweepCase{"a_killed_finished_job",
                  [](const TempTree&, const fs::path& f, auto&) {
                    killed_run(f);
                    finish_like_a_run(f);
                    // The user's own folder of a similar name stays.
                    std::ofstream(f / "trako-kovi-notes") << "mine";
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
                    killed_run(f);
                    fs::create_symlink(t / "nowhere.json", f / "manifest.json");
                  },
                  Swept::tidied},
        // Not ours: the user's folders, copies and links.
        SweepCase{"a_users_folder", [](const TempTree&, const fs::path& f, auto&) { fill_like_a_run(f); }, Swept::kept},
        SweepCase{"a_copy_of_a_killed_run",
                  [](const TempTree& t, const fs::path& f, auto&) {
                    killed_run(t / "elsewhere/Song-1");
                    fs::copy(t / "elsewhere/Song-1", f, fs::copy_options::recursive);
                  },
                  Swept::kept},
        SweepCase{"a_link_to_a_killed_run",
                  [](const TempTree& t, const fs::path& f, auto&) {
                    killed_run(t / "elsewhere/Song-1");
                    fs::create_symlink(t / "elsewhere/Song-1", f);
                  },
                  Swept::kept},
        SweepCase{"a_marker_that_is_a_link",
                  [](const TempTree& t, const fs::path& f, auto&) {
                    fill_like_a_run(f);
                    fs::create_symlink(t.write("empty"), f / marker_of(f));
                  },
                  Swept::kept},
        SweepCase{"a_marker_that_is_not_empty",
                  [](const TempTree&, const fs::path& f, auto&) {
                    fill_like_a_run(f);
                    std::ofstream(f / marker_of(f)) << "notes";
                  },
                  Swept::kept}));

TEST(JobLock, AWorkerThatOutlivesTheAppKeepsItsFolderUntilItEnds) {
  TempTree t;
  const fs::path folder = t.mkdir("jobs/Song-1");
  // The worker inherits the lock; the application's own descriptor closes
  // when the lock goes out of scope, as when the application is killed.
  auto worker = [&] {
    auto lock = JobLock::take(folder);
    EXPECT_TRUE(lock.ok());
    util::SpawnOptions o;
    o.pass_fds.push_back(lock->fd());
    const std::vector<std::string> argv = {"sleep", "300"};
    return util::Child::spawn(argv, o);
  }();
  ASSERT_TRUE(worker.ok());
  fill_like_a_run(folder);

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
  auto lock = JobLock::take(folder);
  ASSERT_TRUE(lock.ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{marker_of(folder)});
  // A second run never takes over a folder that has a marker.
  EXPECT_FALSE(JobLock::take(folder).ok());
  lock->release();
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace engine
