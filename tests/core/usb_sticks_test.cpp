// SPDX-License-Identifier: MIT
// The whole road on a DJ's USB stick, with the development engine's real
// worker on tiny models: the song on the stick, the job folder and the
// exports on it, for ext4 and for the file systems DJs carry their music on
// (FAT32, exFAT, NTFS), each mounted the way the desktop mounts it (see
// usb_stick.h). A separation is saved and said saved, the Studio opens it,
// every export kind is saved, History deletes it, a cancelled run and a run
// whose app was killed leave nothing (also once the stick comes back with
// other inode numbers, its worker gone with the app); a stick that fills up,
// is pulled out or taken away mid-run or mid-export is told in Spanish, and
// a name the stick refuses too; a stick mounted again elsewhere opens its
// jobs whole, and a folder saved on it stays saved while it is out.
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
#include "history/saved_roots.h"
#include "lib/asset_scope.h"
#include "lib/command_table.h"
#include "private_mounts.h"
#include "real_engine.h"
#include "soon.h"
#include "usb_stick.h"
#include "util/drive_bound.h"
#include "util/json_read.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::soon;
using namespace std::chrono_literals;
using testutil::Stick;
using testutil::slurp;
using util::OrderedJson;

// What History lists, asked again while a folder does not answer within its
// second, as the page does: on a busy machine a look at a stick can take
// longer, and goes on (sweeping what it found) after the answer.
lib::CommandResult listing(lib::ManagedState& app, const OrderedJson& extra_dirs) {
  const OrderedJson args = {{"extraDirs", extra_dirs}, {"withStatus", true}};
  auto listed = *lib::run_command(app, "list_jobs", args);
  for (int again = 0; again < 120 && listed.ok() && !listed->at("notAnswering").empty(); ++again) {
    std::this_thread::sleep_for(500ms);
    listed = *lib::run_command(app, "list_jobs", args);
  }
  if (!listed.ok()) return listed;
  return listed->at("entries");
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

  // A FAT32 stick the test leaves in place is one fsck.vfat finds nothing
  // wrong with once unmounted, as a real stick must be for Windows and the
  // DJ players that read it.
  void TearDown() override {
    if (testutil::in_private_mounts_run() && skipped.empty() && GetParam() == Stick::fat32 && stick.mounted()) {
      EXPECT_EQ(stick.unmount_and_check(), "");
    }
    RealSeparation::TearDown();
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
  fs::path finished_job(const std::string& in = "Stems") {
    const fs::path job = (stick / in / "Demo-Song-1700000000000000000").lexically_normal();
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
  auto listed = listing(app, roots());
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
  // An export whose request answered without it ends on its own, undoing what it made.
  ASSERT_TRUE(soon([] { return util::bound_works_running() == 0; }, 60s)) << "an export never ended";
  EXPECT_EQ(leftovers(stick.root()), std::vector<std::string>{});
}

TEST_P(UsbSticks, AnExportBesideAUsersFileNamedInAnotherCaseTakesTheNextFreeName) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const fs::path job = finished_job();
  // The user's own files, named as the exports name theirs but for the case.
  std::ofstream(job / "Mezcla-Voz.wav", std::ios::binary) << "mine";
  std::ofstream(job / "DEMO.stem.mp4", std::ios::binary) << "mine too";
  const std::string vocals = (job / "stems/vocals.wav").string();
  const auto mixed = run("export_mix", {{"request", {{"outputDir", job.string()},
                                                     {"stems", OrderedJson::array({{{"path", vocals}, {"gain", 1.0}}})},
                                                     {"format", "wav"},
                                                     {"label", "Voz"}}}});
  ASSERT_TRUE(mixed.ok()) << mixed.error().message;
  EXPECT_EQ(mixed->get<std::string>(), (job / "mezcla-voz-2.wav").string());
  OrderedJson by_name = OrderedJson::object();
  for (const char* name : {"vocals", "drums", "bass", "other"}) by_name[name] = (job / "stems" / name).string() + ".wav";
  const auto stems = run("export_ni_stems", {{"request", {{"outputDir", job.string()}, {"stems", by_name},
                                                          {"label", "Demo"}}}});
  ASSERT_TRUE(stems.ok()) << stems.error().message;
  EXPECT_EQ(stems->get<std::string>(), (job / "demo-2.stem.mp4").string());
  EXPECT_EQ(names_in(job), (std::set<std::string>{"DEMO.stem.mp4", "Demo Song-original.wav", "Mezcla-Voz.wav",
                                                  "demo-2.stem.mp4", "manifest.json", "mezcla-voz-2.wav", "stems"}));
  EXPECT_EQ(slurp(job / "Mezcla-Voz.wav"), "mine");
  EXPECT_EQ(slurp(job / "DEMO.stem.mp4"), "mine too");
}

TEST_P(UsbSticks, HistoryDeletesAJobWhole) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const fs::path job = finished_job();
  auto listed = listing(app, roots());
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
  auto listed = listing(app, roots());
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
  // A name FAT and exFAT refuse ("?" and ":"), and NTFS as the desktop
  // mounts it (windows_names: Windows could not open it); ext4 takes it.
  const bool refused = GetParam() != Stick::ext4;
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

// A separation whose files FAT32 could not hold: a set of 7 hours (an
// RF64 of silence that takes no disk), whose 16-bit extraction alone is
// 4.4 GB, is refused before any work, and its folder goes.
class FatStickSeparations : public UsbSticks {};

TEST_P(FatStickSeparations, ASetTooLongForTheStickIsRefusedBeforeAnyWork) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  constexpr std::uint64_t kFrames = 7ull * 3600 * 44'100;
  const auto le = [](std::uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  const fs::path set = t / "music/Set de 7 horas.wav";
  {
    // RF64: the RIFF and data sizes in "ds64", their own fields full.
    std::ofstream out(set, std::ios::binary);
    out << "RF64" << le(0xFFFFFFFF, 4) << "WAVE" << "ds64" << le(28, 4) << le(kFrames * 4 + 72, 8)
        << le(kFrames * 4, 8) << le(kFrames, 8) << le(0, 4) << "fmt " << le(16, 4) << le(1, 2) << le(2, 2)
        << le(44100, 4) << le(44100 * 4, 4) << le(4, 2) << le(16, 2) << "data" << le(0xFFFFFFFF, 4);
  }
  fs::resize_file(set, fs::file_size(set) + kFrames * 4);
  song = set.string();
  const auto id = start(request());
  ASSERT_TRUE(id) << failure;
  wait_for_end(120s);
  const auto r = record(*id);
  ASSERT_EQ(r->status, lib::JobStatus::failed);
  EXPECT_EQ(*r->error, "La canción dura 7 h 0 min y su separación escribiría archivos de 4,4 GB; la unidad de la "
                       "carpeta «" + (stick / "Stems").string() +
                           "» (FAT32) no admite archivos de más de 4 GB. Elige una carpeta de destino en otro disco "
                           "(exFAT, NTFS o el del equipo).");
  EXPECT_EQ(names_in(stick / "Stems"), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Fat32, FatStickSeparations, testing::Values(Stick::fat32),
                         [](const auto& info) { return std::string(testutil::stick_name(info.param)); });

// The stick mounted again at another path (as a desktop does when another
// stick took its name): its jobs are listed whole and open with every stem,
// found where they lie inside their job folder; the manifest stays as the
// worker wrote it.
TEST_P(UsbSticks, AStickMountedAgainElsewhereOpensItsJobsWhole) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const fs::path job = finished_job();
  const std::string manifest = slurp(job / "manifest.json");
  ASSERT_EQ(stick.unmount(), "");
  ASSERT_EQ(stick.mount_again(t.mkdir("usb-2")), "");
  const fs::path moved = stick / "Stems" / job.filename();
  ASSERT_TRUE(fs::exists(moved / "manifest.json"));
  auto listed = listing(app, roots());
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u) << listed->dump();
  EXPECT_EQ(listed->at(0).at("dir"), moved.string());
  EXPECT_EQ(listed->at(0).at("available"), true);
  auto opened = run("open_job", {{"dir", moved.string()}});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_EQ(opened->at("stems").size(), 4u);
  for (const auto& [name, path] : opened->at("stems").items()) {
    EXPECT_EQ(path.get<std::string>(), (moved / "stems" / (name + ".wav")).string());
    EXPECT_TRUE(fs::is_regular_file(path.get<std::string>()));
  }
  // An export of the job, as the Studio asks for it with what open_job gave.
  OrderedJson stems = OrderedJson::array();
  for (const auto& [name, path] : opened->at("stems").items()) stems.push_back({{"path", path}, {"gain", 1.0}});
  auto mix = run("export_mix", {{"request", {{"outputDir", moved.string()}, {"stems", stems}, {"format", "wav"},
                                             {"label", "Mezcla"}}}});
  EXPECT_TRUE(mix.ok()) << mix.error().message;
  EXPECT_EQ(slurp(moved / "manifest.json"), manifest) << "the manifest keeps what the worker wrote";
}

