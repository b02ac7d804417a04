// SPDX-License-Identifier: MIT
// Every recursive removal of the app stays on the folder's own file system:
// a folder bind-mounted into a job folder or a run's scratch folder, or a
// tmpfs mounted inside one or at one, keeps its files through the sweep of
// interrupted runs, the removal of a run's files after a cancel or at exit,
// and delete_job. The mounts are
// made in a private mount namespace of a child process, which the test
// skips (saying why) where the system allows none. On a full disk, a file
// that goes keeps its bytes under any other name it has.
#include "util/folder_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "engine/job_lock.h"
#include "history/job_library.h"
#include "job_runs.h"
#include "private_mounts.h"
#include "temp_tree.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using testutil::ChildOutcome;
using testutil::in_private_mounts;
using testutil::TempTree;

std::string check(bool ok, const std::string& what) { return ok ? "" : what + "\n"; }

std::string mount_tmpfs(const fs::path& at) {
  fs::create_directories(at);
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) return "tmpfs: " + std::string(std::strerror(errno));
  std::ofstream(at / "en-tmpfs.txt") << "tmpfs";
  fs::create_directories(at / "sub");
  std::ofstream(at / "sub" / "hondo.txt") << "deep";
  return {};
}

std::string bind_mount(const fs::path& from, const fs::path& at) {
  fs::create_directories(at);
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "bind: " + std::string(std::strerror(errno));
  return {};
}

std::string tmpfs_intact(const fs::path& at) {
  return check(testutil::slurp(at / "en-tmpfs.txt") == "tmpfs", "the tmpfs lost its file") +
         check(testutil::slurp(at / "sub" / "hondo.txt") == "deep", "the tmpfs lost its folder's file");
}

// A job folder in `jobs` as a run killed with the app leaves it: its marker
// unlocked, no manifest, the song's copy and the run's scratch folder.
struct StaleJob {
  fs::path folder;
  fs::path scratch;
};
StaleJob stale_job(const fs::path& jobs) {
  const fs::path folder = jobs / "Song-1";
  const std::string scratch = testutil::killed_run(folder);
  testutil::make_runs_file(folder, "Song-original.wav", "copy");
  return {folder, folder / scratch};
}

// A finished job in `jobs` that delete_job accepts.
fs::path finished_job(const fs::path& jobs) {
  const fs::path folder = jobs / "Song-2";
  fs::create_directories(folder / "stems");
  std::ofstream(folder / "stems" / "vocals.wav") << "v";
  std::ofstream(folder / "manifest.json") << R"({"input":"/music/Song.mp3","stems":{"vocals":")"
                                          << (folder / "stems" / "vocals.wav").string() << R"("}})";
  return folder;
}

enum class Removal { sweep, cancel_or_exit, delete_job };
enum class Mount { bind_inside, tmpfs_inside, tmpfs_at_the_folder };

