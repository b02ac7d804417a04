// SPDX-License-Identifier: MIT
// Removals where the file system cannot refuse to replace in a rename:
// RENAME_NOREPLACE answers EINVAL on ntfs-3g and other FUSE file systems
// and on network file systems (a preloaded shim makes the system answer so
// here), with hard links or without them (FAT, exFAT; the shim refuses
// links too), and on a FAT stick itself. A program of the user's renames a
// file of theirs onto the very name the app is removing, round after round,
// at moments spread over the removal: the user's file is never lost, nor
// left under a hidden name, and each removal that answered success removed
// only the app's own file.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "private_mounts.h"
#include "temp_tree.h"
#include "usb_stick.h"
#include "util/folder_fd.h"

namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

enum class Fallback { shim_with_links, shim_without_links, fat_stick };

void PrintTo(Fallback f, std::ostream* os) {
  constexpr const char* kNames[] = {"shim_with_links", "shim_without_links", "fat_stick"};
  *os << kNames[static_cast<int>(f)];
}

constexpr const char* kShimmedRun = "TRAKO_TEST_SHIMMED";

// Runs the current test again in a process of this program with the shim
// preloaded (and links refused when asked); its output when it failed.
std::string rerun_with_shim(bool no_links) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::setenv("LD_PRELOAD", TRAKO_NO_RENAME_FLAGS_SHIM, 1);
    ::setenv(kShimmedRun, "1", 1);
    if (no_links) ::setenv("TRAKO_TEST_NO_LINKS", "1", 1);
    ::execl("/proc/self/exe", "core_tests", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  const std::string output = testutil::read_to_end(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.find("[  PASSED  ] 1 test.") == std::string::npos)
    return output.empty() ? "the run failed" : output;
  return {};
}

std::string slurp(const fs::path& p) { return testutil::slurp(p); }

struct Race {
  int rounds = 0;
  int met_users_file = 0;  // rounds whose removal found the user's file under the name
  std::string problems;
};

// Each round: the app's file "vocals.wav" and the user's "mine.wav"; the
// user renames theirs onto "vocals.wav" (a plain rename, which replaces)
// while the app removes its file "vocals.wav".
Race race(const fs::path& dir, int rounds) {
  Race r;
  r.rounds = rounds;
  const util::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return {rounds, 0, "cannot open the folder"};
  for (int round = 0; round < rounds; ++round) {
    const std::string users = fmt::format("mine, round {}", round);
    std::ofstream(dir / "vocals.wav") << fmt::format("the app's, round {} ({})", round, std::string(round % 7, '.'));
    std::ofstream(dir / "mine.wav") << users;
    // The app removes its own file, as it knows it (a run's record, a settled look).
    const auto apps = util::file_id_at(folder.get(), "vocals.wav");
    if (!apps) return {rounds, 0, "cannot look at the app's file"};
    std::atomic<bool> go{false};
    // Spread over the removal's steps: from at once to about 60 microseconds in.
    const auto delay = std::chrono::nanoseconds((round * 7919) % 60'000);
    std::thread user([&] {
      while (!go.load()) {
      }
      const auto from = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - from < delay) {
      }
      (void)::rename((dir / "mine.wav").c_str(), (dir / "vocals.wav").c_str());
    });
    go = true;
    const util::RemoveResult removed =
        util::remove_entry_at(folder.get(), "vocals.wav", dir / "vocals.wav", {.expected = *apps});
    user.join();
    if (removed.error == ESTALE) ++r.met_users_file;
    // Where the user's bytes are now: under a name of their own, never gone or hidden.
    bool found = false, hidden = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (slurp(e.path()) != users) continue;
      const std::string name = e.path().filename().string();
      if (name.starts_with(".trako-")) hidden = true;
      else found = true;
    }
    if (!found)
      r.problems += fmt::format("round {}: the user's file is {} (the removal answered {})\n", round,
                                hidden ? "hidden" : "gone", removed.ok() ? "success" : std::strerror(removed.error));
    if (!removed.ok() && removed.error != ESTALE)
      r.problems += fmt::format("round {}: {}\n", round, removed.describe());
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  }
  return r;
}

class NoReplaceFallback : public testing::TestWithParam<Fallback> {};

