// SPDX-License-Identifier: MIT
// The staging folders of unpacks and the sweep of what interrupted installs
// left: a killed install's folder goes with its lock; a folder held by a
// running install (of this process or another), one made by someone else,
// links, another file system and everything else of the engine home stay.
#include "engine/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>

#include "engine/package.h"
#include "private_mounts.h"
#include "temp_tree.h"
#include "zip_fixture.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

const std::string kHex(32, 'a');

bool there(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

fs::path lock_of(const fs::path& folder) { return folder.string() + ".lock"; }

// An install in a process of its own: it makes its staging folder, unpacks a
// file and a link that points out of the engine home into it, then either
// holds it until killed or is killed at once, as the application killed in
// the middle of an unpack (no clean-up of its own runs).
class ChildInstall {
 public:
  ChildInstall(const fs::path& home, bool hold) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto staging = StagingFolder::make(home);
      if (!staging) ::_exit(1);
      const fs::path bin = staging->path() / "bin";
      ::mkdir(bin.c_str(), 0755);
      const int fd = ::open((bin / "python3").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
      (void)!::write(fd, "#!", 2);
      ::close(fd);
      (void)!::symlink("../../../outside", (bin / "outside").c_str());
      const std::string name = staging->path().filename().string();
      (void)!::write(ready[1], name.data(), name.size());
      ::close(ready[1]);
      if (hold) ::pause();
      ::raise(SIGKILL);
    }
    ::close(ready[1]);
    char name[64] = {};
    const ssize_t n = ::read(ready[0], name, sizeof name - 1);
    ::close(ready[0]);
    EXPECT_GT(n, 0) << "the child made its staging folder";
    folder_ = home / std::string(name, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!hold) wait();
  }
  ~ChildInstall() { kill(); }

  const fs::path& folder() const { return folder_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  void wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  fs::path folder_;
};

// What a case keeps alive across the sweep.
struct Held {
  std::optional<StagingFolder> here;
  std::optional<ChildInstall> elsewhere;
};

struct SweepCase {
  const char* name;
  // Makes the entry under test in the engine home; returns its path.
  std::function<fs::path(const TempTree&, const fs::path& home, Held&)> make;
  bool removed;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class StagingSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(StagingSweep, RemovesOnlyWhatNoRunningInstallHolds) {
  TempTree t;
  const fs::path home = t.mkdir("engine-home");
  // Everything else of the engine home, and a folder beside it.
  const std::map<std::string, std::string> others = {
      {"engine-home/engine/bin/python3", "#!"},          {"engine-home/models/kit.bin", "weights"},
      {"engine-home/downloads/pack.zip.part", "part"},   {"engine-home/.old-" + kHex + "/engine/x", "old"},
      {"engine-home/installed.json", "{}"},               {"engine-home/catalog.signed.json", "{}"},
      {"engine-home/.unpack-notes.txt", "mine"},         {"outside/keep.txt", "keep"}};
  for (const auto& [path, content] : others) t.write(path, content);
  Held held;
  const fs::path entry = GetParam().make(t, home, held);
  ASSERT_TRUE(there(entry));

  remove_stale_staging_folders(home);
  EXPECT_EQ(!there(entry), GetParam().removed);
  if (GetParam().removed) {
    EXPECT_FALSE(there(lock_of(entry))) << "its lock goes too";
  }
  for (const auto& [path, content] : others) EXPECT_EQ(testutil::slurp(t / path), content) << path;
}

fs::path plain_folder(const fs::path& home, const std::string& name) {
  fs::create_directories(home / name / "bin");
  std::ofstream(home / name / "bin" / "python3") << "#!";
  return home / name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StagingSweep,
    testing::Values(
        // Ours and stale; the link inside is removed, never what it points at.
        SweepCase{"a_killed_install",
                  [](const TempTree&, const fs::path& home, Held&) { return ChildInstall(home, false).folder(); },
                  true},
        SweepCase{"a_lock_left_without_its_folder",
                  [](const TempTree&, const fs::path& home, Held&) {
                    const fs::path lock = home / (".unpack-" + kHex + ".lock");
                    std::ofstream{lock};
                    return lock;
                  },
                  true},
        // A running install holds it.
        SweepCase{"held_by_an_install_of_this_process",
                  [](const TempTree&, const fs::path& home, Held& held) {
                    auto staging = StagingFolder::make(home);
                    EXPECT_TRUE(staging) << staging.error().message;
                    held.here = std::move(*staging);
                    std::ofstream(held.here->path() / "python3") << "#!";
                    return held.here->path();
                  },
                  false},
        SweepCase{"held_by_an_install_of_another_process",
                  [](const TempTree&, const fs::path& home, Held& held) {
                    return held.elsewhere.emplace(home, true).folder();
                  },
                  false},
        // Not provably ours.
        SweepCase{"a_folder_without_its_lock",
                  [](const TempTree&, const fs::path& home, Held&) { return plain_folder(home, ".unpack-" + kHex); },
                  false},
        SweepCase{"a_name_of_another_form",
                  [](const TempTree&, const fs::path& home, Held&) {
                    const fs::path f = plain_folder(home, ".unpack-" + std::string(32, 'A'));
                    std::ofstream{lock_of(f)};
                    return f;
                  },
                  false},
        SweepCase{"a_lock_that_holds_data",
                  [](const TempTree&, const fs::path& home, Held&) {
                    const fs::path f = plain_folder(home, ".unpack-" + kHex);
                    std::ofstream(lock_of(f)) << "x";
                    return f;
                  },
                  false},
        SweepCase{"a_link_under_a_staging_name",
                  [](const TempTree& t, const fs::path& home, Held&) {
                    const fs::path f = home / (".unpack-" + kHex);
                    fs::create_directory_symlink(t / "outside", f);
                    std::ofstream{lock_of(f)};
                    return f;
                  },
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StagingFolder, IsLockedBeforeItAppearsAndLeavesNothingWhenRemoved) {
  TempTree t;
  const fs::path home = t.mkdir("engine-home");
  auto staging = StagingFolder::make(home);
  ASSERT_TRUE(staging) << staging.error().message;
  const fs::path folder = staging->path();
  EXPECT_EQ(folder.parent_path(), home);
  const std::string name = folder.filename().string();
  ASSERT_EQ(name.size(), 8u + 32u);
  EXPECT_TRUE(name.starts_with(".unpack-"));
  EXPECT_TRUE(fs::is_directory(folder));
  // Its lock is taken: nobody else gets it.
  const int lock = ::open(lock_of(folder).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);

  std::ofstream(folder / "left.txt") << "x";
  staging->remove();
  EXPECT_TRUE(fs::is_empty(home)) << "neither the folder nor its lock";
}

TEST(StagingFolder, MovedIntoPlaceItsLockGoesAndTheMovedFolderStays) {
  TempTree t;
  const fs::path home = t.mkdir("engine-home");
  {
    auto staging = StagingFolder::make(home);
    ASSERT_TRUE(staging);
    std::ofstream(staging->path() / "python3") << "#!";
    fs::rename(staging->path(), home / "engine");
  }  // dropped: removed as by remove()
  EXPECT_EQ(testutil::slurp(home / "engine" / "python3"), "#!");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"engine"});
}

TEST(StagingFolder, TheNextInstallRemovesAKilledInstallsFolderAndKeepsAHeldOne) {
  TempTree t;
  const fs::path home = t.mkdir("engine home");
  const fs::path killed = ChildInstall(home, false).folder();
  ChildInstall running(home, true);
  ASSERT_TRUE(fs::exists(killed / "bin" / "python3"));

  const fs::path zip = testutil::make_zip(t, "engine.zip", util::Json::array({util::Json{{"name", "bin/python3"}, {"data", "#!"}}}));
  ASSERT_TRUE(install_package(zip, home, "engine"));
  EXPECT_FALSE(there(killed));
  EXPECT_FALSE(there(lock_of(killed)));
  EXPECT_TRUE(fs::exists(running.folder() / "bin" / "python3")) << "a running install's folder stays";
  EXPECT_EQ(testutil::slurp(home / "engine" / "bin" / "python3"), "#!");

  running.kill();
  remove_stale_staging_folders(home);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"engine"}) << "no staging folder or lock of any install";
}

// In a mount namespace of its own (a child process), a file system mounted
// on a stale staging folder: kept with what it holds, and so is its lock.
TEST(StagingFolder, AFileSystemMountedOnAStaleStagingFolderIsKept) {
  TempTree t;
  const fs::path home = t.mkdir("engine-home");
  const fs::path folder = ChildInstall(home, false).folder();
  const auto outcome = testutil::in_private_mounts([&]() -> std::string {
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) return "tmpfs: " + std::string(strerror(errno));
    std::ofstream(folder / "mounted.txt") << "m";
    remove_stale_staging_folders(home);
    std::string problems;
    if (testutil::slurp(folder / "mounted.txt") != "m") problems += "the mounted file went\n";
    if (!fs::exists(lock_of(folder))) problems += "the lock went\n";
    return problems;
  });
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
  EXPECT_EQ(outcome.problems, "");
}

}  // namespace
}  // namespace engine
