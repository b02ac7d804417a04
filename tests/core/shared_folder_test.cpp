// SPDX-License-Identifier: MIT
// Two ordinary users (not root) who share a group-writable folder (setgid,
// each with umask 002), as a studio's machine may have it. Ana separates
// into it: her job's files, requested-by.json among them, all follow her
// umask. While another run of hers goes, Beto puts a file of his into her
// job's folder; her run then fails, and Beto's file stays, with the folder.
// In Beto's History her job shows as hers, and his delete is refused before
// anything is removed.
//
// The test runs as root (as CI does) and runs each user's step as a run of
// this program of its own under that user's ids (setpriv), in a folder both
// can reach beside the program.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "history/job_library.h"
#include "job_road.h"
#include "util/child_process.h"

namespace lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::slurp;

constexpr uid_t kAna = 4201;
constexpr uid_t kBeto = 4202;
constexpr gid_t kStudio = 4242;
// Set in the steps' runs: the folder both users reach.
constexpr const char* kRootVariable = "TRAKO_TEST_SHARED_ROOT";

const char* shared_root() { return std::getenv(kRootVariable); }

// A step runs only when the test below started it as its user.
#define SHARED_STEP()                                                  \
  if (shared_root() == nullptr) GTEST_SKIP() << "a step of SharedFolder.TwoUsersOfOneFolder"; \
  const fs::path root(shared_root())

class SharedFolderSteps : public testutil::JobRoad {
 protected:
  void SetUp() override {
    if (shared_root() == nullptr) return;
    fake_worker(R"(
def write(rel, data=b"RIFF"):
    path = os.path.join(out, rel)
    with open(path, "wb") as f:
        f.write(data)
    made(path)
os.makedirs(os.path.join(out, "stems"))
made(os.path.join(out, "stems"), "d")
write("My Song-original.wav")
write("stems/drums.wav")
emit(stage="init", pct=2)
shared = os.environ["TRAKO_TEST_SHARED_ROOT"]
if os.environ.get("STEP_FAILS"):
    with open(os.path.join(shared, "notes", "started"), "w") as f:
        f.write(out)
    while not os.path.exists(os.path.join(shared, "notes", "go")):
        time.sleep(0.02)
    sys.exit(1)
write("stems/vocals.wav")
stems = {n: os.path.join(out, "stems", n + ".wav") for n in ("drums", "vocals")}
write("manifest.json", json.dumps({"input": args["--input"], "stems": stems}).encode())
emit(stage="done", pct=100)
)");
  }
  SeparateRequest request() const {
    SeparateRequest r{song};
    r.output_dir = (fs::path(shared_root()) / "compartida").string();
    return r;
  }
};

// Every entry below `folder`: its mode bits.
std::map<std::string, mode_t> modes(const fs::path& folder) {
  std::map<std::string, mode_t> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[fs::relative(e.path(), folder).string()] = st.st_mode & 07777;
  }
  return out;
}

TEST_F(SharedFolderSteps, AnaFinishesAnAssistantsJob) {
  SHARED_STEP();
  const auto id = start(request(), std::string("Claude"));
  ASSERT_TRUE(id) << failure;
  wait_for_end();
  ASSERT_EQ(record(*id)->status, JobStatus::done);
  EXPECT_EQ(modes(folder), (std::map<std::string, mode_t>{{"My Song-original.wav", 0664},
                                                          {"manifest.json", 0664},
                                                          {"requested-by.json", 0664},
                                                          {"stems", 02775},
                                                          {"stems/drums.wav", 0664},
                                                          {"stems/vocals.wav", 0664}}));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  std::ofstream(root / "notes" / "finished") << folder.string();
}

TEST_F(SharedFolderSteps, AnaFailsWhileBetoPutsAFileInHerJob) {
  SHARED_STEP();
  testutil::ScopedEnv fails("STEP_FAILS", "1");
  const auto id = start(request());
  ASSERT_TRUE(id) << failure;
  wait_for_end(120s);
  EXPECT_EQ(record(*id)->status, JobStatus::failed);
  EXPECT_EQ(slurp(folder / "de-beto.txt"), "el archivo de Beto");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(folder)) left.push_back(fs::relative(e.path(), folder));
  EXPECT_EQ(left, std::vector<std::string>{"de-beto.txt"}) << "only what her run made goes";
  EXPECT_NE(sink->events().back().payload.dump().find("porque contiene otros archivos"), std::string::npos);
}

TEST(SharedFolderBeto, PutsAFileIntoAnasRunningJob) {
  SHARED_STEP();
  const fs::path job = slurp(root / "notes" / "started");
  ASSERT_FALSE(job.empty());
  std::ofstream(job / "de-beto.txt") << "el archivo de Beto";
  ASSERT_TRUE(fs::exists(job / "de-beto.txt"));
}

