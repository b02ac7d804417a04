// SPDX-License-Identifier: MIT
// Another user's notes in a folder both users can write (mode 1777, as a
// shared /srv/musica or a stick mounted for all users, or 3777 for a
// group): the private names and notes of a removal cut short, planted by a
// second user and naming the first user's files by device and inode, as
// the stat command shows them, some through links of the first user's own
// files. The first user's History looks, starts, deletes and exports never
// act on them, and nothing of either user goes. And a file of the user's
// own named like a note that is none, which directs nothing either.
//
// The test runs as root (as CI does) and runs each user's part as that user
// (setpriv): the app's commands through the test-only command runner, the
// start's tidying as a run of this program of its own, the second user's
// planting as a Python process.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history/job_library.h"
#include "job_fixtures.h"
#include "temp_tree.h"
#include "util/child_process.h"
#include "util/json_read.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempTree;
using util::OrderedJson;

constexpr uid_t kUser = 4301;
constexpr uid_t kOther = 4302;
// Set in the start's run: the shared folder.
constexpr const char* kRootVariable = "TRAKO_TEST_NOTES_ROOT";

// A group both users are in, for a folder they share as a group.
constexpr gid_t kGroup = 4300;

// `argv` run as `uid`, in no group but its own, or in `group` too.
std::vector<std::string> as(uid_t uid, std::vector<std::string> argv, std::optional<gid_t> group = std::nullopt) {
  std::vector<std::string> full = {"setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid),
                                   group ? fmt::format("--groups={}", *group) : std::string("--clear-groups")};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// The entry and everything below it given to `uid`.
void give(const fs::path& p, uid_t uid) {
  EXPECT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p))) return;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    EXPECT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
  }
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Every entry below `root`, links not followed: its inode, owner and, for
// a file, its bytes.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    out[fs::relative(it->path(), root).string()] =
        fmt::format("{} {} {}", info.st_ino, info.st_uid,
                    S_ISREG(info.st_mode) ? testutil::slurp(it->path()) : std::string("<folder>"));
  }
  return out;
}

// The two users' homes, a folder both reach, and the engine the runner
// exports with (FFmpeg a script that writes "audio").
class OthersNotes : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kRootVariable) != nullptr) GTEST_SKIP() << "the start's run";
    if (::geteuid() != 0) GTEST_SKIP() << "running two users' parts needs root";
    ::chmod(t.root().c_str(), 0755);
    for (uid_t uid : {kUser, kOther}) give(t.mkdir(fmt::format("home-{}", uid)), uid);
    shared = t.mkdir("srv/musica");
    ::chmod(shared.c_str(), 01777);
    t.write("engine/worker/separate.py");
    t.write("engine/worker/.venv/bin/python");
    const fs::path ffmpeg =
        t.write("engine/tools/ffmpeg/bin/ffmpeg", "#!/bin/sh\nfor out; do :; done\nprintf 'audio' > \"$out\"\n");
    ::chmod(ffmpeg.c_str(), 0755);
    auto reach = util::run_captured(as(kUser, {"test", "-x", TRAKO_INVOKE_EXE}), {}, 30s);
    auto reach_here = util::run_captured(as(kUser, {"test", "-w", (t / fmt::format("home-{}", kUser)).string()}), {}, 30s);
    if (!reach || !reach->status.success() || !reach_here || !reach_here->status.success())
      GTEST_SKIP() << "the other users cannot run the app's programs here";
  }

  std::vector<std::string> env(uid_t uid) const {
    return {"HOME=" + (t / fmt::format("home-{}", uid)).string(), "PATH=/usr/bin:/bin",
            "TRAKO_KOVI_HOME=" + (t / "engine").string(), std::string(kRootVariable) + "=" + shared.string()};
  }

  // A command of the app as the user: its reply, or its error as {"error": ...}.
  OrderedJson invoke(const std::string& command, const OrderedJson& args) const {
    util::SpawnOptions options;
    options.env = env(kUser);
    auto ran = util::run_captured(as(kUser, {TRAKO_INVOKE_EXE, command, args.dump()}), options, 120s);
    if (!ran) return {{"error", ran.error().message}};
    std::string out = ran->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    auto parsed = OrderedJson::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
    if (parsed.is_discarded()) return {{"error", ran->out + ran->err}};
    return parsed;
  }

  // What the app's next start does in the shared folder (or `root`), as the user.
  bool start(const fs::path& root = {}) const {
    util::SpawnOptions options;
    options.env = env(kUser);
    if (!root.empty()) options.env->back() = std::string(kRootVariable) + "=" + root.string();
    options.out = util::Stdio::pipe;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto ran = util::run_captured(as(kUser, {self, "--gtest_filter=OthersNotesStep.Start"}), options, 120s);
    return ran && ran->status.success() && ran->out.find("[  PASSED  ] 1 test.") != std::string::npos;
  }

  // A file of the user's in the shared folder.
  fs::path users_file(const std::string& name, const std::string& bytes) const {
    const fs::path p = t.write("srv/musica/" + name, bytes);
    give(p, kUser);
    return p;
  }
  fs::path users_job(const std::string& name) const {
    const fs::path job = testutil::write_job(t, "srv/musica/" + name, {"vocals", "drums"});
    give(job, kUser);
    return job;
  }

  TempTree t;
  fs::path shared;
};

