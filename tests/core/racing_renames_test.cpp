// SPDX-License-Identifier: MIT
// Removals and an export's last step while another program of the user's
// renames around them: a thread exchanges (renameat2 RENAME_EXCHANGE) a name
// the app works on with a file or folder of the user's, again and again,
// for the whole call, and stops on an even count, so that each name holds
// what it held before. Whatever the call met under the name, every file of
// the user's is still there afterwards, in one of the two places, byte for
// byte, and every refusal is a Spanish sentence. And on file systems that
// give no birth times (an ext4 made with 128-byte inodes, on a loop device
// in a mount namespace of the test's own), a file of the user's that got
// the inode number of a run's file is never taken for it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "engine/job_lock.h"
#include "history/job_library.h"
#include "job_fixtures.h"
#include "job_runs.h"
#include "mix/output_file.h"
#include "mix/running_exports.h"
#include "private_mounts.h"
#include "temp_tree.h"
#include "usb_stick.h"
#include "util/folder_fd.h"

namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

// Exchanges two names as fast as it can while `body` runs: from before the
// body starts, or, given `after`, from that long after it started. It
// stops on an even count of exchanges (one more when the count is odd and
// both names are still there). Returns the longest the names stood still
// while the body ran, from the first exchange on: on a crowded machine the
// exchanging thread may wait for a processor for a second.
std::chrono::nanoseconds while_exchanging(const fs::path& a, const fs::path& b, const std::function<void()>& body,
                                          std::optional<std::chrono::microseconds> after = std::nullopt) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> started{false}, stop{false};
  std::atomic<long> exchanges{0};
  std::atomic<Clock::rep> ended{0};
  std::chrono::nanoseconds still{0};
  std::thread exchanger([&] {
    if (after) {
      // Counted from the body's start, to the microsecond.
      while (!started.load()) std::this_thread::yield();
      const auto from = Clock::now();
      while (Clock::now() - from < *after) {
      }
    }
    long done = 0;
    std::optional<Clock::time_point> last;
    while (!stop.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
        const auto now = Clock::now();
        if (last && started.load()) still = std::max(still, std::chrono::nanoseconds(now - *last));
        last = now;
        exchanges.store(++done, std::memory_order_relaxed);
      } else if (done == 0 && !after && errno != EINTR) {
        break;  // a name missing from the start: nothing to exchange
      }
    }
    const Clock::time_point end{Clock::duration(ended.load())};
    if (last && end > *last) still = std::max(still, std::chrono::nanoseconds(end - *last));
    if (done % 2 != 0) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  // The body runs while the names are moving.
  while (!after && exchanges.load(std::memory_order_relaxed) < 2) std::this_thread::yield();
  started = true;
  body();
  ended = Clock::now().time_since_epoch().count();
  stop = true;
  exchanger.join();
  return still;
}

// Where a file of the user's may be after a round: under either name.
bool kept_somewhere(const fs::path& a, const fs::path& b, const std::string& bytes) {
  for (const fs::path& p : {a, b}) {
    struct stat info {};
    if (::lstat(p.c_str(), &info) == 0 && S_ISREG(info.st_mode) && testutil::slurp(p) == bytes) return true;
  }
  return false;
}

// What the system says in English: no refusal of the app's shows it.
bool is_spanish(const std::string& text) {
  for (int e : {ESTALE, ENOTEMPTY, ENOENT, EEXIST, EBUSY, EXDEV, EINVAL, EIO})
    if (text.find(std::strerror(e)) != std::string::npos) return false;
  return !text.empty();
}

// Names in a folder that the app made for a moment and should have taken away again.
std::vector<std::string> private_leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(".trako-") &&
        !e.path().filename().string().starts_with(".trako-job-"))
      out.push_back(e.path().filename().string());
  return out;
}

// --- one file, checked and then removed --------------------------------------

