// SPDX-License-Identifier: MIT
// Removals cut short: the test-only command runner, a real process, killed
// with SIGKILL at each system call of a History delete, a sweep of an
// interrupted run's folder, and an export's commit and drop (a crash, a
// power cut or a logout does the same), with a file of the user's swapped
// in or not; then what the next start does (the tidying of the job roots)
// and the History. After each: nothing of the user's gone or hidden, no
// private name left, no job folder the History does not show, and a job
// either whole or gone. The same where the file system refuses locks. A
// put-back that finds every name taken by the user's files and folders,
// its looks killed. And a few hundred kills at random moments during the
// delete of a large job.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flaky_folder.h"
#include "history/job_library.h"
#include "job_fixtures.h"
#include "job_runs.h"
#include "private_mounts.h"
#include "soon.h"
#include "temp_tree.h"
#include "usb_stick.h"
#include "util/child_process.h"
#include "util/json_read.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempTree;
using util::OrderedJson;

// Every entry below `root` (not following links): its path relative to
// `root` and, for a file, its bytes.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_regular_file() && !it->is_symlink() ? testutil::slurp(it->path()) : std::string("<folder>");
  }
  return out;
}

// The names nobody but the application should ever see for long.
std::vector<std::string> private_names(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& [rel, bytes] : contents(root)) {
    const std::string name = fs::path(rel).filename().string();
    if (name.starts_with(".trako-") || name.starts_with("recuperado-") || name.starts_with(".fuse_hidden"))
      out.push_back(rel);
  }
  return out;
}

struct Outcome {
  bool killed = false;
  std::string output;  // both outputs
  std::string last_line;  // the runner's reply
};

// The application cut short: the runner with the shim, `command` on `args`.
Outcome invoke(const TempTree& t, const std::string& command, const OrderedJson& args, long kill_at,
               const std::vector<std::string>& more_env = {}, const std::vector<std::string>& wrapper = {}) {
  util::SpawnOptions options;
  std::string preload = "LD_PRELOAD=" + std::string(TRAKO_KILL_AT_CALL_SHIM);
  std::vector<std::string> env = {"HOME=" + (t / "home").string(), "PATH=/usr/bin:/bin",
                                  "TRAKO_KILL_AT=" + std::to_string(kill_at),
                                  "TRAKO_KILL_COUNT=" + (t / "calls.txt").string()};
  for (const std::string& e : more_env) {
    // Another shim goes after this one.
    if (e.starts_with("LD_PRELOAD=")) preload += ":" + e.substr(e.find('=') + 1);
    else env.push_back(e);
  }
  env.push_back(preload);
  options.env = env;
  // A program run in between (unshare) drops the shim for the runner; it
  // is named again for it.
  std::vector<std::string> argv = wrapper;
  if (!wrapper.empty()) argv.insert(argv.end(), {"env", preload});
  argv.insert(argv.end(), {TRAKO_INVOKE_EXE, command, args.dump()});
  auto ran = util::run_captured(argv, options, 120s);
  EXPECT_TRUE(ran.ok()) << (ran ? "" : ran.error().message);
  if (!ran) return {};
  std::string out = ran->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return Outcome{ran->status.signal == SIGKILL, ran->out + ran->err, out.substr(out.rfind('\n') + 1)};
}

long calls_counted(const TempTree& t) {
  const std::string text = testutil::slurp(t / "calls.txt");
  return text.empty() ? 0 : std::stol(text);
}

// Runs `round(n, n)` for n = 1, 2, ...: the command killed before its n-th
// call, until it ends by itself twice in a row (how many calls it makes
// varies a little with the order a folder lists its entries in, which
// follows the random private names), at most `most` rounds. The number of
// the last round killed.
template <class Round>
long kill_at_each_call(Round&& round, long most) {
  long last_killed = 0;
  for (long n = 1, unkilled = 0; n <= most && unkilled < 2; ++n) {
    if (round(static_cast<int>(n), n)) {
      last_killed = n;
      unkilled = 0;
    } else {
      ++unkilled;
    }
  }
  return last_killed;
}

// What the next start does, then the History of the root. A stick's driver
// slow to answer on a busy machine leaves the root out of a listing; it is
// looked at again, as the user's next look would.
OrderedJson start_again(const fs::path& root) {
  lib::tidy_job_roots({root});
  for (int look = 1;; ++look) {
    lib::RootsFound found;
    OrderedJson listed = lib::list_jobs_blocking({root}, &found);
    if (found.not_answering.empty() || look == 5) return listed;
  }
}

std::set<std::string> listed_dirs(const OrderedJson& listed) {
  std::set<std::string> out;
  for (const auto& e : listed) out.insert(e.at("dir").get<std::string>());
  return out;
}

// Whether `bytes` are in a file below `root` under a name the user sees.
bool visible_somewhere(const fs::path& root, const std::string& bytes) {
  for (const auto& [rel, content] : contents(root)) {
    bool hidden = false;
    for (const auto& part : fs::path(rel))
      if (part.string().starts_with(".trako-")) hidden = true;
    if (!hidden && content == bytes) return true;
  }
  return false;
}

// --- a History delete ------------------------------------------------------------

const std::string kUsersBytes = "la toma buena, mi única copia";