struct MountCase {
  const char* name;
  Removal removal;
  Mount mount;
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class OneFileSystem : public testing::TestWithParam<MountCase> {};

TEST_P(OneFileSystem, TheMountedFilesAreUntouchedAndTheFolderThatHoldsThemStays) {
  const MountCase& c = GetParam();
  TempTree t;
  const fs::path jobs = t.mkdir("jobs");
  // The user's own folder, elsewhere: bind-mounted into the job folder.
  const fs::path users = t.write("Música/set/pista.wav", "mine").parent_path();
  // Mounted where the removal goes: into the run's scratch folder for the
  // sweep and a cancel's removal of what the run made, anywhere in the
  // folder for delete_job.
  const StaleJob stale = c.removal == Removal::delete_job ? StaleJob{} : stale_job(jobs);
  const fs::path folder = c.removal == Removal::delete_job ? finished_job(jobs) : stale.folder;
  const fs::path inside = (c.removal == Removal::delete_job ? folder : stale.scratch) / "montado";

  const ChildOutcome outcome = in_private_mounts([&]() -> std::string {
    std::string problems;
    if (c.mount == Mount::bind_inside) problems = bind_mount(users, inside);
    else if (c.mount == Mount::tmpfs_inside) problems = mount_tmpfs(inside);
    else {
      // A tmpfs at the folder that carries a marker naming its own root.
      if (auto r = mount_tmpfs(folder); !r.empty()) return r;
      testutil::killed_run(folder);
      if (c.removal == Removal::delete_job) finished_job(jobs);
    }
    if (!problems.empty()) return problems;

    switch (c.removal) {
      case Removal::sweep: engine::remove_stale_job_folders(jobs); break;
      case Removal::cancel_or_exit: {
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto record = engine::RunRecord::parse(testutil::slurp(folder / testutil::marker_of(folder)));
        problems += check(dir && record && !engine::remove_run_files(dir.get(), folder, *record).ok(),
                          "the removal said all went");
        break;
      }
      case Removal::delete_job: {
        auto deleted = lib::delete_job_folder(folder.string(), {jobs});
        problems += check(!deleted.ok(), "delete_job said the folder went");
        if (!deleted.ok())
          problems += check(deleted.error().message.find("otro sistema de archivos") != std::string::npos,
                            "delete_job's text: " + deleted.error().message);
        break;
      }
    }
    problems += check(fs::is_directory(folder), "the folder that holds the mount went");
    if (c.mount == Mount::bind_inside)
      problems += check(testutil::slurp(inside / "pista.wav") == "mine", "the bind mount lost its file");
    else if (c.mount == Mount::tmpfs_inside) problems += tmpfs_intact(inside);
    else problems += tmpfs_intact(folder);
    // delete_job finds the mount before it removes anything, and leaves the job whole.
    if (c.removal == Removal::delete_job)
      problems += check(fs::exists(folder / "stems" / "vocals.wav"), "delete_job removed part of the job");
    else if (c.mount != Mount::tmpfs_at_the_folder)
      problems += check(!fs::exists(folder / "Song-original.wav"), "the rest of the folder stayed");
    return problems;
  });
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
  EXPECT_EQ(outcome.problems, "");
  // Seen from outside the namespace, the user's folder as it was.
  EXPECT_EQ(testutil::slurp(users / "pista.wav"), "mine");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneFileSystem,
    testing::Values(MountCase{"sweep_bind_inside", Removal::sweep, Mount::bind_inside},
                    MountCase{"sweep_tmpfs_inside", Removal::sweep, Mount::tmpfs_inside},
                    MountCase{"sweep_tmpfs_at_the_folder", Removal::sweep, Mount::tmpfs_at_the_folder},
                    MountCase{"cancel_or_exit_bind_inside", Removal::cancel_or_exit, Mount::bind_inside},
                    MountCase{"cancel_or_exit_tmpfs_inside", Removal::cancel_or_exit, Mount::tmpfs_inside},
                    MountCase{"delete_job_bind_inside", Removal::delete_job, Mount::bind_inside},
                    MountCase{"delete_job_tmpfs_inside", Removal::delete_job, Mount::tmpfs_inside},
                    MountCase{"delete_job_tmpfs_at_the_folder", Removal::delete_job, Mount::tmpfs_at_the_folder}));

// A finished job whose run was killed before it tidied up, with a folder of
// the user's bind-mounted into the worker's scratch folder: the sweep's
// tidying removes what is the scratch folder's own, never what is mounted
// there, and keeps the marker so that a later sweep tries again.
TEST(OneFileSystemTidying, AKilledFinishedJobsScratchFolderKeepsWhatIsMountedInIt) {
  TempTree t;
  const fs::path jobs = t.mkdir("jobs");
  const fs::path users = t.write("Música/set/pista.wav", "mine").parent_path();
  const fs::path folder = jobs / "Song-1";
  const fs::path scratch = folder / testutil::killed_run(folder);
  std::ofstream(scratch / "input.wav") << "decoded";
  finished_job(jobs);  // a manifest beside, in Song-2: the sweep leaves that job alone
  testutil::make_runs_file(folder, "manifest.json", R"({"input":"/music/Song.mp3","stems":{}})");

  const ChildOutcome outcome = in_private_mounts([&]() -> std::string {
    std::string problems = bind_mount(users, scratch / "montado");
    if (!problems.empty()) return problems;
    engine::remove_stale_job_folders(jobs);
    problems += check(testutil::slurp(scratch / "montado" / "pista.wav") == "mine", "the bind mount lost its file");
    problems += check(!fs::exists(scratch / "input.wav"), "the scratch folder's own file stayed");
    problems += check(fs::exists(folder / "manifest.json"), "the job's manifest went");
    bool marker = false;
    for (const auto& e : fs::directory_iterator(folder)) marker |= e.path().filename().string().starts_with(".trako-job-");
    problems += check(marker, "the marker went while the scratch folder could not");
    return problems;
  });
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
  EXPECT_EQ(outcome.problems, "");
  EXPECT_EQ(testutil::slurp(users / "pista.wav"), "mine");
}

// Without mounts: everything goes, a link inside is removed and its target kept.
TEST(RemovePathTree, RemovesTheTreeAndOnlyTheLinksNotWhatTheyName) {
  TempTree t;
  const fs::path kept = t.write("elsewhere/keep.txt", "keep");
  t.write("tree/a/b/c.txt", "c");
  fs::create_directory_symlink(kept.parent_path(), t / "tree" / "a" / "to-folder");
  fs::create_symlink(kept, t / "tree" / "to-file");
  ::chmod((t / "tree" / "a" / "b").c_str(), 0500);
  EXPECT_TRUE(remove_path_tree(t / "tree", {.make_writable = true}).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "tree")));
  EXPECT_EQ(testutil::slurp(kept), "keep");
  // Already gone is no failure.
  EXPECT_TRUE(remove_path_tree(t / "tree").ok());
}

