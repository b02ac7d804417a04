// SPDX-License-Identifier: MIT
// The user's files in and around a job folder, through every way a real
// run ends: the development engine's worker on tiny models separates a
// song; once its folder holds the song's copy the worker is held still
// while the user puts links (to files of theirs outside the job) and files
// of their own at names the run uses (the stems folder and stems in it,
// requested-by.json, a sing-along copy, the song's copy itself); then the
// job finishes, fails, is cancelled, loses its worker, loses the app (then
// the restarted app sweeps), or fills its disk. Whatever the ending, the
// user's files are byte for byte as they were, nothing outside the job is
// written, and what the run made goes only where the run ended without a
// result.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "soon.h"
#include "engine/worker_monitor.h"
#include "engine_cmds/separation.h"
#include "private_mounts.h"
#include "real_engine.h"
#include "util/json_read.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::soon;
using namespace std::chrono_literals;
using testutil::slurp;

enum class Ending { done, failed, cancelled, killed_worker, killed_app, full_disk };

void PrintTo(Ending e, std::ostream* os) {
  constexpr const char* kNames[] = {"done", "failed", "cancelled", "killed_worker", "killed_app", "full_disk"};
  *os << kNames[static_cast<int>(e)];
}

// Every entry below `folder`, links not followed: a file's bytes, a link's
// target, "<folder>" for a folder.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), folder).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<folder>";
    else out[rel] = slurp(it->path());
  }
  return out;
}

// The processes whose command line names `folder` (the worker and its children).
std::vector<pid_t> processes_on(const fs::path& folder) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = testutil::process_file(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(folder.string()) != std::string::npos && line.find("--out") != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Whether every thread of the process has ended: a killed process's leader
// is a zombie while its other threads still end, and they hold its files.
bool all_threads_ended(pid_t pid) {
  std::error_code ec;
  int alive = 0;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
    if (!testutil::process_ended(std::stol(task.path().filename().string()))) ++alive;
  return alive == 0;
}

// Waits until `probe` holds, polling every few milliseconds.
class RunEndings : public testutil::RealSeparation, public testing::WithParamInterface<Ending> {
 protected:
  void SetUp() override {
    // A full disk runs again in a mount namespace of its own, which does the work.
    if (GetParam() == Ending::full_disk && !testutil::in_private_mounts_run()) return;
    RealSeparation::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"mi-set.txt", "voces.txt", "bateria.txt", "cantar.txt"})
      t.write(std::string("fuera/") + name, fmt::format("el {} del usuario, su única copia\n", name));
    t.write("fuera/Demo Song-original.wav", "mi propia copia");
  }

  // What the user puts into the job folder `f` while the worker is held still.
  void plant(const fs::path& f) {
    fs::create_directory(f / "stems");
    fs::create_symlink(t / "fuera/voces.txt", f / "stems/vocals.wav");
    fs::create_symlink(t / "fuera/bateria.txt", f / "stems/drums.wav");
    fs::create_symlink(t / "fuera/mi-set.txt", f / "requested-by.json");
    fs::create_symlink(t / "fuera/cantar.txt", f / "Demo Song-para-cantar.wav");
    for (const auto& [rel, bytes] : users_files()) {
      fs::create_directories((f / rel).parent_path());
      std::ofstream(f / rel) << bytes;
    }
    // The run's own copy of the song, replaced by the user's file of that name.
    fs::copy_file(t / "fuera/Demo Song-original.wav", f / "mi-copia.tmp");
    fs::rename(f / "mi-copia.tmp", f / "Demo Song-original.wav");
  }

  static std::map<std::string, std::string> users_files() {
    return {{"notas.txt", "mis notas"},
            {"trako-kovi-mixes_01/mezcla.wav", "mi mezcla"},
            {"Larga-para-cantar.wav", "mi versión larga"},
            {"stems/piano.wav", "mi piano"},
            {"stems/guitar.flac", "mi guitarra"}};
  }

  // Every file of the user's where it was put, byte for byte, and the links as links.
  void expect_users_files(const fs::path& f) {
    for (const auto& [rel, bytes] : users_files()) EXPECT_EQ(slurp(f / rel), bytes) << rel;
    EXPECT_EQ(slurp(f / "Demo Song-original.wav"), "mi propia copia");
    for (const char* link : {"stems/vocals.wav", "stems/drums.wav", "requested-by.json", "Demo Song-para-cantar.wav"})
      EXPECT_TRUE(fs::is_symlink(f / link)) << link;
  }

  // What the run made, gone: its stems folder, its scratch folder, its record.
  void expect_nothing_of_the_run(const fs::path& f) {
    for (const auto& entry : fs::directory_iterator(f)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("stems-") || name.starts_with(".trako-job-") ||
                   (name.starts_with("trako-kovi-") && name != "trako-kovi-mixes_01") || name.ends_with(".tmp") ||
                   name == "manifest.json")
          << name << " stayed";
    }
  }

  // The app as a process of its own (the test runner of the commands),
  // separating into `out`; killed with its worker once the user's files
  // are in, then started again for the History, which sweeps.
  void killed_app(const fs::path& out) {
    const std::vector<std::string> argv = {
        TRAKO_INVOKE_EXE, "start_separation",
        util::OrderedJson{{"request", {{"input", song}, {"outputDir", out.string()}, {"device", "cpu"}}}}.dump()};
    util::SpawnOptions o = runner_options();
    auto app = util::Child::spawn(argv, o);
    ASSERT_TRUE(app.ok()) << app.error().message;
    fs::path f;
    std::vector<pid_t> workers;
    // The song's copy may be whole before the worker is seen running on a busy machine.
    ASSERT_TRUE(soon(
        [&] {
          for (const auto& e : fs::directory_iterator(out)) f = e.path();
          if (f.empty() || !fs::exists(f / "Demo Song-original.wav")) return false;
          workers = processes_on(f);
          return !workers.empty();
        },
        120s));
    for (pid_t p : workers) ::kill(p, SIGSTOP);
    plant(f);
    ASSERT_TRUE(app->send_signal(SIGKILL).ok());
    (void)app->wait();
    for (pid_t p : workers) ::kill(-p, SIGKILL);
    // Ended for good, every thread of it: the record's lock goes with the last.
    for (pid_t p : workers) ASSERT_TRUE(soon([&] { return all_threads_ended(p); }, 10s));

    // The run's record as the sweep will find it, shown when something stays.
    std::string record;
    for (const auto& e : fs::directory_iterator(f))
      if (e.path().filename().string().starts_with(".trako-job-")) record = slurp(e.path());
    // Started again: the History's listing sweeps the folder of the run nobody runs.
    const std::vector<std::string> list = {TRAKO_INVOKE_EXE, "list_jobs",
                                           util::OrderedJson{{"extraDirs", {out.string()}}}.dump()};
    o.out = util::Stdio::pipe;
    o.err = util::Stdio::pipe;
    auto listed = util::run_captured(list, o, 60s);
    ASSERT_TRUE(listed.ok() && listed->status.success()) << (listed ? listed->err : listed.error().message);
    expect_users_files(f);
    expect_nothing_of_the_run(f);
    if (HasFailure()) {
      std::string left;
      for (const auto& [rel, bytes] : tree(f)) left += fmt::format("  {} ({} bytes)\n", rel, bytes.size());
      ADD_FAILURE() << "the run's record:\n" << record << "the restarted app said:\n" << listed->err
                    << "the folder holds:\n" << left;
    }
  }
};