// A job as a separation leaves it, and files of the user's beside it.
fs::path write_full_job(const TempTree& t, const std::string& rel, int extra_files = 0) {
  const fs::path job = testutil::write_job(t, rel, {"vocals", "drums", "bass", "other"});
  t.write(rel + "/requested-by.json", R"({"requester":"Claude","v":1})");
  for (int i = 0; i < extra_files; ++i) t.write(fmt::format("{}/stems/extra-{:03}.wav", rel, i), "RIFF extra");
  return job;
}

struct DeleteCase {
  const char* name;
  bool swap;  // the user's program puts its file at the song's copy while it goes
};
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

// Kills the delete before each of its calls in turn, on a copy of the
// job each time, the copies made up front under `base` (relative to the
// tree): the delete waits for a folder to have been left alone for a
// while. After the next start the job is listed whole (nothing of it
// went) or gone, and nothing else changed.
void kill_the_delete_at_each_call(const TempTree& t, const std::string& base, bool swap, int most_calls = 80) {
  std::vector<fs::path> roots;
  for (int n = 0; n <= most_calls; ++n) {
    roots.push_back(t.mkdir(fmt::format("{}r{}", base, n)));
    write_full_job(t, fmt::format("{}r{}/Canción-1", base, n));
    t.write(fmt::format("{}fuera/mine-{}.wav", base, n), kUsersBytes);
  }
  // FAT keeps times in steps of two seconds.
  std::this_thread::sleep_for(2100ms);
  const auto round = [&](int n, long kill_at) {
    const fs::path root = roots[n];
    const fs::path job = root / "Canción-1";
    const fs::path users = t / fmt::format("{}fuera/mine-{}.wav", base, n);
    const auto before = contents(root);
    std::vector<std::string> env;
    if (swap) env = {"TRAKO_SWAP_NAME=Canción-1-original.wav", "TRAKO_SWAP_FROM=" + users.string()};
    const Outcome out = invoke(t, "delete_job", {{"dir", job.string()}, {"extraDirs", {root.string()}}}, kill_at, env);
    const OrderedJson listed = start_again(root);
    SCOPED_TRACE(fmt::format("killed before call {} of the delete: {}; {}", kill_at, out.killed, out.output));
    EXPECT_EQ(private_names(root), std::vector<std::string>{});
    // Where renames cannot refuse to replace, a put-back first makes an
    // empty entry under the name (a folder claiming it, or the file its
    // bytes go into) and lists it in its note once made. Killed between
    // the two, nothing proves that entry the app's: it stays, empty, and
    // what went back took the next free name.
    const auto made_empty = [](const fs::path& p, const fs::path& next) {
      std::error_code ec;
      return fs::is_empty(p, ec) && !ec && fs::exists(next);
    };
    std::set<std::string> folders;
    for (const auto& e : fs::directory_iterator(root)) folders.insert(e.path().string());
    fs::path named = job;
    if (swap && made_empty(job, root / "Canción-1-2")) {
      folders.erase(job.string());
      named = root / "Canción-1-2";
    }
    EXPECT_EQ(listed_dirs(listed), folders) << "a job folder the History does not show";
    if (swap && !fs::exists(users)) {
      // Back under the name it was given, and no half copy of it anywhere.
      EXPECT_TRUE(visible_somewhere(root, kUsersBytes)) << "the user's file is gone or hidden";
      fs::path back = named / "Canción-1-original.wav";
      if (made_empty(back, named / "Canción-1-original-2.wav")) back = named / "Canción-1-original-2.wav";
      EXPECT_EQ(testutil::slurp(back), kUsersBytes);
      for (const auto& [rel, bytes] : contents(root))
        EXPECT_TRUE(!fs::path(rel).stem().string().ends_with("-2") || root / rel == back || root / rel == named)
            << rel << " holds " << bytes.size() << " bytes";
    }
    if (!swap && fs::exists(job)) {
      EXPECT_EQ(contents(root), before) << "a job listed is not whole";
    }
    return out.killed;
  };
  // Without a kill: the delete ends, and makes a few calls.
  ASSERT_FALSE(round(0, 0));
  ASSERT_GT(calls_counted(t), 5);
  const long total = kill_at_each_call(round, most_calls);
  ASSERT_LT(total + 2, most_calls) << "more folders needed";
  std::cout << fmt::format("the delete killed before each of its {} calls\n", total);
}

class DeleteCutShort : public testing::TestWithParam<DeleteCase> {};