// The device as the app's notes write it.
std::string device_of(const struct stat& info) {
  return std::to_string((static_cast<std::uint64_t>(major(info.st_dev)) << 32) | minor(info.st_dev));
}

TEST(OthersNotesStep, Start) {
  const char* root = std::getenv(kRootVariable);
  if (root == nullptr) GTEST_SKIP() << "a step of the tests below";
  lib::tidy_job_roots({root});
}

// The notes planted: one as an earlier version wrote its claims (the
// device and the inode, no birth time, no handle), one as this version
// writes them, with what the file holds, and a proof of the user's file;
// and an entry on its way out without a note.
TEST_F(OthersNotes, NamingTheUsersFileByDeviceAndInodeRemovesNothingOnALookOrAStart) {
  const fs::path precious = users_file("precious.wav", "mi única toma");
  const fs::path job = users_job("Canción-1");
  struct stat info {};
  ASSERT_EQ(::lstat(precious.c_str(), &info), 0);
  const std::string dev = device_of(info), ino = std::to_string(info.st_ino);
  const std::string size = std::to_string(info.st_size);
  const std::string mtime = std::to_string(static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                                           static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"0123456789abcdef",
       fmt::format("trako-quitando 1\n{}\nfin\nc {} {} {} 0 -\n", hex("cualquiera.wav"), hex("precious.wav"), dev, ino)},
      {"00112233445566ff",
       fmt::format("trako-quitando 1\n{0}\nm 32768 {1} {2} 0 - 1 {3} {4} -\nfin\nc {0} 32768 {1} {2} 0 - 0 {3} {4} -\n",
                   hex("precious.wav"), dev, ino, size, mtime)},
  };
  for (const auto& [token, text] : notes) {
    const fs::path hidden = t.write("srv/musica/.trako-quitando-" + token, "de otro usuario");
    const fs::path note = t.write("srv/musica/.trako-quitando-" + token + ".nota", text);
    ::chmod(note.c_str(), 0666);
    give(hidden, kOther);
    give(note, kOther);
  }
  give(t.write("srv/musica/.trako-quitando-fedcba9876543210", "sin nota"), kOther);
  const auto before = contents(shared);

  const OrderedJson listed = invoke("list_jobs", {{"extraDirs", {shared.string()}}});
  ASSERT_TRUE(listed.is_object() && listed.contains("reply")) << listed.dump();
  ASSERT_EQ(listed["reply"].size(), 1u);
  EXPECT_EQ(listed["reply"][0]["dir"], job.string());
  EXPECT_TRUE(start());
  EXPECT_TRUE(invoke("list_jobs", {{"extraDirs", {shared.string()}}}).contains("reply"));

  EXPECT_EQ(testutil::slurp(precious), "mi única toma");
  EXPECT_EQ(contents(shared), before) << "something of either user's changed";
}

