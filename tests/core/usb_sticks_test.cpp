// SPDX-License-Identifier: MIT
// The whole road on a DJ's USB stick, with the development engine's real
// worker on tiny models: the song on the stick, the job folder and the
// exports on it, for ext4 and for the file systems DJs carry their music on
// (FAT32, exFAT, NTFS), each mounted the way the desktop mounts it (see
// usb_stick.h). A separation is saved and said saved, the Studio opens it,
// every export kind is saved, History deletes it, a cancelled run and a run
// whose app was killed leave nothing; a stick that fills up or is pulled
// out mid-run is told in Spanish, and a name the stick refuses too.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "engine/worker_monitor.h"
#include "engine_cmds/separation.h"
#include "lib/asset_scope.h"
#include "lib/command_table.h"
#include "private_mounts.h"
#include "real_engine.h"
#include "usb_stick.h"
#include "util/json_read.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Stick;
using testutil::slurp;
using util::OrderedJson;

template <class F>
bool soon(F probe, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The entries directly in `folder`, by name.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// Every entry below `folder` whose name is one of the app's or the worker's
// hidden or private names: a marker, a temporary file, an export's part or
// record, a scratch folder, an entry on its way out.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".trako-") || name.starts_with("trako-kovi-") || name.ends_with(".tmp"))
      out.push_back(fs::relative(it->path(), folder).string());
  }
  return out;
}

// The names a run's record gives its entries once they have them ("n"
// lines, the name in hexadecimal last).
std::set<std::string> names_in_record(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (!e.path().filename().string().starts_with(".trako-job-")) continue;
    std::istringstream lines(slurp(e.path()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("n ")) continue;
      const std::string hex = line.substr(line.rfind(' ') + 1);
      std::string name;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      out.insert(name);
    }
  }
  return out;
}

// Whether the processes of a killed run have let go of its folder: none
// holds its record's lock, and no file they held open after its removal is
// left (".fuse_hidden…": a FUSE file system keeps one until its last close).
bool let_go(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".fuse_hidden")) return false;
    if (!name.starts_with(".trako-job-") || !name.ends_with(".lock")) continue;
    const util::UniqueFd record(::open(e.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!record || ::flock(record.get(), LOCK_EX | LOCK_NB) != 0) return false;
  }
  return true;
}

class UsbSticks : public testutil::RealSeparation, public testing::WithParamInterface<Stick> {
 protected:
  void SetUp() override {
    // The work is done by the run in a mount namespace of its own.
    if (!testutil::in_private_mounts_run()) return;
    RealSeparation::SetUp();
    app.manage<lib::AssetScope>(scope);
    app.manage(std::make_shared<lib::EngineManager>(state->engine_home, state));
  }

  // The stick, mounted; skips the test where the machine cannot mount it.
  bool mount_stick(unsigned mib = 64, bool pullable = false) {
    const std::string why = stick.make(GetParam(), t.mkdir("usb"), mib, pullable);
    if (!why.empty()) {
      skipped = why;
      return false;
    }
    // The song lives on the stick, as a DJ's music does.
    fs::create_directories(stick / "Música");
    // Bytes only: a FAT stick takes no mode, which copy_file sets.
    std::ofstream(stick / "Música/Demo Song.wav", std::ios::binary) << slurp(song);
    song = (stick / "Música/Demo Song.wav").string();
    return true;
  }

  lib::SeparateRequest request() const {
    lib::SeparateRequest r{song};
    r.output_dir = (stick / "Stems").string();
    r.device = "cpu";
    return r;
  }

  OrderedJson roots() const { return OrderedJson::array({(stick / "Stems").string()}); }