// On a full disk a file that goes is emptied first, which frees its room
// for the removal's note; a file with another name (a stem the user linked
// into a library on the same disk) keeps its bytes there, and still goes.
TEST(RemoveOnAFullDisk, AFileLinkedElsewhereKeepsItsBytesUnderItsOtherName) {
  TempTree t;
  const fs::path disk = t / "disco";
  const std::string bytes(64 << 10, 'v');
  const ChildOutcome outcome = in_private_mounts([&]() -> std::string {
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) return "tmpfs: " + std::string(std::strerror(errno));
    fs::create_directories(disk / "Song-1");
    fs::create_directories(disk / "biblioteca");
    std::ofstream(disk / "Song-1" / "vocals.wav") << bytes;
    fs::create_hard_link(disk / "Song-1" / "vocals.wav", disk / "biblioteca" / "vocals.wav");
    {
      std::ofstream filler(disk / "relleno.bin");
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    }
    bool full = false;
    {
      std::ofstream probe(disk / "Song-1" / "prueba.txt");
      full = !probe.write(bytes.data(), 4096).flush();
    }
    fs::remove(disk / "Song-1" / "prueba.txt");
    std::string problems = check(full, "the disk is not full");
    UniqueFd dir(::open((disk / "Song-1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto id = file_id_at(dir.get(), "vocals.wav");
    if (!id) return "no look at the file";
    const RemoveResult removed = remove_proven_at(dir.get(), "vocals.wav", disk / "Song-1" / "vocals.wav", Proof::file(*id));
    problems += check(removed.ok(), "the removal failed: " + removed.describe());
    problems += check(!fs::exists(fs::symlink_status(disk / "Song-1" / "vocals.wav")), "the file stayed");
    problems += check(testutil::slurp(disk / "biblioteca" / "vocals.wav") == bytes, "the other name lost its bytes");
    return problems;
  });
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
  EXPECT_EQ(outcome.problems, "");
}

}  // namespace
}  // namespace util