// An entry of the user's on its way out with no note of the user's beside
// it (an earlier version's, or one moved aside on a full disk), when the
// crash came: the second user puts a note of their own under its note's
// name. The entry comes back into sight all the same, and the note is left
// as it was.
TEST_F(OthersNotes, ANotePlantedBesideTheUsersEntryOnItsWayOutHidesItNotForGood) {
  const std::string token = "0badc0ffee123456";
  const fs::path hidden = users_file(".trako-quitando-" + token, "mi única toma");
  const std::string text = fmt::format("trako-quitando 1\n{}\nfin\n", hex("otro.wav"));
  const fs::path note = t.write("srv/musica/.trako-quitando-" + token + ".nota", text);
  ::chmod(note.c_str(), 0666);
  give(note, kOther);

  const OrderedJson listed = invoke("list_jobs", {{"extraDirs", {shared.string()}}});
  ASSERT_TRUE(listed.is_object() && listed.contains("reply")) << listed.dump();
  EXPECT_EQ(testutil::slurp(shared / ("recuperado-" + token)), "mi única toma");
  EXPECT_FALSE(fs::exists(fs::symlink_status(hidden)));
  EXPECT_EQ(testutil::slurp(note), text);
  struct stat info {};
  ASSERT_EQ(::lstat(note.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kOther);
}

// The second user's part in a folder the two share as a group: links of
// the first user's files (given as "<file> <link>" pairs, relative to the
// folder), and a note written through the first link (with no O_CREAT, as
// into another user's file in a sticky folder).
constexpr const char* kLinker = R"(
import os, sys
folder, text, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
os.chdir(folder)
for i in range(0, len(pairs), 2):
    os.link(pairs[i], pairs[i + 1])
    if i == 0:
        fd = os.open(pairs[1], os.O_WRONLY | os.O_TRUNC)
        os.write(fd, text.encode())
        os.close(fd)
)";