TEST_P(NoReplaceFallback, ARacingRenameNeverLosesTheUsersFile) {
  const Fallback f = GetParam();
  if (f == Fallback::fat_stick) {
    IN_PRIVATE_MOUNTS();
  } else if (std::getenv(kShimmedRun) == nullptr) {
    EXPECT_EQ(rerun_with_shim(f == Fallback::shim_without_links), "");
    return;
  }
  TempTree t;
  testutil::UsbStick stick;
  fs::path dir = t.mkdir("folder");
  int rounds = 3000;
  if (f == Fallback::fat_stick) {
    if (const std::string why = stick.make(testutil::Stick::fat32, t / "usb", 64); !why.empty()) GTEST_SKIP() << why;
    dir = stick / "folder";
    fs::create_directory(dir);
    rounds = 200;  // a FUSE daemon answers every step: fewer rounds, the same spread
  }
  {
    // The system answers as such a file system does.
    std::ofstream(dir / "a") << "a";
    errno = 0;
    EXPECT_EQ(::renameat2(AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "b").c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EINVAL);
    if (f == Fallback::shim_without_links || f == Fallback::fat_stick) {
      EXPECT_NE(::linkat(AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "c").c_str(), 0), 0);
      EXPECT_EQ(errno, EPERM);
    }
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  }
  const Race r = race(dir, rounds);
  EXPECT_EQ(r.problems, "");
  EXPECT_GT(r.met_users_file, 0) << "the user's rename never came first: the race was not run";
  RecordProperty("rounds", r.rounds);
  RecordProperty("met_users_file", r.met_users_file);
}

// A file and a folder given a public name from a private one, never over
// what stands there: linked, or, without links, made anew with the bytes,
// mode and times; a folder through an empty folder that claims the name.
class MovesWithoutNoReplace : public testing::TestWithParam<Fallback> {};

TEST_P(MovesWithoutNoReplace, NeverReplaceAndKeepTheBytes) {
  const Fallback f = GetParam();
  if (std::getenv(kShimmedRun) == nullptr) {
    EXPECT_EQ(rerun_with_shim(f == Fallback::shim_without_links), "");
    return;
  }
  TempTree t;
  const fs::path dir = t.mkdir("folder");
  const util::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::ofstream(dir / ".private") << "the bytes";
  ::chmod((dir / ".private").c_str(), 0640);
  const struct timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 123'000'000}};
  ASSERT_EQ(::utimensat(folder.get(), ".private", old_times, 0), 0);
  std::ofstream(dir / "taken.wav") << "the user's";

  EXPECT_EQ(util::rename_new_at(folder.get(), ".private", "taken.wav"), EEXIST);
  EXPECT_EQ(slurp(dir / "taken.wav"), "the user's");
  EXPECT_EQ(slurp(dir / ".private"), "the bytes");
  ASSERT_EQ(util::rename_new_at(folder.get(), ".private", "free.wav"), 0);
  EXPECT_FALSE(fs::exists(dir / ".private"));
  EXPECT_EQ(slurp(dir / "free.wav"), "the bytes");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "free.wav").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(info.st_nlink, 1u);

  fs::create_directory(dir / ".private-folder");
  std::ofstream(dir / ".private-folder/inside") << "inside";
  fs::create_directory(dir / "taken");
  std::ofstream(dir / "taken/theirs") << "theirs";
  EXPECT_EQ(util::rename_new_at(folder.get(), ".private-folder", "taken"), EEXIST);
  EXPECT_EQ(slurp(dir / "taken/theirs"), "theirs");
  ASSERT_EQ(util::rename_new_at(folder.get(), ".private-folder", "moved"), 0);
  EXPECT_EQ(slurp(dir / "moved/inside"), "inside");
  EXPECT_FALSE(fs::exists(dir / ".private-folder"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NoReplaceFallback,
                         testing::Values(Fallback::shim_with_links, Fallback::shim_without_links, Fallback::fat_stick),
                         [](const auto& info) { return testing::PrintToString(info.param); });
INSTANTIATE_TEST_SUITE_P(Cases, MovesWithoutNoReplace,
                         testing::Values(Fallback::shim_with_links, Fallback::shim_without_links),
                         [](const auto& info) { return testing::PrintToString(info.param); });

}  // namespace