// The stick's own folder where the app saved jobs, on a stick taken away
// (its mount point left empty, as a folder emptied looks): the History
// looked at twice, the app started again, the stick back: its jobs are
// listed; the folder stayed saved throughout.
TEST_P(UsbSticks, ASavedFolderOnAStickTakenAwayStaysSaved) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const fs::path job = finished_job(".");
  const fs::path data = t.mkdir("data");
  auto saved = std::make_shared<lib::SavedJobRoots>(data);
  app.manage(saved);
  saved->remember_job(job, state->jobs_dir);
  auto listed = listing(app, OrderedJson::array());
  ASSERT_TRUE(listed.ok() && listed->size() == 1u) << (listed.ok() ? listed->dump() : listed.error().message);

  ASSERT_EQ(stick.unmount(), "");
  for (int look = 0; look < 2; ++look) {
    listed = listing(app, OrderedJson::array());
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ(listed->size(), 0u);
  }
  // Started again: what the file says.
  lib::ManagedState again;
  again.manage(state);
  again.manage(std::make_shared<lib::EngineManager>(state->engine_home, state));
  again.manage(std::make_shared<lib::SavedJobRoots>(data));
  ASSERT_EQ(stick.mount_again(t / "usb"), "");
  auto back = listing(again, OrderedJson::array());
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_EQ(back->size(), 1u) << slurp(data / "job-roots.json");
  EXPECT_EQ(back->at(0).at("dir"), job.string());
  EXPECT_EQ(back->at(0).at("available"), true);
}