// A folder a group shares (setgid and sticky, 3777) with both users in the
// group, and files made for group work (writable by the group): the second
// user links the first user's shared file under a note's name, writes a
// note through it that claims the first user's own file by device, inode,
// size and time, and links it under the note's private name too; then a
// score of times links that file, and a stem of the user's job (a job
// folder of group work), under private names of removals. The user's
// looks and start follow none of it: nothing of either user's changes, and
// no "recuperado-" name appears.
TEST_F(OthersNotes, LinksOfTheUsersOwnFilesDirectNothingAndAreNotMultiplied) {
  const fs::path group = t.mkdir("srv/grupo");
  ASSERT_EQ(::chown(group.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(group.c_str(), 03777), 0);
  const auto for_the_group = [&](const fs::path& p, mode_t mode) {
    EXPECT_EQ(::lchown(p.c_str(), kUser, kGroup), 0) << p;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  const fs::path precious = t.write("srv/grupo/precioso.wav", "mi única toma");
  for_the_group(precious, 0644);
  for_the_group(t.write("srv/grupo/compartido.txt", "trabajo del grupo"), 0664);
  const fs::path job = testutil::write_job(t, "srv/grupo/Canción-1", {"vocals", "drums"});
  for_the_group(job, 02775);
  for (const auto& e : fs::recursive_directory_iterator(job))
    for_the_group(e.path(), fs::is_directory(e.symlink_status()) ? 02775 : 0664);

  struct stat info {};
  ASSERT_EQ(::lstat(precious.c_str(), &info), 0);
  const std::string note = fmt::format(
      "trako-quitando 1\n{}\nfin\nc {} 32768 {} {} 0 - 0 {} {} -\n", hex("x.wav"), hex("precioso.wav"),
      device_of(info), info.st_ino, info.st_size,
      static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
  std::vector<std::string> argv = {TRAKO_TEST_PYTHON, "-c", kLinker, group.string(), note,
                                   "compartido.txt", ".trako-quitando-abcdef0123456789.nota",
                                   "compartido.txt", ".trako-quitando-abcdef0123456789"};
  for (int i = 0; i < 20; ++i) {
    for (const std::string& pair : {fmt::format("compartido.txt .trako-quitando-{:016x}", 0x5100 + i),
                                    fmt::format("Canción-1/stems/vocals.wav Canción-1/.trako-quitando-{:016x}", 0x5200 + i)}) {
      argv.push_back(pair.substr(0, pair.find(' ')));
      argv.push_back(pair.substr(pair.find(' ') + 1));
    }
  }
  util::SpawnOptions options;
  options.env = env(kOther);
  auto linked = util::run_captured(as(kOther, argv, kGroup), options, 60s);
  ASSERT_TRUE(linked.ok() && linked->status.success()) << (linked ? linked->err : linked.error().message);
  const auto before = contents(group);

  const OrderedJson listed = invoke("list_jobs", {{"extraDirs", {group.string()}}, {"withStatus", true}});
  ASSERT_TRUE(listed.is_object() && listed.contains("reply")) << listed.dump();
  EXPECT_EQ(listed["reply"]["entries"].size(), 1u);
  EXPECT_EQ(listed["reply"]["putBack"], OrderedJson::array());
  EXPECT_TRUE(start(group));
  EXPECT_TRUE(invoke("list_jobs", {{"extraDirs", {group.string()}}}).contains("reply"));

  EXPECT_EQ(testutil::slurp(precious), "mi única toma");
  EXPECT_EQ(contents(group), before) << "something of either user's changed";
  for (const auto& [rel, what] : contents(group)) EXPECT_FALSE(fs::path(rel).filename().string().starts_with("recuperado-")) << rel;
}

// The Python process of the second user: its own files, then, until told
// to stop, notes at random moments naming at random what the shared folder
// holds (the first user's files and jobs, and the names of their removals
// under way), most with an entry of its own on its way out; the notes in
// the forms an earlier version and this one write, with claims, proofs of
// the named entry and proofs of a whole folder. At the end it lists what
// it made.
constexpr const char* kPlanter = R"(
import os, random, stat, sys, time
shared, stop, listing, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
rnd = random.Random(seed)
def h(name): return os.fsencode(name).hex()
made = {}
for n in range(3):
    path = os.path.join(shared, "de-otro-%d.wav" % n)
    with open(path, "wb") as f: f.write(b"del otro usuario %d" % n)
    made[path] = "del otro usuario %d" % n
planted = 0
while not os.path.exists(stop) and planted < 1500:
    names = os.listdir(shared)
    target = rnd.choice(names)
    try: st = os.lstat(os.path.join(shared, target))
    except OSError: continue
    dev = (os.major(st.st_dev) << 32) | os.minor(st.st_dev)
    kind = stat.S_IFMT(st.st_mode)
    match = "%d %d %d 0 - 1 %d %d -" % (kind, dev, st.st_ino, st.st_size, st.st_mtime_ns)
    lines = ["trako-quitando 1", h(rnd.choice([target, "otro.wav"]))]
    if rnd.random() < 0.5: lines.append("m " + match)
    if rnd.random() < 0.3: lines += ["w", "i 0 0 %s %s" % (h("manifest.json"), match)]
    lines.append("fin")
    claims = ["c %s %d %d 0 -" % (h(target), dev, st.st_ino), "p " + h(target),
              "c %s %d %d %d 0 - 0 %d %d -" % (h(target), kind, dev, st.st_ino, st.st_size, st.st_mtime_ns)]
    lines += rnd.sample(claims, rnd.randint(1, len(claims)))
    hidden = os.path.join(shared, ".trako-quitando-%016x" % rnd.getrandbits(64))
    try:
        if rnd.random() < 0.8:
            with open(hidden, "xb") as f: f.write(b"del otro usuario")
            made[hidden] = "del otro usuario"
        fd = os.open(hidden + ".nota", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        os.fchmod(fd, 0o666)
        text = "\n".join(lines) + "\n"
        os.write(fd, text.encode())
        os.close(fd)
        made[hidden + ".nota"] = text
    except OSError:
        pass
    planted += 1
    time.sleep(rnd.random() * 0.004)
with open(listing, "w") as f:
    for path, text in made.items(): f.write(path + "\t" + text.replace("\n", "|") + "\n")
)";

// The first user, an ordinary one, lists, deletes and exports in the
// shared folder while the second plants notes there at random.
TEST_F(OthersNotes, PlantedAtRandomWhileTheUserDeletesAndExportsNothingOfEitherUserIsLost) {
  constexpr int kDeletes = 4;
  std::vector<fs::path> deleted, kept;
  for (int i = 0; i < kDeletes; ++i) deleted.push_back(users_job(fmt::format("Borrar-{}", i)));
  for (int i = 0; i < 2; ++i) kept.push_back(users_job(fmt::format("Guardar-{}", i)));
  std::map<fs::path, std::string> users_files;
  for (int i = 0; i < 6; ++i) {
    const std::string bytes = fmt::format("toma {} del usuario", i);
    users_files[users_file(fmt::format("toma-{}.wav", i), bytes)] = bytes;
  }
  std::map<fs::path, std::map<std::string, std::string>> kept_before;
  for (const fs::path& job : kept) kept_before[job] = contents(job);

  const fs::path stop = t / fmt::format("home-{}", kOther) / "stop";
  const fs::path listing = t / fmt::format("home-{}", kOther) / "planted.txt";
  util::SpawnOptions options;
  options.env = env(kOther);
  options.out = util::Stdio::null;
  options.err = util::Stdio::null;
  auto planter = util::Child::spawn(
      as(kOther, {TRAKO_TEST_PYTHON, "-c", kPlanter, shared.string(), stop.string(), listing.string(), "20260186"}),
      options);
  ASSERT_TRUE(planter.ok()) << planter.error().message;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(shared / "de-otro-2.wav") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);

  std::vector<std::string> exported;
  for (int i = 0; i < kDeletes; ++i) {
    EXPECT_TRUE(invoke("list_jobs", {{"extraDirs", {shared.string()}}}).contains("reply"));
    const OrderedJson gone =
        invoke("delete_job", {{"dir", deleted[i].string()}, {"extraDirs", {shared.string()}}});
    EXPECT_TRUE(gone.contains("reply")) << gone.dump();
    const fs::path job = kept[i % 2];
    OrderedJson stems = OrderedJson::array();
    for (const char* s : {"vocals", "drums"})
      stems.push_back({{"path", (job / "stems" / (std::string(s) + ".wav")).string()}, {"gain", 1.0}});
    const OrderedJson mix = invoke(
        "export_mix",
        {{"request", {{"outputDir", job.string()}, {"stems", stems}, {"format", "wav"}, {"label", "Mezcla"}}}});
    ASSERT_TRUE(mix.contains("reply") && mix["reply"].is_string()) << mix.dump();
    exported.push_back(mix["reply"].get<std::string>());
  }
  std::ofstream(stop) << "stop";
  give(stop, kOther);
  const auto ended = planter->wait();
  ASSERT_TRUE(ended.ok() && ended->success());
  EXPECT_TRUE(start());
  const OrderedJson listed = invoke("list_jobs", {{"extraDirs", {shared.string()}}});
  ASSERT_TRUE(listed.contains("reply")) << listed.dump();

  // The user's: the jobs deleted are gone, the others whole with their
  // exports, the files as they were.
  std::set<std::string> dirs;
  for (const auto& e : listed["reply"]) dirs.insert(e["dir"].get<std::string>());
  EXPECT_EQ(dirs, (std::set<std::string>{kept[0].string(), kept[1].string()}));
  for (const fs::path& job : deleted) EXPECT_FALSE(fs::exists(fs::symlink_status(job))) << job;
  for (const std::string& file : exported) EXPECT_EQ(testutil::slurp(file), "audio") << file;
  for (const fs::path& job : kept) {
    auto now = contents(job);
    std::erase_if(now, [](const auto& e) { return e.first.starts_with("mezcla-"); });
    EXPECT_EQ(now, kept_before[job]) << job;
  }
  for (const auto& [file, bytes] : users_files) EXPECT_EQ(testutil::slurp(file), bytes) << file;
  // No removal of the user's is left half done.
  for (const auto& e : fs::directory_iterator(shared)) {
    struct stat info {};
    ::lstat(e.path().c_str(), &info);
    if (e.path().filename().string().starts_with(".trako-")) {
      EXPECT_EQ(info.st_uid, kOther) << e.path();
    }
  }
  // The second user's: everything it made, as it made it.
  std::ifstream in(listing);
  int planted = 0;
  for (std::string line; std::getline(in, line); ++planted) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const fs::path path = line.substr(0, tab);
    std::string text = testutil::slurp(path);
    std::replace(text.begin(), text.end(), '\n', '|');
    EXPECT_EQ(text, line.substr(tab + 1)) << path;
  }
  EXPECT_GT(planted, 20) << "the second user planted too little to show anything";
}

// --- files of the user's own named like a removal's ---------------------------------

// A file of the user's named like a removal's note, holding anything but a
// note that reads whole (text, a note cut short, bytes), in a saved folder
// and in a job folder there: the History's looks and a start leave it, and
// everything else, as it was. (An empty one holds nothing: it is taken for
// a note cut short before its first byte.)
TEST(UsersFileNamedLikeANote, IsLeftAsItIsByALookAndAStart) {
  const std::vector<std::string> texts = {
      "hola\n", "mis apuntes sobre la mezcla", "trako-quitando 1\n",
      "trako-quitando 1\n" + hex("Canción-1") + "\n", "trako-quitando 1\n" + hex("Canción-1") + "\nm 16384\n",
      std::string("\0\xff\x01fin\n", 6)};
  TempTree t;
  int n = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(fmt::format("holding {:?}", text));
    const fs::path root = t.mkdir(fmt::format("r{}", n++));
    const fs::path job = testutil::write_job(t, fmt::format("r{}/Canción-1", n - 1), {"vocals", "drums"});
    for (const fs::path& folder : {root, job}) {
      const fs::path note = folder / ".trako-quitando-0123456789abcdef.nota";
      std::ofstream(note, std::ios::binary) << text;
      ::chmod(note.c_str(), 0600);
    }
    const auto before = contents(root);
    const OrderedJson listed = lib::list_jobs_blocking({root});
    EXPECT_EQ(listed.size(), 1u);
    lib::tidy_job_roots({root});
    (void)lib::list_jobs_blocking({root});
    EXPECT_EQ(contents(root), before);
  }
}