TEST(RacingRenames, RemovingACheckedFileNeverRemovesOneExchangedForIt) {
  constexpr int kCalls = 10'000;
  TempTree t;
  const fs::path folder = t.mkdir("Song-1");
  const fs::path users = t.mkdir("Música") / "user.wav";
  const util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  int lost = 0, refused = 0;
  for (int call = 0; call < kCalls; ++call) {
    std::ofstream(folder / "stem.wav") << "the run's";
    std::ofstream(users) << "mine";
    const auto id = util::file_id_at(dir.get(), "stem.wav");
    ASSERT_TRUE(id);
    util::RemoveResult removed;
    while_exchanging(folder / "stem.wav", users, [&] {
      removed = util::remove_entry_at(dir.get(), "stem.wav", folder / "stem.wav", {.expected = *id});
    });
    if (!kept_somewhere(folder / "stem.wav", users, "mine")) ++lost;
    if (!removed.ok()) ++refused;
    // Something of the run's that was not removed is still under one of the names.
    if (removed.ok()) {
      EXPECT_FALSE(kept_somewhere(folder / "stem.wav", users, "the run's")) << call;
    }
    ASSERT_EQ(private_leftovers(folder), std::vector<std::string>{}) << call;
    fs::remove(folder / "stem.wav");
    fs::remove(users);
  }
  EXPECT_EQ(lost, 0) << "of " << kCalls << " calls, " << refused << " refused";
}

// --- the sweep of an interrupted run's folder --------------------------------