TEST_P(RunEndings, TheUsersFilesStayByteForByteAndNothingOutsideTheJobIsWritten) {
  const Ending ending = GetParam();
  if (ending == Ending::full_disk) {
    IN_PRIVATE_MOUNTS();
  }
  const fs::path out = t.mkdir("Mis separaciones");
  if (ending == Ending::full_disk) {
    // Room for the decoded song and its copy, not for the stems.
    ASSERT_EQ(::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=1300k"), 0) << std::strerror(errno);
  }
  const auto outside = tree(t / "fuera");
  const auto music = tree(t / "music");
  if (ending == Ending::killed_app) {
    killed_app(out);
  } else {
    lib::SeparateRequest request{song};
    request.output_dir = out.string();
    request.device = "cpu";
    const auto id = start(request, std::string("Claude"));
    ASSERT_TRUE(id) << failure;
    ASSERT_TRUE(soon([&] { return fs::exists(folder / "Demo Song-original.wav"); }, 120s)) << "no copy of the song";
    const auto pid = running_pid();
    ASSERT_TRUE(pid);
    // Held still while the user's files go in, and let go whatever happens.
    {
      const testutil::StoppedGroup held(static_cast<pid_t>(*pid));
      plant(folder);
      if (ending == Ending::failed) fs::remove_all(t / "engine-home/hf-home");  // its model is gone
      if (ending == Ending::killed_worker) ::kill(held.group(), SIGKILL);
    }
    if (ending == Ending::cancelled) {
      ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
    }
    wait_for_end(180s);

    const auto r = record(*id);
    ASSERT_TRUE(r);
    expect_users_files(folder);
    if (ending == Ending::done) {
      EXPECT_EQ(r->status, lib::JobStatus::done) << r->error.value_or("");
      // The stems beside the user's folder of that name; the note of who
      // asked not written through the link in its place.
      const auto manifest = util::read_json(slurp(folder / "manifest.json"));
      ASSERT_TRUE(manifest.ok());
      for (const auto& [name, path] : manifest->at("stems").items())
        EXPECT_EQ(fs::path(path.get<std::string>()).parent_path(), folder / "stems-2") << name;
      EXPECT_EQ(manifest->at("stems").size(), 4u);
    } else {
      EXPECT_EQ(r->status, lib::JobStatus::failed);
      const std::string kept = fmt::format(fmt::runtime(kFolderKept), folder.string());
      EXPECT_NE(sink->events().back().payload.dump().find(kept), std::string::npos)
          << sink->events().back().payload.dump();
      expect_nothing_of_the_run(folder);
    }
  }
  EXPECT_EQ(tree(t / "fuera"), outside) << "a file outside the job changed";
  EXPECT_EQ(tree(t / "music"), music);
}

INSTANTIATE_TEST_SUITE_P(Endings, RunEndings,
                         testing::Values(Ending::done, Ending::failed, Ending::cancelled, Ending::killed_worker,
                                         Ending::killed_app, Ending::full_disk),
                         [](const auto& info) { return testing::PrintToString(info.param); });

}  // namespace
}  // namespace engine
