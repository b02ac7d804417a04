// SPDX-License-Identifier: MIT
// When a running job's drive counts as gone: a mount taken away at once,
// a drive that fails its looks only once it has failed them for seconds;
// and the looks at a folder whose drive does not answer, which nobody
// waits for longer than they go on.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <thread>

#include "private_mounts.h"
#include "temp_tree.h"
#include "util/drive_answer.h"
#include "util/drive_watch.h"
#include "util/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::DriveLook;
using State = util::DriveLook::State;
using Clock = std::chrono::steady_clock;

struct Look {
  std::chrono::milliseconds at;
  State state;
  int errnum = 0;
};

struct VerdictCase {
  const char* name;
  std::vector<Look> looks;
  std::optional<int> gone;
};

class DriveVerdicts : public testing::TestWithParam<VerdictCase> {};

TEST_P(DriveVerdicts, GoneOnlyWhenItIs) {
  util::DriveVerdict verdict;
  const auto start = Clock::now();
  for (const Look& l : GetParam().looks) verdict.note(DriveLook{l.state, l.errnum}, start + l.at);
  EXPECT_EQ(verdict.gone(), GetParam().gone);
}

INSTANTIATE_TEST_SUITE_P(
    Looks, DriveVerdicts,
    testing::Values(
        // A hiccup, then a burst of five failed looks within a second, then answers.
        VerdictCase{"OneFailedLookThenFiveInASecond",
                    {{0ms, State::answers},
                     {1000ms, State::fails, EIO},
                     {2000ms, State::answers},
                     {3000ms, State::fails, EIO},
                     {3200ms, State::fails, EIO},
                     {3400ms, State::fails, EIO},
                     {3600ms, State::fails, EIO},
                     {3800ms, State::fails, EIO},
                     {4000ms, State::answers}},
                    std::nullopt},
        // Failing for 6 s (seven looks a second apart): gone, told by the last look's errno.
        VerdictCase{"FailingForSeconds",
                    {{0ms, State::fails, EIO}, {1000ms, State::fails, EIO}, {2000ms, State::fails, EIO},
                     {3000ms, State::fails, EIO}, {4000ms, State::fails, EIO}, {5000ms, State::fails, EIO},
                     {6000ms, State::fails, ENOTCONN}},
                    ENOTCONN},
        // Many failed looks, but within less than the time.
        VerdictCase{"ManyLooksTooSoon",
                    {{0ms, State::fails, EIO}, {1000ms, State::fails, EIO}, {2000ms, State::fails, EIO},
                     {3000ms, State::fails, EIO}, {4000ms, State::fails, EIO}, {5900ms, State::fails, EIO}},
                    std::nullopt},
        // The time, but too few looks (a look that hung in between).
        VerdictCase{"TooFewLooks", {{0ms, State::fails, EIO}, {3000ms, State::fails, EIO}, {7000ms, State::fails, EIO}},
                    std::nullopt},
        // An answer in between starts the count again.
        VerdictCase{"AnAnswerInBetween",
                    {{0ms, State::fails, EIO}, {1000ms, State::fails, EIO}, {2000ms, State::fails, EIO},
                     {3000ms, State::answers}, {4000ms, State::fails, EIO}, {5000ms, State::fails, EIO},
                     {6000ms, State::fails, EIO}, {7000ms, State::fails, EIO}},
                    std::nullopt},
        // The mount taken away: at once, whatever came before.
        VerdictCase{"AMountTakenAway", {{0ms, State::fails, EIO}, {1000ms, State::moved}}, ENODEV}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder held, renamed or removed on its own mount, still answers; its
// mount taken away lazily (the folder still open and answering) is told at
// once, and so is a stick pulled out (the folder no longer answers).
TEST(DriveLook, AMountTakenAwayIsToldAndARenameIsNot) {
  IN_PRIVATE_MOUNTS();
  testutil::TempTree t;
  const fs::path stick = t.mkdir("stick");
  ASSERT_EQ(::mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  const fs::path job = stick / "Stems/Song-1";
  fs::create_directories(job);
  util::UniqueFd folder(::open(job.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const auto held = util::held_folder(folder.get());
  ASSERT_TRUE(held);
  EXPECT_EQ(util::look_at_drive(folder.get(), *held, job).state, State::answers);

  fs::rename(job, stick / "Stems/Renamed");
  EXPECT_EQ(util::look_at_drive(folder.get(), *held, job).state, State::answers) << "renamed on its drive";
  fs::rename(stick / "Stems", stick / "Other");
  EXPECT_EQ(util::look_at_drive(folder.get(), *held, job).state, State::answers) << "its parent renamed";
  fs::create_directories(job);
  EXPECT_EQ(util::look_at_drive(folder.get(), *held, job).state, State::answers) << "another in its place";

  ASSERT_EQ(::umount2(stick.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  const DriveLook gone = util::look_at_drive(folder.get(), *held, job);
  EXPECT_EQ(gone.state, State::moved);
  // Its files are still there for what holds them open.
  EXPECT_TRUE(util::held_folder(folder.get()));
}

// A work that makes no step for longer than `quiet` while it runs (a busy
// machine that has not given it a processor) is waited for; one blocked on
// something for as long is not.
TEST(DriveAnswer, AWorkThatRunsIsWaitedForAndOneThatIsBlockedIsNot) {
  const auto runs = util::answer_within<int>("running drive", 200ms, [](util::Progress&) {
    const auto until = Clock::now() + 700ms;
    volatile std::uint64_t n = 0;
    while (Clock::now() < until) n = n + 1;
    return 5;
  });
  EXPECT_EQ(runs, 5);
  const auto began = Clock::now();
  const auto blocked = util::answer_within<int>("sleeping drive", 200ms, [](util::Progress&) {
    std::this_thread::sleep_for(1500ms);
    return 6;
  });
  EXPECT_EQ(blocked, std::nullopt);
  EXPECT_LT(Clock::now() - began, 1200ms);
}

// A work on a drive that says nothing is given up after `quiet`, and while
// it hangs no other is started for that drive; one that goes on slowly is
// waited for.
TEST(DriveAnswer, ASilentWorkIsGivenUpAndNotStartedAgain) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  const auto hangs = [&](util::Progress&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return 1;
  };
  const auto began = Clock::now();
  EXPECT_EQ(util::answer_within<int>("drive test", 300ms, hangs), std::nullopt);
  EXPECT_LT(Clock::now() - began, 3s);
  int started = 0;
  const auto again = util::ask<int>("drive test", 300ms, [&](util::Progress&) { return ++started; });
  EXPECT_FALSE(again.started()) << "a second work for a drive that hangs";
  EXPECT_EQ(util::answer_within<int>("another drive", 300ms, [](util::Progress&) { return 2; }), 2);

  // Slow, but going on: three steps, each within the quiet.
  const auto slow = util::answer_within<int>("slow drive", 300ms, [](util::Progress& p) {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(150ms);
      p.step();
    }
    return 3;
  });
  EXPECT_EQ(slow, 3);

  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Once the first has ended, the drive is asked again.
  std::optional<int> later;
  for (int i = 0; i < 200 && !later; ++i) {
    later = util::answer_within<int>("drive test", 300ms, [](util::Progress&) { return 4; });
    if (!later) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(later, 4);
}

}  // namespace