TEST_P(DeleteCutShort, AtEachCallLeavesTheJobWholeOrGoneAndNothingHidden) {
  TempTree t;
  kill_the_delete_at_each_call(t, "", GetParam().swap);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteCutShort,
                         testing::Values(DeleteCase{"plain", false}, DeleteCase{"users_file_swapped_in", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same on the file systems of USB sticks, each mounted as the desktop
// mounts it: renames that cannot refuse to replace, no links (FAT, exFAT),
// no file handles (FUSE).
class DeleteCutShortOnSticks : public testing::TestWithParam<testutil::Stick> {};

TEST_P(DeleteCutShortOnSticks, AtEachCallLeavesTheJobWholeOrGoneAndNothingHidden) {
  IN_PRIVATE_MOUNTS();
  TempTree t;
  testutil::UsbStick stick;
  if (const std::string why = stick.make(GetParam(), t.mkdir("usb"), 64); !why.empty()) GTEST_SKIP() << why;
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "the user's file swapped in" : "plain");
    kill_the_delete_at_each_call(t, fmt::format("usb/stick/{}/", swap ? "swap" : "plain"), swap, 48);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DeleteCutShortOnSticks,
                         testing::Values(testutil::Stick::fat32, testutil::Stick::exfat, testutil::Stick::ntfs),
                         [](const auto& info) { return std::string(testutil::stick_name(info.param)); });

// The user's program swaps its file in for the song's copy while the delete
// moves it, and another takes the name meanwhile: the user's file goes
// back under the next free name, which the answer names, and the folder
// keeps its manifest and stays in the History.
TEST(DeletePutBack, NamesWhereTheFileIsNowAndKeepsTheJobListed) {
  TempTree t;
  const fs::path root = t.mkdir("r");
  const fs::path job = write_full_job(t, "r/Canción-1");
  const fs::path users = t.write("fuera/mine.wav", kUsersBytes);
  std::this_thread::sleep_for(1100ms);
  const Outcome out = invoke(t, "delete_job", {{"dir", job.string()}, {"extraDirs", {root.string()}}}, 0,
                             {"TRAKO_SWAP_NAME=Canción-1-original.wav", "TRAKO_SWAP_FROM=" + users.string(),
                              "TRAKO_TAKE_NAME=otro programa"});
  ASSERT_FALSE(out.killed);
  const OrderedJson reply = OrderedJson::parse(out.last_line);
  EXPECT_EQ(reply.value("error", ""),
            fmt::format(fmt::runtime(lib::kDeleteKeptElsewhere), (job / "Canción-1-original.wav").string(),
                        (job / "Canción-1-original-2.wav").string()));
  EXPECT_EQ(testutil::slurp(job / "Canción-1-original-2.wav"), kUsersBytes);
  EXPECT_EQ(testutil::slurp(job / "Canción-1-original.wav"), "otro programa");
  EXPECT_EQ(listed_dirs(start_again(root)), std::set<std::string>{job.string()});
  EXPECT_TRUE(fs::is_regular_file(job / "manifest.json"));
  EXPECT_EQ(private_names(root), std::vector<std::string>{});
}

// --- where the file system refuses locks -----------------------------------------

// Every removal's note under `root` dated an hour back: the run that wrote
// it is long gone.
void age_notes(const fs::path& root) {
  const long then = static_cast<long>(::time(nullptr)) - 3600;
  for (const auto& [rel, bytes] : contents(root))
    if (fs::path(rel).filename().string().ends_with(".nota")) testutil::set_mtime(root / rel, then);
}

// Some network and FUSE file systems refuse locks (flock of a note fails
// with ENOLCK here, through the shim): a delete killed at each of its
// calls, then, once its note is old, the next look, run the same way,
// finishes or undoes it: the job listed whole or gone, nothing hidden.
TEST(DeleteCutShortWithoutLocks, TheNextLookFinishesItOnceItsNoteIsOld) {
  constexpr int kMostCalls = 60;
  TempTree t;
  const std::string no_locks = fmt::format("TRAKO_FLOCK_FAILS={}", ENOLCK);
  std::vector<fs::path> roots;
  for (int n = 0; n <= kMostCalls; ++n) {
    roots.push_back(t.mkdir(fmt::format("r{}", n)));
    write_full_job(t, fmt::format("r{}/Canción-1", n));
  }
  std::this_thread::sleep_for(1100ms);
  long calls = 0;
  const auto round = [&](int n, long kill_at) {
    const fs::path root = roots[n];
    const fs::path job = root / "Canción-1";
    const auto before = contents(root);
    const Outcome out =
        invoke(t, "delete_job", {{"dir", job.string()}, {"extraDirs", {root.string()}}}, kill_at, {no_locks});
    calls = calls_counted(t);
    age_notes(root);
    const Outcome look = invoke(t, "list_jobs", {{"extraDirs", {root.string()}}}, 0, {no_locks});
    SCOPED_TRACE(fmt::format("killed before call {} of the delete: {}; {}", kill_at, out.killed, out.output));
    EXPECT_EQ(private_names(root), std::vector<std::string>{}) << "hidden for good";
    const OrderedJson reply = OrderedJson::parse(look.last_line, nullptr, false);
    std::set<std::string> listed, folders;
    if (!reply.is_discarded() && reply.contains("reply"))
      for (const auto& e : reply["reply"]) listed.insert(e.at("dir").get<std::string>());
    for (const auto& e : fs::directory_iterator(root)) folders.insert(e.path().string());
    EXPECT_EQ(listed, folders) << "a job folder the History does not show: " << look.output;
    if (fs::exists(job)) {
      EXPECT_EQ(contents(root), before) << "a job listed is not whole";
    }
    return out.killed;
  };
  ASSERT_FALSE(round(0, 0));
  ASSERT_GT(calls, 5);
  const long total = kill_at_each_call(round, kMostCalls);
  ASSERT_LT(total + 2, kMostCalls) << "more folders needed";
}

// A share mirrored through FUSE whose clock runs 15 minutes ahead of this
// machine's and which refuses locks (flock of a note fails, through the
// shim): a delete of a job of 50 files is held up half way, and meanwhile
// the History of a second program looks at the share, from this system
// (which tells the delete's process running), or as from another one (a pid
// namespace of its own: there only the note's age on the share's clock
// tells), or after the note was left unwritten for an hour by the share's
// clock (that look then finishes the removal itself). The job goes whole,
// nothing is left hidden, and the delete answers that it did.
struct HeldCase {
  const char* name;
  bool other_system;  // the look runs in a pid namespace of its own
  bool aged;          // the note last written an hour ago
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class DeleteHeldWhileAnotherLooks : public testing::TestWithParam<HeldCase> {};

TEST_P(DeleteHeldWhileAnotherLooks, TheJobGoesWholeAndTheDeleteSaysSo) {
  IN_PRIVATE_MOUNTS();
  const HeldCase& c = GetParam();
  TempTree t;
  testutil::FlakyFolder share;
  const std::string why = share.mount(t.mkdir("share-source"), t / "share", t / "flaky.log", 15min);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string no_locks = fmt::format("TRAKO_FLOCK_FAILS={}", ENOLCK);
  const fs::path counted = t.mkdir("share/a"), root = t.mkdir("share/b");
  for (const char* rel : {"share/a/Canción-1", "share/b/Canción-1"}) write_full_job(t, rel, 44);
  const auto delete_args = [](const fs::path& r) {
    return OrderedJson{{"dir", (r / "Canción-1").string()}, {"extraDirs", {r.string()}}};
  };
  // How many calls a delete of such a job makes.
  const Outcome whole = invoke(t, "delete_job", delete_args(counted), 0, {no_locks});
  ASSERT_EQ(whole.last_line, R"({"reply":null})") << whole.output;
  const long calls = calls_counted(t);
  ASSERT_GT(calls, 50);

  const fs::path go = t / "go";
  Outcome held;
  std::thread deleting([&] {
    held = invoke(t, "delete_job", delete_args(root), 0,
                  {no_locks, fmt::format("TRAKO_HOLD_AT={}", calls / 2), "TRAKO_HOLD_FILE=" + go.string()});
  });
  struct Release {
    fs::path go;
    std::thread& deleting;
    ~Release() {
      std::ofstream{go};
      if (deleting.joinable()) deleting.join();
    }
  } release{go, deleting};
  ASSERT_TRUE(testutil::soon([&] { return fs::exists(go.string() + ".held"); }, 60s)) << "the delete was not held";
  fs::path note;
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().ends_with(".nota")) note = e.path();
  ASSERT_FALSE(note.empty()) << "the delete has no note";
  if (c.aged) testutil::set_mtime(note, static_cast<long>(::time(nullptr)) + 15 * 60 - 3600);
  const std::vector<std::string> elsewhere = {"unshare", "--pid", "--fork"};
  const Outcome look =
      invoke(t, "list_jobs", {{"extraDirs", {root.string()}}}, 0, {no_locks}, c.other_system ? elsewhere : std::vector<std::string>{});
  EXPECT_EQ(look.last_line, R"({"reply":[]})") << look.output;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().starts_with(".trako-")) left.push_back(e.path().filename().string());
  if (c.aged) {
    EXPECT_EQ(left, std::vector<std::string>{}) << "the look did not finish the delete its note shows ended";
  } else {
    EXPECT_EQ(left.size(), 2u) << "the look did not leave the running delete alone";
  }
  std::ofstream{go};
  deleting.join();
  EXPECT_FALSE(held.killed);
  EXPECT_EQ(held.last_line, R"({"reply":null})") << held.output;
  // A FUSE library keeps a removed file still open a moment under a hidden name.
  (void)testutil::soon([&] { return contents(root).empty(); }, 10s);
  EXPECT_EQ(contents(root), (std::map<std::string, std::string>{}));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteHeldWhileAnotherLooks,
                         testing::Values(HeldCase{"looked_at_from_this_system", false, false},
                                         HeldCase{"looked_at_from_another_system", true, false},
                                         HeldCase{"its_note_an_hour_old", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Set in the run of the test below that the shim refuses locks in.
constexpr const char* kLooksMeanwhileRun = "TRAKO_TEST_LOOKS_MEANWHILE";

enum class Meanwhile { no_locks, full_disk };
void PrintTo(Meanwhile m, std::ostream* os) { *os << (m == Meanwhile::no_locks ? "no_locks" : "full_disk"); }

class DeleteWhileTheHistoryLooks : public testing::TestWithParam<Meanwhile> {};

// A removal that nothing on the disk shows running: where locks are
// refused, only its age tells a note of a removal that ended from one
// that runs, and a share whose clock is behind this machine's makes a note
// seem old at once (its notes are dated back here, as that share would
// date them); on a full disk, where a job folder goes aside without a
// note. The History's looks of the same run while the delete goes on leave
// that removal to it: the job goes whole, and no folder of it comes back
// half emptied.
TEST_P(DeleteWhileTheHistoryLooks, LooksOfTheSameRunLeaveTheRemovalToIt) {
  const bool no_locks = GetParam() == Meanwhile::no_locks;
  if (no_locks && std::getenv(kLooksMeanwhileRun) == nullptr) {
    util::SpawnOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LD_PRELOAD=" + std::string(TRAKO_KILL_AT_CALL_SHIM),
                                           fmt::format("TRAKO_FLOCK_FAILS={}", ENOLCK),
                                           std::string(kLooksMeanwhileRun) + "=1"};
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::vector<std::string> argv = {
        self, fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())};
    auto ran = util::run_captured(argv, options, 300s);
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out << ran->err;
    return;
  }
  if (!no_locks) IN_PRIVATE_MOUNTS();
  TempTree t;
  const fs::path root = t.mkdir("r");
  // Gone before the tree is.
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount;
  if (!no_locks) {
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    unmount.at = root;
  }
  const fs::path job = write_full_job(t, "r/Canción-1", 2000);
  if (!no_locks) {
    std::FILE* filler = std::fopen((t / "r" / "relleno.bin").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
  std::atomic<bool> done{false};
  std::atomic<long> looks{0};
  std::thread looking([&] {
    while (!done.load()) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(root, ec))
        if (no_locks && e.path().filename().string().ends_with(".nota"))
          testutil::set_mtime(e.path(), static_cast<long>(::time(nullptr)) - 3600);
      (void)lib::list_jobs_blocking({root});
      ++looks;
    }
  });
  const auto deleted = lib::delete_job_folder(job.string(), {root});
  done = true;
  looking.join();
  EXPECT_TRUE(deleted.ok()) << deleted.error().message;
  auto left = contents(root);
  left.erase("relleno.bin");
  EXPECT_EQ(left, (std::map<std::string, std::string>{}));
  EXPECT_GT(looks.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteWhileTheHistoryLooks, testing::Values(Meanwhile::no_locks, Meanwhile::full_disk),
                         [](const auto& info) {
                           return std::string(info.param == Meanwhile::no_locks ? "no_locks" : "full_disk");
                         });

// --- a put-back that finds every name taken ---------------------------------------

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A removal of the user's cut short once the entry it moved aside proved
// not to be the one meant (another program of the user's had swapped a
// file of its own in): the entry under its private name, and the note as
// the app writes it, naming `name` and proving another file.
void aside_and_noted(const fs::path& folder, const std::string& token, const std::string& name,
                     const std::string& bytes) {
  const fs::path hidden = folder / (".trako-quitando-" + token);
  std::ofstream(hidden) << bytes;
  struct stat info {};
  ASSERT_EQ(::lstat(hidden.c_str(), &info), 0);
  const auto dev = (static_cast<std::uint64_t>(major(info.st_dev)) << 32) | minor(info.st_dev);
  const auto mtime = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                     static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  const fs::path note = folder / (".trako-quitando-" + token + ".nota");
  std::ofstream(note) << fmt::format("trako-quitando 1\n{}\nm 32768 {} {} 0 - 1 {} {} -\nfin\n", hex(name), dev,
                                     info.st_ino + 1, info.st_size + 1, mtime);
  ::chmod(note.c_str(), 0600);
}

// Every entry below `root` but the app's own: its inode, and for a file its bytes.
std::map<std::string, std::string> users_entries(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, bytes] : contents(root)) {
    if (rel.starts_with(".trako-")) continue;
    struct stat info {};
    ::lstat((root / rel).c_str(), &info);
    out[rel] = fmt::format("{} {}", info.st_ino, bytes);
  }
  return out;
}

struct TakenCase {
  const char* name;
  bool no_replace;  // renames that cannot refuse to replace, and no links (FAT)
};
void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

class PutBackAllTaken : public testing::TestWithParam<TakenCase> {};

// The entry's name, and every numbered name after it, taken by the user's
// files (one of them empty) and folders (one of them empty): three looks of
// the History, the second killed at a call of its put-back, leave every
// one of them where and what it was, and the note as it was; the entry
// waits under its private name, and goes back once its name is free.
TEST_P(PutBackAllTaken, ThreeLooksAndAKillLeaveEveryEntryOfTheUsersAsItWas) {
  TempTree t;
  std::vector<std::string> env;
  if (GetParam().no_replace) env = {"LD_PRELOAD=" + std::string(TRAKO_NO_RENAME_FLAGS_SHIM), "TRAKO_TEST_NO_LINKS=1"};
  const std::string token = "00000000000000aa";
  int n = 0;
  for (const long kill_at : {1, 2, 3, 5, 8, 13, 40, 99, 150, 297, 400}) {
    const fs::path root = t.mkdir(fmt::format("r{}", n++));
    t.write(fmt::format("r{}/song.wav", n - 1), "mine");
    for (int k = 2; k <= 99; ++k) {
      const fs::path p = root / fmt::format("song-{}.wav", k);
      if (k == 7) std::ofstream{p};
      else if (k == 9) fs::create_directory(p);
      else if (k == 20) t.write(fmt::format("r{}/song-20.wav/dentro.txt", n - 1), "mine too");
      else std::ofstream(p) << "mine " << k;
    }
    aside_and_noted(root, token, "song.wav", "aside");
    const fs::path note = root / (".trako-quitando-" + token + ".nota");
    const auto users = users_entries(root);
    const std::string noted = testutil::slurp(note);
    const OrderedJson args = {{"extraDirs", {root.string()}}};
    const Outcome first = invoke(t, "list_jobs", args, 0, env);
    const Outcome second = invoke(t, "list_jobs", args, kill_at, env);
    const Outcome third = invoke(t, "list_jobs", args, 0, env);
    SCOPED_TRACE(fmt::format("the second look killed before call {}: {}; {}", kill_at, second.killed, third.output));
    EXPECT_EQ(users_entries(root), users);
    EXPECT_EQ(testutil::slurp(root / (".trako-quitando-" + token)), "aside");
    EXPECT_EQ(testutil::slurp(note), noted) << "the note grew";
    if (!second.killed) break;
  }
  // Its name free again, the next look puts it back there.
  const fs::path root = t / fmt::format("r{}", n - 1);
  fs::rename(root / "song.wav", t / "fuera.wav");
  invoke(t, "list_jobs", {{"extraDirs", {root.string()}}}, 0, env);
  EXPECT_EQ(testutil::slurp(root / "song.wav"), "aside");
  EXPECT_EQ(private_names(root), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, PutBackAllTaken,
                         testing::Values(TakenCase{"plain", false}, TakenCase{"no_replace_nor_links", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a sweep of an interrupted run's folder --------------------------------------

struct SweepCase {
  const char* name;
  bool users_files;  // the user put files of their own in the run's folder
  bool swap;         // and swaps one in for the run's copy of the song while it goes
};
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class SweepCutShort : public testing::TestWithParam<SweepCase> {};

// A run killed with the application, swept by the History's listing, the
// sweep killed before each of its calls in turn; after the next start the
// folder is gone, or holds the user's files alone, and nothing is hidden.
TEST_P(SweepCutShort, AtEachCallFinishesAndHidesNothing) {
  const SweepCase& c = GetParam();
  TempTree t;
  const auto make = [&](int n) {
    const fs::path root = t.mkdir(fmt::format("r{}", n));
    const fs::path folder = root / "Song-1";
    const std::string scratch = testutil::killed_run(folder);
    fs::create_directories(folder / scratch / "sub");
    testutil::make_runs_folder(folder, "stems");
    testutil::make_runs_file(folder, "Song-original.mp3", "copy of the song");
    testutil::make_runs_file(folder, "stems/drums.mp3", "drums cut short");
    std::ofstream(folder / scratch / "sub" / "input.wav") << "decoded";
    if (c.users_files) {
      std::ofstream(folder / "notas.txt") << "mine";
      std::ofstream(folder / "stems" / "piano.mp3") << "mine too";
    }
    t.write(fmt::format("fuera/mine-{}.mp3", n), kUsersBytes);
    return root;
  };
  const auto round = [&](int n, long kill_at) {
    const fs::path root = make(n);
    std::vector<std::string> env;
    if (c.swap) env = {"TRAKO_SWAP_NAME=Song-original.mp3", fmt::format("TRAKO_SWAP_FROM={}/fuera/mine-{}.mp3", t.root().string(), n)};
    const Outcome out = invoke(t, "list_jobs", {{"extraDirs", {root.string()}}}, kill_at, env);
    start_again(root);
    SCOPED_TRACE(fmt::format("killed before call {} of the sweep: {}", kill_at, out.killed));
    EXPECT_EQ(private_names(root), std::vector<std::string>{});
    std::map<std::string, std::string> expected;
    if (c.users_files) expected = {{"Song-1", "<folder>"}, {"Song-1/notas.txt", "mine"}, {"Song-1/stems", "<folder>"},
                                   {"Song-1/stems/piano.mp3", "mine too"}};
    auto left = contents(root);
    if (c.swap && !fs::exists(t / fmt::format("fuera/mine-{}.mp3", n))) {
      EXPECT_TRUE(visible_somewhere(root, kUsersBytes)) << "the user's file is gone or hidden";
      std::erase_if(left, [](const auto& e) { return e.second == kUsersBytes; });
      expected.emplace("Song-1", "<folder>");
    }
    EXPECT_EQ(left, expected);
    return out.killed;
  };
  ASSERT_FALSE(round(0, 0));
  ASSERT_GT(calls_counted(t), 5);
  const long total = kill_at_each_call(round, 400);
  EXPECT_GE(total + 5, calls_counted(t));
  std::cout << fmt::format("the sweep killed before each of its {} calls\n", total);
}

INSTANTIATE_TEST_SUITE_P(Cases, SweepCutShort,
                         testing::Values(SweepCase{"only_the_runs_files", false, false},
                                         SweepCase{"with_the_users_files", true, false},
                                         SweepCase{"users_file_swapped_in", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the start's sweep -------------------------------------------------------------

// Set in the start's run of the test below: the root it tidies.
constexpr const char* kStartRoot = "TRAKO_TEST_START_ROOT";

TEST(StartCutShortStep, Start) {
  const char* root = std::getenv(kStartRoot);
  if (root == nullptr) GTEST_SKIP() << "a step of the test below";
  lib::tidy_job_roots({root});
}

// The start's tidying of `root`, a program of its own (this one), killed
// before call `kill_at` of its removals (0: never, and its calls not
// counted), where the file system refuses locks or not.
bool start_killed_at(const TempTree& t, const fs::path& root, long kill_at, bool locks) {
  util::SpawnOptions options;
  std::vector<std::string> env = {"HOME=" + (t / "home").string(), "PATH=/usr/bin:/bin",
                                  "LD_PRELOAD=" + std::string(TRAKO_KILL_AT_CALL_SHIM),
                                  std::string(kStartRoot) + "=" + root.string()};
  if (kill_at > 0) env.push_back("TRAKO_KILL_AT=" + std::to_string(kill_at));
  if (kill_at >= 0) env.push_back("TRAKO_KILL_COUNT=" + (t / "calls.txt").string());
  if (!locks) env.push_back(fmt::format("TRAKO_FLOCK_FAILS={}", ENOLCK));
  options.env = env;
  const std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=StartCutShortStep.Start"};
  auto ran = util::run_captured(argv, options, 120s);
  EXPECT_TRUE(ran.ok()) << (ran ? "" : ran.error().message);
  if (!ran) return false;
  if (ran->status.signal != SIGKILL) {
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out << ran->err;
  }
  return ran->status.signal == SIGKILL;
}

struct StartCase {
  const char* name;
  bool manifest;     // the run wrote its manifest before it was killed
  bool users_files;  // the user put a file of their own in the run's folder
  bool earlier;      // an earlier version's run, whose marker names nothing
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartCutShort : public testing::TestWithParam<std::tuple<StartCase, bool>> {};

// The folder of a run killed with the application, tidied by a start that
// is killed before each of its calls in turn, where the file system takes
// locks and where it refuses them: the next start finishes what it began
// (nothing tells it apart from a removal that still runs but the note of
// the one that ended). No private name is left, the user's files stay as
// they were, a finished job keeps its files, and the folder of a run with
// nothing of the user's in it goes.
TEST_P(StartCutShort, AtEachCallIsFinishedByTheNextStart) {
  const auto& [c, locks] = GetParam();
  TempTree t;
  const auto make = [&](int n) {
    const fs::path root = t.mkdir(fmt::format("r{}", n));
    const fs::path folder = root / "Song-1";
    if (c.earlier) {
      testutil::killed_earlier_run(folder);
    } else {
      const std::string scratch = testutil::killed_run(folder);
      std::ofstream(folder / scratch / "input.wav") << "decoded";
      testutil::make_runs_folder(folder, "stems");
      testutil::make_runs_file(folder, "stems/drums.mp3", "drums");
      if (c.manifest) testutil::make_runs_file(folder, "manifest.json", R"({"input":"/music/Song.mp3","stems":{}})");
    }
    if (c.users_files) std::ofstream(folder / "notas.txt") << "mine";
    return root;
  };
  std::map<std::string, std::string> expected;
  if (c.manifest)
    expected = {{"Song-1", "<folder>"},
                {"Song-1/stems", "<folder>"},
                {"Song-1/stems/drums.mp3", "drums"},
                {"Song-1/manifest.json", R"({"input":"/music/Song.mp3","stems":{}})"}};
  if (c.users_files) {
    expected.emplace("Song-1", "<folder>");
    expected.emplace("Song-1/notas.txt", "mine");
  }
  const auto round = [&](int n, long kill_at) {
    const fs::path root = make(n);
    const bool killed = start_killed_at(t, root, kill_at, locks);
    start_killed_at(t, root, -1, locks);
    SCOPED_TRACE(fmt::format("the start killed before call {}: {}", kill_at, killed));
    EXPECT_EQ(private_names(root), std::vector<std::string>{});
    EXPECT_EQ(contents(root), expected);
    return killed;
  };
  ASSERT_FALSE(round(0, 0));
  ASSERT_GT(calls_counted(t), 2);
  const long total = kill_at_each_call(round, 200);
  EXPECT_GE(total + 5, calls_counted(t));
  std::cout << fmt::format("the start killed before each of its {} calls\n", total);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartCutShort,
    testing::Combine(testing::Values(StartCase{"interrupted_run", false, false, false},
                                     StartCase{"interrupted_run_with_the_users_file", false, true, false},
                                     StartCase{"finished_job", true, false, false},
                                     StartCase{"finished_job_with_the_users_file", true, true, false},
                                     StartCase{"earlier_versions_run", false, false, true},
                                     StartCase{"earlier_versions_run_with_the_users_file", false, true, true}),
                     testing::Bool()),
    [](const auto& info) {
      return fmt::format("{}{}", std::get<0>(info.param).name, std::get<1>(info.param) ? "" : "_without_locks");
    });

// --- an export's commit and drop -------------------------------------------------

struct ExportCase {
  const char* name;
  bool fail_exchange;  // the commit's exchange fails (EIO): the export is dropped
  bool swap;           // the user's program puts its file at the final name just before it
};
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

class ExportCutShort : public testing::TestWithParam<ExportCase> {};

// export_mix killed before each call of its commit (or of its drop) in
// turn; after the next start the job folder holds the whole export or none,
// the user's file under its own name, and nothing hidden.
TEST_P(ExportCutShort, AtEachCallOfTheCommitOrDropLeavesTheExportWholeOrNoneAndNothingHidden) {
  const ExportCase& c = GetParam();
  TempTree t;
  t.write("engine/worker/separate.py");
  t.write("engine/worker/.venv/bin/python");
  const fs::path ffmpeg =
      t.write("engine/tools/ffmpeg/bin/ffmpeg", "#!/bin/sh\nfor out; do :; done\nprintf 'audio' > \"$out\"\n");
  ::chmod(ffmpeg.c_str(), 0755);
  const std::string final_name = "mezcla-mi-mezcla.wav";
  const auto round = [&](int n, long kill_at) {
    const fs::path root = t.mkdir(fmt::format("r{}", n));
    const fs::path job = testutil::write_job(t, fmt::format("r{}/Canción-1", n), {"vocals", "drums"});
    const auto before = contents(job);
    const fs::path users = t.write(fmt::format("fuera/mine-{}.wav", n), kUsersBytes);
    OrderedJson stems = OrderedJson::array();
    for (const char* s : {"vocals", "drums"}) stems.push_back({{"path", (job / "stems" / (std::string(s) + ".wav")).string()}, {"gain", 1.0}});
    const OrderedJson request = {{"outputDir", job.string()}, {"stems", stems}, {"format", "wav"}, {"label", "Mi mezcla"}};
    std::vector<std::string> env = {"TRAKO_KOVI_HOME=" + (t / "engine").string(), "TRAKO_KILL_ON=rename"};
    if (c.fail_exchange) env.push_back(fmt::format("TRAKO_FAIL_EXCHANGE={}", EIO));
    if (c.swap) {
      env.push_back("TRAKO_SWAP_NAME=" + final_name);
      env.push_back("TRAKO_SWAP_FROM=" + users.string());
    }
    const Outcome out = invoke(t, "export_mix", {{"request", request}}, kill_at, env);
    start_again(root);
    SCOPED_TRACE(fmt::format("killed before call {} of the commit: {}; {}", kill_at, out.killed, out.output));
    EXPECT_EQ(private_names(root), std::vector<std::string>{});
    auto left = contents(job);
    if (c.swap && !fs::exists(users)) {
      EXPECT_EQ(left[final_name], kUsersBytes) << "the user's file is not under its own name";
      left.erase(final_name);
    } else if (left.contains(final_name)) {
      EXPECT_EQ(left[final_name], "audio") << "an export cut short is under the final name";
      left.erase(final_name);
    }
    EXPECT_EQ(left, before);
    return out.killed;
  };
  ASSERT_FALSE(round(0, 0));
  ASSERT_GT(calls_counted(t), 2);
  const long total = kill_at_each_call(round, 400);
  EXPECT_GE(total + 5, calls_counted(t));
  std::cout << fmt::format("the export killed before each of its {} calls from the commit on\n", total);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportCutShort,
                         testing::Values(ExportCase{"commit", false, false},
                                         ExportCase{"commit_meeting_the_users_file", false, true},
                                         ExportCase{"drop_after_a_failed_exchange", true, false},
                                         ExportCase{"drop_meeting_the_users_file", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- kills at random moments -------------------------------------------------------

// A few hundred deletes of a job with 300 files more than a separation
// leaves, each killed from outside at a random moment once it has begun;
// after each, the next start leaves the job whole and listed or gone,
// nothing hidden and no folder the History does not show.
TEST(DeleteKilledAtRandom, NeverLeavesAJobHalfGoneOrAnythingHidden) {
  constexpr int kRounds = 300;
  constexpr int kExtraFiles = 300;
  TempTree t;
  std::vector<fs::path> roots;
  for (int n = 0; n <= kRounds; ++n) {
    roots.push_back(t.mkdir(fmt::format("r{}", n)));
    write_full_job(t, fmt::format("r{}/Canción-1", n), kExtraFiles);
  }
  std::this_thread::sleep_for(1100ms);
  std::mt19937 random(20260179);

  // How long a delete runs once it has begun, to spread the kills over.
  std::chrono::microseconds span{0};
  int killed = 0, gone = 0, kept = 0, hidden_left = 0, invisible_left = 0, half_listed = 0;
  for (int n = 0; n <= kRounds; ++n) {
    const fs::path root = roots[n];
    const auto whole = contents(root);
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    util::SpawnOptions options;
    options.env = std::vector<std::string>{"HOME=" + (t / "home").string(), "PATH=/usr/bin:/bin",
                                           "LD_PRELOAD=" + std::string(TRAKO_KILL_AT_CALL_SHIM),
                                           "TRAKO_KILL_STARTED_FD=3"};
    options.out = util::Stdio::null;
    options.err = util::Stdio::null;
    options.pass_fds = {started[1]};
    const OrderedJson args = {{"dir", (root / "Canción-1").string()}, {"extraDirs", {root.string()}}};
    const std::vector<std::string> argv = {TRAKO_INVOKE_EXE, "delete_job", args.dump()};
    auto child = util::Child::spawn(argv, options);
    ::close(started[1]);
    ASSERT_TRUE(child.ok()) << child.error().message;
    pollfd p{started[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1);
    const auto began = std::chrono::steady_clock::now();
    if (n == 0) {
      (void)child->wait();
      span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    } else {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count())(random)));
      ::kill(child->pid(), SIGKILL);
      const auto status = child->wait();
      // A delete that ended first: on a busy machine the first one may have
      // been slower than the rest.
      if (status.ok() && status->signal == SIGKILL)
        ++killed;
      else
        span = span * 9 / 10;
    }
    ::close(started[0]);

    const OrderedJson listed = start_again(root);
    std::set<std::string> folders;
    for (const auto& e : fs::directory_iterator(root)) folders.insert(e.path().string());
    const bool hidden = !private_names(root).empty();
    const bool invisible = listed_dirs(listed) != folders;
    const bool half = !folders.empty() && !invisible && contents(root) != whole;
    hidden_left += hidden;
    invisible_left += invisible;
    half_listed += half;
    if (hidden || invisible || half)
      ADD_FAILURE() << fmt::format("round {}: {}{}{}", n, hidden ? "a private name left; " : "",
                                   invisible ? "a job folder the History does not show; " : "",
                                   half ? "a job listed that is not whole" : "");
    else if (folders.empty())
      ++gone;
    else
      ++kept;
  }
  std::cout << fmt::format(
      "{} deletes killed at random: {} finished by the next start, {} left whole and listed; {} left a private "
      "name, {} a job folder the History does not show, {} a job listed that is not whole\n",
      killed, gone - 1, kept, hidden_left, invisible_left, half_listed);
  // Most kills land in the middle of the delete.
  EXPECT_GT(killed, kRounds / 2);
  EXPECT_EQ(hidden_left + invisible_left + half_listed, 0);
}

}  // namespace