  // A finished job on the stick, as the worker leaves one: four stems of
  // 3 s (tones FFmpeg makes), the song's copy and the manifest.
  fs::path finished_job() {
    const fs::path job = stick / "Stems/Demo-Song-1700000000000000000";
    fs::create_directories(job / "stems");
    OrderedJson stems = OrderedJson::object();
    int hz = 110;
    for (const char* name : {"vocals", "drums", "bass", "other"}) {
      const fs::path file = job / "stems" / (std::string(name) + ".wav");
      const std::vector<std::string> tone = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                             "-i", fmt::format("sine=frequency={}:duration=3", hz += 110), "-ac", "2",
                                             "-ar", "44100", file.string()};
      auto made = util::run_captured(tone, {}, std::chrono::seconds(60));
      EXPECT_TRUE(made.ok() && made->status.success()) << (made ? made->err : made.error().message);
      stems[name] = file.string();
    }
    std::ofstream(job / "Demo Song-original.wav", std::ios::binary) << slurp(stems["vocals"].get<std::string>());
    const OrderedJson manifest = {{"input", song}, {"model", "htdemucs"}, {"engine", "demucs"}, {"format", "wav"},
                                  {"stems", stems}, {"profile", "fast"}, {"analysis", nullptr}};
    std::ofstream(job / "manifest.json") << manifest.dump(2);
    return job;
  }

  lib::CommandResult run(std::string_view command, const OrderedJson& args) {
    return *lib::run_command(app, command, args);
  }

  // What the job's end said: its error, else its message.
  std::string end_text(const std::string& id) {
    const auto r = record(id);
    if (!r) return "no record";
    return r->error.value_or(r->message.value_or(""));
  }

  testutil::UsbStick stick;
  std::string skipped;
  std::shared_ptr<lib::CanonicalAssetScope> scope = std::make_shared<lib::CanonicalAssetScope>();
};

#define MOUNT_STICK(...)                                 \
  do {                                                   \
    if (!mount_stick(__VA_ARGS__)) GTEST_SKIP() << skipped; \
  } while (false)

TEST_P(UsbSticks, SeparatesAndTheStudioOpensTheJob) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const auto id = start(request());
  ASSERT_TRUE(id) << failure;
  wait_for_end(300s);
  const auto r = record(*id);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, lib::JobStatus::done) << end_text(*id);
  EXPECT_EQ(r->message, std::string(kJobFinishedMessage));
  // What get_job reports: the folder's files, the song's copy and the manifest.
  std::set<std::string> files;
  for (const auto& f : r->files) files.insert(fs::path(f).filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"Demo Song-original.wav", "manifest.json"}));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"Demo Song-original.wav", "manifest.json", "stems"}));
  EXPECT_EQ(names_in(folder / "stems"),
            (std::set<std::string>{"bass.wav", "drums.wav", "other.wav", "vocals.wav"}));
  EXPECT_EQ(leftovers(stick.root()), std::vector<std::string>{});

  // History lists it, the Studio opens it with every stem.
  auto listed = run("list_jobs", {{"extraDirs", roots()}});
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u) << listed->dump();
  EXPECT_EQ(listed->at(0).at("available"), true);
  auto opened = run("open_job", {{"dir", folder.string()}});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->at("stems").size(), 4u);
}