TEST(SharedFolderBeto, SeesAnasJobAsHersAndCannotDeleteIt) {
  SHARED_STEP();
  const fs::path job = slurp(root / "notes" / "finished");
  const auto entries = list_jobs_blocking({root / "compartida"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("dir"), job.string());
  EXPECT_EQ(entries[0].at("owner"), fmt::format("el usuario {}", kAna));
  const auto before = modes(job);
  auto deleted = delete_job_folder(job.string(), {root / "compartida"});
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message, fmt::format(fmt::runtime(kDeleteOthersJob), job.string(),
                                                 fmt::format("el usuario {}", kAna)));
  EXPECT_EQ(modes(job), before) << "nothing removed";
}

// Runs one step of this program as `uid` of the studio's group, umask 002.
class AsUser {
 public:
  AsUser(uid_t uid, const std::string& step, const fs::path& root) {
    const std::vector<std::string> argv = {"setpriv",
                                           fmt::format("--reuid={}", uid),
                                           fmt::format("--regid={}", kStudio),
                                           "--clear-groups",
                                           "sh",
                                           "-c",
                                           "umask 002; exec \"$0\" \"$@\"",
                                           fs::read_symlink("/proc/self/exe").string(),
                                           "--gtest_filter=" + step};
    util::SpawnOptions o;
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string(kRootVariable) + "=" + root.string(),
                                     "TEST_TMPDIR=" + (root / fmt::format("tmp-{}", uid)).string(),
                                     "HOME=" + (root / fmt::format("home-{}", uid)).string()};
    o.out = util::Stdio::pipe;
    o.err = util::Stdio::null;
    auto child = util::Child::spawn(argv, o);
    if (child) child_.emplace(std::move(*child));
  }

  // The step's output once it ended, with whether it passed.
  std::pair<bool, std::string> result() {
    if (!child_) return {false, "not started"};
    std::string out = util::read_fd_to_string(std::move(child_->stdout_pipe()));
    auto status = child_->wait();
    const bool passed = status && status->success() && out.find("[  PASSED  ] 1 test.") != std::string::npos;
    return {passed, out};
  }

 private:
  std::optional<util::Child> child_;
};

TEST(SharedFolder, TwoUsersOfOneFolder) {
  if (shared_root() != nullptr) GTEST_SKIP() << "a step's run";
  if (::geteuid() != 0) GTEST_SKIP() << "running the two users' steps needs root";
  // Beside the program, a folder both users can reach (the system's
  // temporary folder may be closed to them).
  std::string pattern = (fs::read_symlink("/proc/self/exe").parent_path() / "shared-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root(pattern);
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};
  ::chmod(root.c_str(), 0755);
  const fs::path shared = root / "compartida";
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), 0, kStudio), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  fs::create_directories(root / "notes");
  ::chmod((root / "notes").c_str(), 0777);
  for (uid_t uid : {kAna, kBeto}) {
    for (const char* kind : {"tmp", "home"}) {
      const fs::path own = root / fmt::format("{}-{}", kind, uid);
      fs::create_directories(own);
      ASSERT_EQ(::chown(own.c_str(), uid, kStudio), 0);
    }
  }
  // Where the users cannot run this program (a build tree closed to them), there is nothing to show.
  const std::vector<std::string> probe = {"setpriv", fmt::format("--reuid={}", kAna),
                                          fmt::format("--regid={}", kStudio), "--clear-groups", "test", "-x",
                                          fs::read_symlink("/proc/self/exe").string()};
  auto reach = util::run_captured(probe, {}, 30s);
  if (!reach || !reach->status.success()) GTEST_SKIP() << "the other users cannot run this program here";

  auto [finished, finished_out] = AsUser(kAna, "SharedFolderSteps.AnaFinishesAnAssistantsJob", root).result();
  ASSERT_TRUE(finished) << finished_out;

  AsUser failing(kAna, "SharedFolderSteps.AnaFailsWhileBetoPutsAFileInHerJob", root);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(root / "notes" / "started") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto [put, put_out] = AsUser(kBeto, "SharedFolderBeto.PutsAFileIntoAnasRunningJob", root).result();
  std::ofstream(root / "notes" / "go") << "go";
  EXPECT_TRUE(put) << put_out;
  auto [failed, failed_out] = failing.result();
  EXPECT_TRUE(failed) << failed_out;

  auto [refused, refused_out] = AsUser(kBeto, "SharedFolderBeto.SeesAnasJobAsHersAndCannotDeleteIt", root).result();
  EXPECT_TRUE(refused) << refused_out;
}

}  // namespace
}  // namespace lib