// A saved folder on a stick that comes back as another device (another
// loop device for the same image here, where no /dev/disk/by-uuid names
// it): the stick is connected, its job listed; while it is out, its empty
// mount point is refused.
class LoopStickSavedFolders : public UsbSticks {};

TEST_P(LoopStickSavedFolders, ASavedFolderOnAStickBackAsAnotherDeviceIsConnected) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const fs::path job = finished_job("Sets");
  auto saved = std::make_shared<lib::SavedJobRoots>(t.mkdir("data"));
  app.manage(saved);
  saved->remember_job(job, state->jobs_dir);
  const std::string before = testutil::mount_source(stick.root());

  ASSERT_EQ(stick.unmount(), "");
  EXPECT_TRUE(saved->drive_not_connected(job)) << "its empty mount point taken for the stick";
  ASSERT_EQ(stick.mount_again_on_another_device(t / "usb"), "");
  ASSERT_NE(testutil::mount_source(stick.root()), before);
  const auto refused = saved->drive_not_connected(job);
  EXPECT_FALSE(refused) << refused->message;
  auto listed = listing(app, OrderedJson::array());
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u) << listed->dump();
  EXPECT_EQ(listed->at(0).at("dir"), job.string());
  EXPECT_EQ(listed->at(0).at("available"), true);
}

INSTANTIATE_TEST_SUITE_P(Ext4, LoopStickSavedFolders, testing::Values(Stick::ext4),
                         [](const auto& info) { return std::string(testutil::stick_name(info.param)); });