TEST(RacingRenames, TheSweepNeverRemovesAFileOfTheUsersExchangedForTheRuns) {
  constexpr int kRounds = 3'000;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempTree t;
    const fs::path root = t.mkdir("jobs");
    const fs::path folder = root / "Song-1";
    testutil::killed_run(folder);
    testutil::make_runs_file(folder, "vocals.wav", "the run's");
    const fs::path users = t.write("Música/vocals.wav", "mine");
    while_exchanging(folder / "vocals.wav", users, [&] { engine::remove_stale_job_folders(root); });
    if (!kept_somewhere(folder / "vocals.wav", users, "mine")) ++lost;
    if (fs::exists(folder)) {
      ASSERT_EQ(private_leftovers(folder), std::vector<std::string>{}) << round;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds";
}

// --- delete_job --------------------------------------------------------------

constexpr int kUsersFiles = 50;

// How long what a delete looks at must have stood still for the delete to
// take it as the folder's (its quiet second, less the file system's coarse
// clock).
constexpr std::chrono::milliseconds kStoodStill{950};

// What is exchanged with a folder or file of the user's of the same kind
// while the job is deleted, and when the exchanges begin: before the
// delete looks at the folder, or once the look is done and the removal
// goes (at a moment that moves from round to round).
enum class Exchanged { stems_folder, stem_file };
struct DeleteCase {
  const char* name;
  Exchanged exchanged;
  bool during_the_removal;
};
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class DeleteWhileExchanging : public testing::TestWithParam<DeleteCase> {};

// A round's job folder, and what is exchanged with what of the user's.
struct DeleteRound {
  fs::path job, ours, users;
  std::vector<fs::path> files;  // the user's
};

// Exports a job folder holds besides, all removed before its stems: the
// removal takes a few milliseconds, and exchanges that start meanwhile meet it.
constexpr int kExports = 300;

DeleteRound delete_round(const TempTree& t, Exchanged exchanged, int round, bool with_exports) {
  DeleteRound r;
  r.job = testutil::write_job(t, fmt::format("jobs/Song-{}", round), {"vocals", "drums", "bass", "other"});
  for (int i = 0; with_exports && i < kExports; ++i)
    t.write(fmt::format("jobs/Song-{}/exports/mezcla-{}.wav", round, i), "mix");
  if (exchanged == Exchanged::stems_folder) {
    r.ours = r.job / "stems";
    r.users = t.mkdir(fmt::format("Música-{}/stems", round));
    for (int i = 0; i < kUsersFiles; ++i) r.files.push_back(r.users / fmt::format("pista-{:02}.wav", i));
  } else {
    r.ours = r.job / "stems" / "vocals.wav";
    r.users = t.write(fmt::format("Música-{}/vocals.wav", round));
    r.files.push_back(r.users);
  }
  for (const fs::path& f : r.files) std::ofstream(f) << "mine " << f.filename().string();
  return r;
}

TEST_P(DeleteWhileExchanging, RemovesNothingOfTheUsersAndRefusesInSpanish) {
  constexpr int kRounds = 200;
  const DeleteCase& c = GetParam();
  TempTree t;
  std::vector<DeleteRound> rounds;
  if (c.during_the_removal) {
    // Job folders as they stand a while after their jobs: the look before
    // the removal finds them still, and the removal goes at once.
    for (int round = 0; round < kRounds; ++round) rounds.push_back(delete_round(t, c.exchanged, round, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  int lost_rounds = 0, lost_files = 0, deleted = 0, stopped = 0, still_rounds = 0;
  std::chrono::nanoseconds longest_still{0};
  std::string where_lost;
  std::string english;
  for (int round = 0; round < kRounds; ++round) {
    const DeleteRound r = c.during_the_removal ? rounds[round] : delete_round(t, c.exchanged, round, false);
    std::optional<std::chrono::microseconds> after;
    // From the look to the end of the removal, over the rounds.
    if (c.during_the_removal) after = std::chrono::microseconds(30 * round);
    std::optional<util::Result<void>> reply;
    const auto still = while_exchanging(
        r.ours, r.users, [&] { reply = lib::delete_job_folder(r.job.string(), {t / "jobs"}); }, after);

    int missing = 0;
    for (const fs::path& f : r.files) {
      const std::string bytes = "mine " + f.filename().string();
      const bool kept = c.exchanged == Exchanged::stem_file
                            ? kept_somewhere(r.ours, r.users, bytes)
                            : kept_somewhere(r.ours / f.filename(), r.users / f.filename(), bytes);
      if (!kept) ++missing;
    }
    // A folder of the user's that stood in the job folder for the delete's
    // quiet second (the exchanging thread kept from a processor that long)
    // is the job's as far as anyone can tell: such a round proves nothing.
    if (missing > 0 && still >= kStoodStill) {
      ++still_rounds;
    } else if (missing > 0) {
      ++lost_rounds;
      lost_files += missing;
      // Where the first of them is now, if anywhere.
      if (where_lost.empty()) {
        where_lost = fmt::format("round {} (still {:.3f} s): {} found at", round,
                                 std::chrono::duration<double>(still).count(), r.files.front().filename().string());
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(t.root(), ec))
          if (const std::string at = e.path().string();
              e.path().filename() == r.files.front().filename() &&
              (at.find("Música-") == std::string::npos || at.find(fmt::format("Música-{}/", round)) != std::string::npos))
            where_lost += " " + at;
      }
    }
    longest_still = std::max(longest_still, still);
    if (reply->ok()) ++deleted;
    else if (!is_spanish(reply->error().message)) english = reply->error().message;
    // Refused once the removal had begun, rather than before anything went.
    else if (reply->error().message.starts_with("No se pudo eliminar")) ++stopped;
  }
  EXPECT_EQ(lost_files, 0) << lost_rounds << " of " << kRounds << " rounds lost files of the user's; the names stood "
                           << "still for at most " << std::chrono::duration<double>(longest_still).count()
                           << " s; " << where_lost;
  EXPECT_LT(still_rounds, kRounds / 10) << "the exchanges stood still too often for the rounds to show anything";
  EXPECT_EQ(english, "") << "a refusal in the system's English";
  RecordProperty("deleted", deleted);
  RecordProperty("stopped_during_the_removal", stopped);
  RecordProperty("stood_still", still_rounds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteWhileExchanging,
    testing::Values(DeleteCase{"stems_folder_throughout", Exchanged::stems_folder, false},
                    DeleteCase{"stem_file_throughout", Exchanged::stem_file, false},
                    DeleteCase{"stems_folder_during_the_removal", Exchanged::stems_folder, true},
                    DeleteCase{"stem_file_during_the_removal", Exchanged::stem_file, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- an export's last step ---------------------------------------------------

// How an export ends while its final name is exchanged with a file of the user's.
enum class ExportEnd { commit, drop };
void PrintTo(ExportEnd e, std::ostream* os) { *os << (e == ExportEnd::commit ? "commit" : "drop"); }

class ExportWhileExchanging : public testing::TestWithParam<ExportEnd> {};

TEST_P(ExportWhileExchanging, NeverReplacesNorRemovesTheUsersFile) {
  constexpr int kRounds = 500;
  TempTree t;
  const fs::path job = t.mkdir("jobs/Song-1");
  const fs::path users = t.mkdir("Música") / "mezcla.wav";
  mix::RunningExports running;
  int lost = 0, exported = 0;
  std::string english;
  for (int round = 0; round < kRounds; ++round) {
    std::ofstream(users) << "mine";
    auto reserved = mix::OutputReservation::reserve(job, "mezcla-mi-mezcla", "wav", "la mezcla", running);
    ASSERT_TRUE(reserved.ok()) << reserved.error().message;
    std::optional<mix::OutputReservation> output;
    output.emplace(std::move(*reserved));
    const std::string written = fmt::format("the export {}", round);
    ASSERT_EQ(::pwrite(output->temp_fd(), written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
    const fs::path final_path = output->final_path();
    std::optional<util::Result<void>> committed;
    while_exchanging(final_path, users, [&] {
      if (GetParam() == ExportEnd::commit) committed = output->commit();
      else output.reset();
    });
    if (!kept_somewhere(final_path, users, "mine")) ++lost;
    if (committed && committed->ok()) {
      ++exported;
      EXPECT_TRUE(kept_somewhere(final_path, users, written)) << round;
    } else if (committed && !is_spanish(committed->error().message)) {
      english = committed->error().message;
    }
    output.reset();
    ASSERT_EQ(private_leftovers(job), std::vector<std::string>{}) << round;
    for (const auto& e : fs::directory_iterator(job)) fs::remove(e.path());
    fs::remove(users);
  }
  EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds";
  EXPECT_EQ(english, "") << "a refusal in the system's English";
  EXPECT_EQ(running.count(), 0u);
  RecordProperty("exported", exported);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportWhileExchanging, testing::Values(ExportEnd::commit, ExportEnd::drop));

// --- a reused inode number ---------------------------------------------------

// A file's inode number, and its birth time (0 where the file system keeps
// none). Its change time is not asked for: asking makes the system give the
// file's next change a time finer than its clock's tick.
std::uint64_t inode_of(const fs::path& p) {
  struct statx s {};
  return ::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &s) == 0 ? s.stx_ino : 0;
}
std::uint64_t birth_ns(const fs::path& p) {
  struct statx s {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &s) != 0 || (s.stx_mask & STATX_BTIME) == 0)
    return 0;
  return static_cast<std::uint64_t>(s.stx_btime.tv_sec) * 1'000'000'000u + s.stx_btime.tv_nsec;
}

// A killed run lists vocals.wav; the user deletes it and saves a file of
// their own at once, which the file system may give the same inode number
// (and, where it keeps birth times, the same birth time within its clock's
// tick). The sweep keeps the user's file, whatever its name. Tried until
// the number comes back; none when it never does.
std::optional<std::string> users_file_on_a_reused_inode(const fs::path& jobs, const std::string& name) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const fs::path folder = jobs / fmt::format("Song-{}", attempt);
    testutil::killed_run(folder);
    testutil::make_runs_file(folder, "vocals.wav", "the run's");
    const std::uint64_t run = inode_of(folder / "vocals.wav");
    fs::remove(folder / "vocals.wav");
    std::ofstream(folder / name) << "mis notas";
    if (inode_of(folder / name) != run) continue;
    engine::remove_stale_job_folders(jobs);
    if (testutil::slurp(folder / name) != "mis notas") return fmt::format("the sweep removed {}\n", name);
    return std::string();
  }
  return std::nullopt;
}


TEST(ReusedInodes, WithoutBirthTimesTheSweepKeepsTheUsersNewFile) {
  IN_PRIVATE_MOUNTS();
  TempTree t;
  const fs::path image = t / "ext4.img";
  const fs::path at = t.mkdir("ext4");
  // A loop device needs root itself: an ordinary user's run has root only
  // in a user namespace of its own, where the kernel mounts no ext4.
  if (!testutil::root_of_the_machine())
    GTEST_SKIP() << "mounting an ext4 image on a loop device needs root, and this run is an ordinary user";
  // mkfs.ext4 is in sbin, which an ordinary user's PATH leaves out.
  if (testutil::shell("command -v mkfs.ext4 >/dev/null")) GTEST_SKIP() << "mkfs.ext4 is not installed";
  {
    std::ofstream(image).flush();
    fs::resize_file(image, 32u << 20);
  }
  ASSERT_EQ(testutil::shell(fmt::format("mkfs.ext4 -q -F -I 128 '{}' >/dev/null", image.string())), std::nullopt);
  if (auto failed = testutil::shell(fmt::format("mount -o loop '{}' '{}'", image.string(), at.string())))
    GTEST_SKIP() << "no loop device can be mounted here: " << *failed;
  const fs::path jobs = at / "jobs";
  fs::create_directories(jobs);
  {
    std::ofstream(jobs / "probe") << "x";
    ASSERT_EQ(birth_ns(jobs / "probe"), 0u) << "this ext4 keeps birth times";
    fs::remove(jobs / "probe");
  }
  const auto problems = users_file_on_a_reused_inode(jobs, "mis-notas.txt");
  ::umount2(at.c_str(), MNT_DETACH);
  ASSERT_TRUE(problems) << "the inode number never came back";
  EXPECT_EQ(*problems, "");
}

TEST(ReusedInodes, WithBirthTimesOfOneClockTickTheSweepKeepsTheUsersNewFile) {
  TempTree t;
  const fs::path jobs = t.mkdir("jobs");
  // The same name as well: nothing but the file system's own identity of
  // the file tells the two apart.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const fs::path folder = jobs / fmt::format("Song-{}", attempt);
    testutil::killed_run(folder);
    const fs::path record = folder / testutil::marker_of(folder);
    // Looking at the folder asked for its times: its next change has a fine
    // time of its own, which would come between the two files' times.
    std::ofstream(folder / "tmp").flush();
    fs::remove(folder / "tmp");
    std::ofstream(folder / "vocals.wav") << "the run's";
    const auto id = util::file_id_at(AT_FDCWD, (folder / "vocals.wav").c_str());
    ASSERT_TRUE(id);
    std::ofstream(record, std::ios::app) << engine::record_line(engine::RunRecord::Kind::file, *id);
    const std::uint64_t run = inode_of(folder / "vocals.wav");
    const std::uint64_t born = birth_ns(folder / "vocals.wav");
    fs::remove(folder / "vocals.wav");
    std::ofstream(folder / "vocals.wav") << "mine";
    if (born == 0) GTEST_SKIP() << "this file system keeps no birth times";
    if (inode_of(folder / "vocals.wav") != run || birth_ns(folder / "vocals.wav") != born) continue;
    engine::remove_stale_job_folders(jobs);
    EXPECT_EQ(testutil::slurp(folder / "vocals.wav"), "mine") << "the sweep removed the user's new file";
    return;
  }
  GTEST_SKIP() << "no file here got the same inode and birth time again";
}

}  // namespace