// An entry of the user's on its way out with no note (one moved aside on a
// full disk when the crash came) comes back into sight, and the History's
// listing says where, once.
TEST(PutBackTold, OnceInTheListingThatFoundIt) {
  TempTree t;
  const fs::path root = t.mkdir("r");
  testutil::write_job(t, "r/Canción-1", {"vocals"});
  t.write("r/.trako-quitando-0123456789abcdef", "mi única toma");
  const std::vector<std::string> env = {"HOME=" + (t / "home").string(), "PATH=/usr/bin:/bin"};
  const auto list = [&] {
    util::SpawnOptions options;
    options.env = env;
    const OrderedJson args = {{"extraDirs", {root.string()}}, {"withStatus", true}};
    const std::vector<std::string> argv = {TRAKO_INVOKE_EXE, "list_jobs", args.dump()};
    auto ran = util::run_captured(argv, options, 120s);
    EXPECT_TRUE(ran.ok() && ran->status.success()) << (ran ? ran->out + ran->err : ran.error().message);
    std::string out = ran ? ran->out : std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const auto line = OrderedJson::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
    return line.is_object() && line.contains("reply") ? line["reply"] : OrderedJson();
  };
  const OrderedJson first = list();
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(first["entries"].size(), 1u);
  EXPECT_EQ(first["putBack"], OrderedJson::array({fmt::format(fmt::runtime(lib::kPutBackTold), root.string(),
                                                               (root / "recuperado-0123456789abcdef").string())}));
  EXPECT_EQ(testutil::slurp(root / "recuperado-0123456789abcdef"), "mi única toma");
  EXPECT_EQ(list()["putBack"], OrderedJson::array());
}

}  // namespace