// A saved folder on a stick taken away with `umount -l`, its mount point
// left empty and writable (as an fstab share's is): a separation aimed
// there and an export of its job are refused at once in Spanish, naming
// the drive, and nothing is made under the bare mount point; the History
// lists nothing there, and the folder stays saved.
TEST_P(UsbSticks, ASavedFolderWhoseDriveWasTakenAwayIsMissingAndNothingIsMadeInItsPlace) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const fs::path job = finished_job("Sets");
  const fs::path sets = stick / "Sets";
  auto saved = std::make_shared<lib::SavedJobRoots>(t.mkdir("data"));
  app.manage(saved);
  saved->remember_job(job, state->jobs_dir);
  const fs::path mount_point = stick.root();
  ASSERT_EQ(stick.detach(), "");
  const std::string told = "La unidad «" + mount_point.string() + "» no está conectada, y la carpeta «" +
                           sets.string() + "» está en ella. Conéctala e inténtalo de nuevo.";

  const OrderedJson request = {
      {"input", (t / "music/Demo Song.wav").string()}, {"outputDir", sets.string()}, {"device", "cpu"}};
  auto started = run("start_separation", {{"request", request}});
  ASSERT_FALSE(started.ok()) << started->dump();
  EXPECT_EQ(started.error().message, told);
  OrderedJson stems = OrderedJson::array();
  for (const char* name : {"vocals", "drums", "bass", "other"})
    stems.push_back({{"path", (job / "stems" / (std::string(name) + ".wav")).string()}, {"gain", 1.0}});
  auto exported = run("export_mix", {{"request", {{"outputDir", job.string()}, {"stems", stems}, {"format", "wav"},
                                                  {"label", "Mezcla"}}}});
  ASSERT_FALSE(exported.ok()) << exported->dump();
  EXPECT_EQ(exported.error().message, told);
  EXPECT_EQ(names_in(mount_point), std::set<std::string>{}) << "made under the bare mount point";

  auto listed = listing(app, OrderedJson::array({sets.string()}));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(*listed, OrderedJson::array());
  EXPECT_EQ(saved->list(), std::vector<std::string>{sets.string()});
  EXPECT_EQ(names_in(mount_point), std::set<std::string>{});
}

// The stick taken away with `umount -l` while the worker writes (its files
// still open): told at once as a drive gone, never as finished.
TEST_P(UsbSticks, AStickTakenAwayMidRunIsToldAsGone) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const auto id = start(request());
  ASSERT_TRUE(id) << failure;
  ASSERT_TRUE(soon([&] { return fs::exists(folder / "Demo Song-original.wav"); }, 120s)) << "no copy of the song";
  const std::string stems = (stick / "Stems").string();
  ASSERT_EQ(stick.detach(), "");
  wait_for_end(120s);
  const auto r = record(*id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, lib::JobStatus::failed) << end_text(*id);
  EXPECT_EQ(r->error.value_or(""), "Se ha desconectado la unidad de la carpeta «" + stems +
                                       "». Vuelve a conectarla e inténtalo de nuevo.");
  EXPECT_FALSE(running_pid());
}

// The stick taken away with `umount -l` while a mix is exported from it:
// the sentence for a drive gone, naming the job's folder, rather than
// FFmpeg's words for a stem path that leads nowhere.
TEST_P(UsbSticks, AStickTakenAwayMidExportIsToldAsGone) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const fs::path job = finished_job();
  OrderedJson stems = OrderedJson::array();
  for (const char* name : {"vocals", "drums", "bass", "other"})
    stems.push_back({{"path", (job / "stems" / (std::string(name) + ".wav")).string()}, {"gain", 1.0}});
  // FFmpeg held at its start until the stick is gone.
  const fs::path ffmpeg = t.write("slow-ffmpeg/ffmpeg", t.expand(std::string(R"(#!/bin/sh
: > {root}/ffmpeg-waits
while [ ! -e {root}/ffmpeg-go ]; do sleep 0.05; done
exec )") + TRAKO_TEST_FFMPEG + " \"$@\"\n"));
  fs::permissions(ffmpeg, fs::perms::owner_all);
  state->ffmpeg = ffmpeg;
  const std::string job_dir = job.string();
  std::optional<lib::CommandResult> exported;
  std::thread exporter([&] {
    exported = run("export_mix",
                   {{"request", {{"outputDir", job_dir}, {"stems", stems}, {"format", "wav"}, {"label", "Mezcla"}}}});
  });
  const bool waits = soon([&] { return fs::exists(t / "ffmpeg-waits"); }, 60s);
  const std::string detached = waits ? stick.detach() : "FFmpeg never started";
  t.write("ffmpeg-go", "");
  exporter.join();
  ASSERT_EQ(detached, "");
  ASSERT_TRUE(exported);
  ASSERT_FALSE(exported->ok()) << exported->value().dump();
  EXPECT_EQ(exported->error().message, "Se ha desconectado la unidad de la carpeta «" + job_dir +
                                            "». Vuelve a conectarla e inténtalo de nuevo.");
}