TEST_P(UsbSticks, ExportsAMixACutStemAndAStemMp4) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const fs::path job = finished_job();
  const auto stem = [&](const char* name) { return (job / "stems" / (std::string(name) + ".wav")).string(); };
  OrderedJson stems = OrderedJson::array();
  OrderedJson by_name = OrderedJson::object();
  for (const char* name : {"vocals", "drums", "bass", "other"}) {
    stems.push_back({{"path", stem(name)}, {"gain", 1.0}});
    by_name[name] = stem(name);
  }
  const auto saved = [&](const lib::CommandResult& r, const char* what) {
    if (!r.ok()) return fmt::format("{}: {}", what, r.error().message);
    const fs::path p = r->get<std::string>();
    if (p.parent_path() != job || !fs::is_regular_file(p) || fs::file_size(p) < 1000)
      return fmt::format("{}: {} is not the whole file", what, p.string());
    return std::string();
  };
  EXPECT_EQ(saved(run("export_mix", {{"request", {{"outputDir", job.string()},
                                                   {"stems", stems},
                                                   {"format", "wav"},
                                                   {"label", "Mi mezcla"}}}}),
                  "the mix"),
            "");
  EXPECT_EQ(saved(run("export_mix",
                      {{"request", {{"outputDir", job.string()},
                                    {"stems", OrderedJson::array({{{"path", stem("drums")}, {"gain", 1.0}}})},
                                    {"format", "flac"},
                                    {"label", "Batería"},
                                    {"kind", "stem"},
                                    {"range", {{"start", 0.5}, {"end", 2.0}}}}}}),
                  "the cut stem"),
            "");
  EXPECT_EQ(saved(run("export_ni_stems",
                      {{"request", {{"outputDir", job.string()}, {"stems", by_name}, {"label", "Demo Song"}}}}),
                  "the .stem.mp4"),
            "");
  EXPECT_EQ(leftovers(stick.root()), std::vector<std::string>{});
}

TEST_P(UsbSticks, HistoryDeletesAJobWhole) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const fs::path job = finished_job();
  auto listed = run("list_jobs", {{"extraDirs", roots()}});
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  auto deleted = run("delete_job", {{"dir", job.string()}, {"extraDirs", roots()}});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_FALSE(fs::exists(job)) << testing::PrintToString(names_in(job));
  EXPECT_EQ(names_in(stick / "Stems"), std::set<std::string>{});
  EXPECT_EQ(slurp(song).size(), fs::file_size(song)) << "the song stays";
}

TEST_P(UsbSticks, ACancelledRunAndARunWhoseAppWasKilledLeaveNothing) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  // Cancelled once the song's copy is written.
  auto id = start(request());
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(soon([&] { return fs::exists(folder / "Demo Song-original.wav"); }, 120s)) << "no copy of the song";
  ASSERT_TRUE(engine_cmds::cancel_separation(*state).ok());
  wait_for_end(120s);
  EXPECT_EQ(record(*id)->status, lib::JobStatus::failed);
  EXPECT_EQ(record(*id)->message, std::string(kJobCancelledMessage)) << "nothing kept, nothing to say";
  EXPECT_FALSE(fs::exists(folder)) << testing::PrintToString(names_in(folder));

  // The app killed mid-run with its worker: the next look at the History sweeps the run's folder.
  const std::vector<std::string> argv = {
      TRAKO_INVOKE_EXE, "start_separation",
      OrderedJson{{"request", {{"input", song}, {"outputDir", (stick / "Stems").string()}, {"device", "cpu"}}}}
          .dump()};
  const util::SpawnOptions o = runner_options();
  auto invoked = util::Child::spawn(argv, o);
  ASSERT_TRUE(invoked.ok()) << invoked.error().message;
  // Killed once its worker has written the song's copy whole (a copy cut
  // short under its own name on a stick without file handles is proven
  // the run's only while the run lives: the sweep keeps it).
  fs::path killed;
  std::vector<pid_t> workers;
  ASSERT_TRUE(soon(
      [&] {
        for (const auto& e : fs::directory_iterator(stick / "Stems")) killed = e.path();
        if (killed.empty()) return false;
        workers = testutil::processes_with_argument(killed.string());
        return !workers.empty() && names_in_record(killed).contains("Demo Song-original.wav");
      },
      120s));
  ASSERT_TRUE(invoked->send_signal(SIGKILL).ok());
  (void)invoked->wait();
  for (pid_t p : workers) ::kill(-p, SIGKILL);
  for (pid_t p : workers) ASSERT_TRUE(soon([&] { return testutil::process_ended(p); }, 10s));
  // The last of its threads hold the record's lock: one still flushing a
  // file to a busy disk ends only once the flush does.
  ASSERT_TRUE(soon([&] { return let_go(killed); }, 60s));
  auto listed = run("list_jobs", {{"extraDirs", roots()}});
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed->size(), 0u);
  EXPECT_FALSE(fs::exists(killed)) << testing::PrintToString(names_in(killed));
  EXPECT_EQ(leftovers(stick.root()), std::vector<std::string>{});
}

