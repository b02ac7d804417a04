// SPDX-License-Identifier: MIT
#include "lib/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "temp_tree.h"
#include "util/child_process.h"

namespace {

using namespace std::chrono_literals;
using lib::InstanceLock;

// Whether another process (util-linux's flock) can take the lock file now:
// it exits 1 when the lock is held, without waiting.
bool another_process_can_lock(const std::filesystem::path& file) {
  const std::vector<std::string> argv{"flock", "--nonblock", "--conflict-exit-code", "1", file.string(), "true"};
  auto run = util::run_captured(argv, {}, 10s);
  EXPECT_TRUE(run) << run.error().message;
  return run && run->status.success();
}

TEST(InstanceLock, OneRunHoldsTheFolderUntilItGivesItBack) {
  testutil::TempTree tmp;
  const auto file = tmp / lib::kInstanceLockName;
  auto first = InstanceLock::try_take(tmp.root());
  ASSERT_TRUE(first.held()) << first.problem();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(another_process_can_lock(file)) << "a child process, started while it is held, kept no copy";

  // A second try, even from the same process, finds it taken.
  auto second = InstanceLock::try_take(tmp.root());
  EXPECT_TRUE(second.held_elsewhere());
  EXPECT_FALSE(second.held());

  first.release();
  EXPECT_EQ(first.state(), InstanceLock::State::none);
  EXPECT_TRUE(another_process_can_lock(file));
  auto third = InstanceLock::try_take(tmp.root());
  EXPECT_TRUE(third.held()) << third.problem();

  // Moved, the lock stays held; destroyed, it is given back.
  {
    InstanceLock moved = std::move(third);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(InstanceLock::try_take(tmp.root()).held());
  }
  EXPECT_TRUE(InstanceLock::try_take(tmp.root()).held());
}

TEST(InstanceLock, AFileLeftByAnEndedRunIsTakenAgain) {
  testutil::TempTree tmp;
  tmp.write(lib::kInstanceLockName, "left by a run that was killed");
  auto lock = InstanceLock::try_take(tmp.root());
  EXPECT_TRUE(lock.held()) << lock.problem();
}

struct UnavailableCase {
  std::string name;
  std::function<void(const testutil::TempTree&)> plant;
  std::string folder;  // below the temporary root
  std::string why;     // the end of problem()
};

TEST(InstanceLock, WhatIsNoLockFileMakesTheLockUnavailableWithoutWaiting) {
  const UnavailableCase cases[] = {
      // A FIFO would block a plain open for good.
      {"a FIFO", [](const testutil::TempTree& t) { ASSERT_EQ(::mkfifo((t / "instance.lock").c_str(), 0600), 0); },
       "", "not a regular file"},
      {"a link", [](const testutil::TempTree& t) { std::filesystem::create_symlink(t / "elsewhere", t / "instance.lock"); },
       "", "Too many levels of symbolic links"},
      {"a folder", [](const testutil::TempTree& t) { t.mkdir("instance.lock"); }, "", "Is a directory"},
      {"a missing data folder", [](const testutil::TempTree&) {}, "missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    testutil::TempTree tmp;
    c.plant(tmp);
    const auto started = std::chrono::steady_clock::now();
    auto lock = InstanceLock::try_take(tmp / c.folder);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
    EXPECT_EQ(lock.state(), InstanceLock::State::unavailable) << c.name;
    EXPECT_TRUE(lock.problem().ends_with(c.why)) << c.name << ": " << lock.problem();
    EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere")) << c.name << ": the link was not followed";
  }
}

TEST(InstanceLock, ProbeTellsARunningAppWithoutTakingOrMakingAnything) {
  testutil::TempTree tmp;
  // No lock file: no run. The probe makes none.
  EXPECT_EQ(InstanceLock::probe(tmp.root()), InstanceLock::Probe::free);
  EXPECT_FALSE(std::filesystem::exists(tmp / lib::kInstanceLockName));
  EXPECT_EQ(InstanceLock::probe(tmp / "missing"), InstanceLock::Probe::free);

  auto lock = InstanceLock::try_take(tmp.root());
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(InstanceLock::probe(tmp.root()), InstanceLock::Probe::held);
  lock.release();
  EXPECT_EQ(InstanceLock::probe(tmp.root()), InstanceLock::Probe::free);
  // The probe left the lock free for the next run.
  EXPECT_TRUE(another_process_can_lock(tmp / lib::kInstanceLockName));

  testutil::TempTree fifo;
  ASSERT_EQ(::mkfifo((fifo / "instance.lock").c_str(), 0600), 0);
  EXPECT_EQ(InstanceLock::probe(fifo.root()), InstanceLock::Probe::unknown);
}

TEST(InstanceLock, ARunStartingDuringAProbeStillTakesTheLock) {
  testutil::TempTree tmp;
  const auto file = tmp / lib::kInstanceLockName;
  tmp.write(lib::kInstanceLockName, "");
  // A probe's shared lock, held here for 100 ms rather than an instant.
  const std::vector<std::string> argv{"flock", "--shared", file.string(), "sleep", "0.1"};
  auto prober = util::Child::spawn(argv);
  ASSERT_TRUE(prober);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(InstanceLock::try_take(tmp.root()).held_elsewhere()) << "without patience";
  auto lock = InstanceLock::try_take(tmp.root(), 1s);
  EXPECT_TRUE(lock.held()) << lock.problem();
  (void)prober->wait();
}

}  // namespace