// The app killed mid-run (its worker has a process group of its own, which
// the kill does not reach): the worker ends within two seconds, so the
// stick can be unmounted; mounted again (FUSE sticks give their files
// other inode numbers then), the next look at the History leaves nothing
// of the run.
TEST_P(UsbSticks, ARunWhoseAppWasKilledIsClearedAfterTheStickComesBack) {
  IN_PRIVATE_MOUNTS();
  MOUNT_STICK();
  const std::vector<std::string> argv = {
      TRAKO_INVOKE_EXE, "start_separation",
      OrderedJson{{"request", {{"input", song}, {"outputDir", (stick / "Stems").string()}, {"device", "cpu"}}}}
          .dump()};
  auto invoked = util::Child::spawn(argv, runner_options());
  ASSERT_TRUE(invoked.ok()) << invoked.error().message;
  fs::path killed;
  std::vector<pid_t> workers;
  ASSERT_TRUE(soon(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(stick / "Stems", ec)) killed = e.path();
        if (killed.empty()) return false;
        workers = testutil::processes_with_argument(killed.string());
        // The song's copy whole and named (see the test above).
        return !workers.empty() && names_in_record(killed).contains("Demo Song-original.wav");
      },
      120s));
  ASSERT_TRUE(invoked->send_signal(SIGKILL).ok());
  const auto at_kill = std::chrono::steady_clock::now();
  (void)invoked->wait();
  for (pid_t p : workers) EXPECT_TRUE(soon([&] { return testutil::process_ended(p); }, 2s)) << "the worker ran on";
  EXPECT_LT(std::chrono::steady_clock::now() - at_kill, 3s);
  for (pid_t p : workers) ::kill(-p, SIGKILL);
  for (pid_t p : workers) ASSERT_TRUE(soon([&] { return testutil::process_ended(p); }, 10s));

  const auto holders = [&] {
    std::string out;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
      std::error_code ec2;
      for (const char* link : {"cwd", "root"}) {
        const auto target = fs::read_symlink(proc.path() / link, ec2).string();
        if (target.starts_with(stick.root().string())) out += proc.path().filename().string() + " " + link + "\n";
      }
      const std::string maps = testutil::process_file(proc.path() / "maps");
      if (maps.find(stick.root().string()) != std::string::npos) out += proc.path().filename().string() + " maps\n";
      for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec2)) {
        std::error_code ec3;
        const auto target = fs::read_symlink(fd.path(), ec3).string();
        if (target.starts_with(stick.root().string()))
          out += proc.path().filename().string() + " " + testutil::process_file(proc.path() / "cmdline") + " " + target + "\n";
      }
    }
    return out;
  };
  ASSERT_EQ(stick.unmount(), "") << "the stick is busy: " << holders();
  ASSERT_EQ(stick.mount_again(t / "usb"), "");
  auto listed = listing(app, roots());
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed->size(), 0u);
  EXPECT_FALSE(fs::exists(killed)) << testing::PrintToString(names_in(killed));
  EXPECT_EQ(leftovers(stick.root()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(FileSystems, UsbSticks,
                         testing::Values(Stick::ext4, Stick::fat32, Stick::exfat, Stick::ntfs),
                         [](const auto& info) { return std::string(testutil::stick_name(info.param)); });

}  // namespace
}  // namespace engine