TEST_P(UsbSticks, AStickThatFillsUpIsToldAndTheRunTakesBackItsSpace) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  // Room for the decoded song and its copy (about 530 kB each), not for the stems.
  ASSERT_EQ(stick.fill(1400u << 10), "");
  const auto before = stick.free_bytes();
  const auto id = start(request());
  ASSERT_TRUE(id) << failure;
  wait_for_end(300s);
  const auto r = record(*id);
  ASSERT_EQ(r->status, lib::JobStatus::failed);
  EXPECT_EQ(*r->error, "No queda espacio en el disco de la carpeta «" + (stick / "Stems").string() +
                           "». Libera espacio e inténtalo de nuevo.");
  EXPECT_EQ(r->error->find("contiene otros archivos"), std::string::npos) << *r->error;
  EXPECT_FALSE(fs::exists(folder)) << testing::PrintToString(names_in(folder));
  EXPECT_GE(stick.free_bytes() + (64u << 10), before) << "the run's own files were kept";
  EXPECT_TRUE(fs::exists(stick / "relleno.bin"));
}

TEST_P(UsbSticks, AStickPulledOutMidRunIsToldWithinSeconds) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK(64, /*pullable=*/true);
  const auto id = start(request());
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(soon([&] { return fs::exists(folder / "Demo Song-original.wav"); }, 120s)) << "no copy of the song";
  const auto pid = running_pid();
  ASSERT_TRUE(pid);
  // Held in its computing, as a long song keeps it for minutes without a
  // look at the disk, while the stick goes.
  const testutil::StoppedGroup held(static_cast<pid_t>(*pid));
  ASSERT_EQ(stick.pull(), "");
  const auto pulled = std::chrono::steady_clock::now();
  wait_for_end(60s);
  const auto took = std::chrono::steady_clock::now() - pulled;
  EXPECT_LT(took, 10s);
  const auto r = record(*id);
  ASSERT_EQ(r->status, lib::JobStatus::failed);
  EXPECT_EQ(*r->error, "Se ha desconectado la unidad de la carpeta «" + (stick / "Stems").string() +
                           "». Vuelve a conectarla e inténtalo de nuevo.");
  EXPECT_FALSE(running_pid());
}

TEST_P(UsbSticks, ASongNameTheStickRefusesIsToldBeforeAnythingIsMade) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  // A name FAT and exFAT refuse ("?" and ":"), which NTFS and ext4 take.
  const bool refused = GetParam() == Stick::fat32 || GetParam() == Stick::exfat;
  fs::path source = t / "music/¿Qué: hora es?.wav";
  std::ofstream(source, std::ios::binary) << slurp(t / "music/Demo Song.wav");
  song = source.string();  // from the internal disk: the stick could not hold it
  const auto id = start(request());
  if (refused) {
    ASSERT_FALSE(id);
    EXPECT_EQ(failure, "La unidad de la carpeta «" + (stick / "Stems").string() +
                           "» no admite el nombre «¿Qué: hora es?-original.wav». Cambia el nombre de la canción "
                           "o elige otra carpeta de destino.");
    EXPECT_EQ(names_in(stick / "Stems"), std::set<std::string>{}) << "nothing made";
    return;
  }
  ASSERT_TRUE(id) << failure;
  wait_for_end(300s);
  EXPECT_EQ(record(*id)->status, lib::JobStatus::done) << end_text(*id);
  EXPECT_TRUE(fs::exists(folder / "¿Qué: hora es?-original.wav"));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UsbSticks,
                         testing::Values(Stick::ext4, Stick::fat32, Stick::exfat, Stick::ntfs),
                         [](const auto& info) { return std::string(testutil::stick_name(info.param)); });

}  // namespace
}  // namespace engine
