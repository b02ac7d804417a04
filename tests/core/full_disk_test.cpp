// SPDX-License-Identifier: MIT
// The roads that write for the user, on a file system that is full or
// read-only (a small tmpfs in a private mount namespace): a save of the
// account (a consent, a sign-out, a sign-in), an export (a mix and a cut
// stem), the engine set-up (the download and the unpack) and a separation.
// Each tells in Spanish which folder could not take the file, the system's
// words stay for problem reports, and a refused save changes nothing.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "account/account.h"
#include "account/http_api.h"
#include "account/telemetry.h"
#include "account_fixture.h"
#include "engine/install.h"
#include "engine_downloads.h"
#include "history/saved_roots.h"
#include "job_road.h"
#include "lib/command_table.h"
#include "lib/state.h"
#include "private_mounts.h"
#include "real_engine.h"
#include "recording_sink.h"
#include "service_standin.h"
#include "temp_tree.h"
#include "util/child_process.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempTree;
using util::OrderedJson;

enum class Disk { full, read_only };
void PrintTo(Disk d, std::ostream* os) { *os << (d == Disk::full ? "full" : "read_only"); }
std::string disk_name(const testing::TestParamInfo<Disk>& info) {
  return info.param == Disk::full ? "full" : "read_only";
}

std::string full_text(const fs::path& folder) {
  return "No queda espacio en el disco de la carpeta «" + folder.string() + "». Libera espacio e inténtalo de nuevo.";
}
std::string read_only_text(const fs::path& folder) {
  return "No se puede escribir en la carpeta «" + folder.string() + "»: su disco es de solo lectura.";
}
std::string expected_text(Disk d, const fs::path& folder) {
  return d == Disk::full ? full_text(folder) : read_only_text(folder);
}

std::string mount_tmpfs(const fs::path& at, const std::string& size) {
  fs::create_directories(at);
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
    return "tmpfs: " + std::string(std::strerror(errno));
  return {};
}

// The file that takes the last free block of `folder`'s file system.
fs::path filler_of(const fs::path& folder) { return folder / ".filler"; }

// Fills `folder`'s file system to its last byte, then gives `room` bytes
// back; an error text when it could not.
std::string fill(const fs::path& folder, std::uintmax_t room = 0) {
  std::FILE* f = std::fopen(filler_of(folder).c_str(), "wb");
  if (!f) return "filler: " + std::string(std::strerror(errno));
  std::setvbuf(f, nullptr, _IONBF, 0);
  static const std::string block(4096, 'x');
  for (std::size_t size : {block.size(), std::size_t{1}})
    while (std::fwrite(block.data(), 1, size, f) == size) {
    }
  std::fclose(f);
  std::error_code ec;
  const auto size = fs::file_size(filler_of(folder), ec);
  if (ec || size < room) return "filler: too small";
  fs::resize_file(filler_of(folder), size - room, ec);
  return ec ? "filler: " + ec.message() : std::string();
}

// Makes the disk full (but `room` bytes) or read-only, as the case says.
std::string spoil(Disk d, const fs::path& mount_point, std::uintmax_t room = 0) {
  if (d == Disk::full) return fill(mount_point, room);
  if (::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return "read-only: " + std::string(std::strerror(errno));
  return {};
}

// Space again, or write access again.
std::string mend(Disk d, const fs::path& mount_point) {
  if (d == Disk::full) {
    std::error_code ec;
    fs::remove(filler_of(mount_point), ec);
    return ec ? "free: " + ec.message() : std::string();
  }
  if (::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT, nullptr) != 0)
    return "writable: " + std::string(std::strerror(errno));
  return {};
}

std::string slurp(const fs::path& p) { return testutil::slurp(p); }

// --- a save of the account ------------------------------------------------------

class AccountOnABadDisk : public testing::TestWithParam<Disk> {
 protected:
  void SetUp() override {
    if (!testutil::in_private_mounts_run()) return;
    service.emplace(testutil::ServiceStandin::Options{});
    api = *account::HttpApi::create(platform::Environment({{"TRAKO_API_BASE", service->base()}}));
    ASSERT_EQ(mount_tmpfs(data, "256k"), "");
  }

  TempTree t;
  const fs::path data = t / "data";
  std::optional<testutil::ServiceStandin> service;
  account::HttpApi api;
};

TEST_P(AccountOnABadDisk, ARefusedConsentOrSignOutChangesNothingAndSaysWhy) {
  IN_PRIVATE_MOUNTS();
  const Disk disk = GetParam();
  account::AccountFile f = testutil::signed_in_ana();
  f.settings = account::Settings{true, false};
  f.telemetry_seq = 7;
  auto account = std::make_shared<account::Account>(data / "account.json", f);
  ASSERT_TRUE(account->save_now());
  lib::ManagedState state;
  state.manage(account);
  state.manage(std::make_shared<account::HttpApi>(api));
  auto run = [&](std::string_view command, const OrderedJson& args) { return *lib::run_command(state, command, args); };
  ASSERT_EQ(spoil(disk, data), "");
  const std::string before = slurp(data / "account.json");

  // The user turns "Ayudar a mejorar TRAKO" on: the save is refused.
  auto set = run("settings_set", {{"settings", {{"errorReports", true}, {"helpImprove", true}}}});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message, expected_text(disk, data));
  EXPECT_EQ(run("settings_get", OrderedJson::object())->dump(), R"({"errorReports":true,"helpImprove":false})");
  EXPECT_EQ(account::send_telemetry(*account, api, {}, true, "song_separated", {{"profile", "fast"}}),
            account::TelemetryOutcome::no_consent);

  // The user signs out: refused too, and still signed in.
  auto out = run("account_logout", OrderedJson::object());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, expected_text(disk, data));
  EXPECT_EQ(run("account_state", OrderedJson::object())->dump(),
            R"({"signedIn":true,"email":"ana@example.com","djName":"DJ Ana"})");
  EXPECT_TRUE(account->identity());
  EXPECT_EQ(account->snapshot().telemetry_seq, 7u);
  EXPECT_EQ(slurp(data / "account.json"), before) << "byte for byte";
  // The system's words stay for a problem report.
  const auto errors = account->recent_errors_for_report();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("] No se pudo guardar el ajuste: "), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("] No se pudo cerrar la sesión: "), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find(disk == Disk::full ? "No space left on device" : "Read-only file system"),
            std::string::npos)
      << errors[1];
  EXPECT_TRUE(service->requests().empty()) << "nothing reached the service";

  // Room again: the next save writes the consents the user last saw, and signs out.
  ASSERT_EQ(mend(disk, data), "");
  EXPECT_TRUE(run("account_logout", OrderedJson::object()).ok());
  const auto saved = account::Account::load(data).account->snapshot();
  EXPECT_FALSE(saved.email || saved.last_state);
  EXPECT_EQ(saved.settings, (account::Settings{true, false})) << "a consent the user never kept";
}

TEST_P(AccountOnABadDisk, ASignInThatCannotBeSavedHoldsForThisRunAndSaysSo) {
  IN_PRIVATE_MOUNTS();
  const Disk disk = GetParam();
  service->script({{"/auth/complete",
                    {{"status", 200},
                     {"body", R"({"activated":true,"account":{"email":"ana@example.com","dj_name":"DJ Ana"}})"}}}});
  auto f = testutil::this_device();
  auto account = std::make_shared<account::Account>(data / "account.json", f);
  ASSERT_TRUE(account->save_now());
  testutil::RecordingSink sink;
  ASSERT_EQ(spoil(disk, data), "");
  const std::string before = slurp(data / "account.json");

  account->add_pending_login(std::string(64, 'a'), static_cast<std::int64_t>(std::time(nullptr)));
  auto r = account->complete_login(api, &sink, "tk");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->signed_in);
  EXPECT_TRUE(account->state().signed_in);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.value("status", ""), "signed-in");
  EXPECT_EQ(events[0].payload.value("saveError", ""), expected_text(disk, data));
  EXPECT_EQ(slurp(data / "account.json"), before) << "byte for byte";
  const auto errors = account->snapshot().recent_errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("] Has entrado, pero al cerrar TRAKO tendrás que volver a iniciar sesión: No "),
            std::string::npos)
      << errors[0];

  // Nothing on disk holds that sign-in: a sign-out stands, though its own
  // save is refused too.
  auto out = account->sign_out();
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_FALSE(account->state().signed_in);
  EXPECT_FALSE(account->identity());
  EXPECT_EQ(slurp(data / "account.json"), before);
}

INSTANTIATE_TEST_SUITE_P(Disks, AccountOnABadDisk, testing::Values(Disk::full, Disk::read_only), disk_name);

// With no home folder the account lives in memory only: a consent cannot be
// kept and says so in Spanish, and a sign-out (nothing on disk to undo it)
// stands.
TEST(AccountWithoutDataFolder, RefusesAConsentInSpanishAndSignsOut) {
  auto account = std::make_shared<account::Account>(fs::path(), testutil::signed_in_ana());
  lib::ManagedState state;
  state.manage(account);
  auto run = [&](std::string_view command, const OrderedJson& args) { return *lib::run_command(state, command, args); };
  auto set = run("settings_set", {{"settings", {{"errorReports", true}, {"helpImprove", true}}}});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message, account::kNoDataFolder);
  EXPECT_EQ(run("settings_get", OrderedJson::object())->dump(), R"({"errorReports":true,"helpImprove":false})");
  EXPECT_TRUE(run("account_logout", OrderedJson::object()).ok());
  EXPECT_EQ(run("account_state", OrderedJson::object())->dump(), R"({"signedIn":false})");
}

// --- an export ------------------------------------------------------------------

struct ExportCase {
  const char* name;
  Disk disk;
  const char* kind;  // "mix" or "stem"
  const char* format = "wav";
};
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

class ExportOnABadDisk : public testing::TestWithParam<ExportCase> {
 protected:
  TempTree t;
};

TEST_P(ExportOnABadDisk, NamesTheJobFolderAndKeepsTheSystemsWords) {
  IN_PRIVATE_MOUNTS();
  const ExportCase c = GetParam();
  const fs::path job = t / "jobs" / "Canción-1";
  ASSERT_EQ(mount_tmpfs(job, "2m"), "");
  // Three-second stems of noise by the real FFmpeg (even as FLAC, the export
  // does not fit), and the manifest that makes a job of the folder.
  fs::create_directories(job / "stems");
  OrderedJson stems = OrderedJson::array();
  for (const char* name : {"vocals", "drums"}) {
    const fs::path stem = job / "stems" / (std::string(name) + ".wav");
    const std::vector<std::string> tone = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-f",
                                           "lavfi", "-i", "anoisesrc=duration=3:amplitude=0.5", "-ac", "2", "-ar",
                                           "44100", stem.string()};
    auto made = util::run_captured(tone, {}, 60s);
    ASSERT_TRUE(made && made->status.success());
    stems.push_back({{"path", stem.string()}, {"gain", 1.0}});
    if (std::string(c.kind) == "stem") break;
  }
  std::ofstream(job / "manifest.json") << "{}";

  auto app = std::make_shared<lib::AppState>();
  app->jobs_dir = t / "jobs";
  app->ffmpeg = fs::path(TRAKO_TEST_FFMPEG);
  auto account = std::make_shared<account::Account>(t / "data" / "account.json", account::AccountFile{});
  lib::ManagedState state;
  state.manage(std::make_shared<lib::EngineManager>(t / "home", app));
  state.manage(app);
  state.manage(account);
  // Room for the lock record, not for the file: FFmpeg runs out of space.
  ASSERT_EQ(spoil(c.disk, job, 64 * 1024), "");

  const OrderedJson request = {{"outputDir", job.string()}, {"stems", stems},   {"format", c.format},
                               {"label", "Mi mezcla"},      {"range", nullptr}, {"kind", c.kind}};
  auto r = *lib::run_command(state, "export_mix", {{"request", request}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, expected_text(c.disk, fs::canonical(job)));
  // The system's words stay for a problem report: FFmpeg's on the full
  // disk (it ran out of room), the file's creation on the read-only one.
  const auto errors = account->recent_errors_for_report();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("export_mix: "), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(c.disk == Disk::full ? "FFmpeg terminó con un error: " : "No se pudo crear el archivo de "),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find(c.disk == Disk::full ? "No space left on device" : "Read-only file system"),
            std::string::npos)
      << errors[0];
  // Nothing of the export stays in the folder.
  for (const auto& e : fs::directory_iterator(job)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "stems" || name == "manifest.json" || name == ".filler") << "left behind: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportOnABadDisk,
                         testing::Values(ExportCase{"mix_full", Disk::full, "mix"},
                                         ExportCase{"stem_full", Disk::full, "stem"},
                                         // FFmpeg ends with status 0 when a FLAC's last
                                         // bytes find no room.
                                         ExportCase{"mix_full_flac", Disk::full, "mix", "flac"},
                                         ExportCase{"stem_full_flac", Disk::full, "stem", "flac"},
                                         ExportCase{"mix_read_only", Disk::read_only, "mix"},
                                         ExportCase{"stem_read_only", Disk::read_only, "stem"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the engine set-up ------------------------------------------------------------

struct InstallCase {
  const char* name;
  const char* size;    // of the engine data home's file system
  const char* folder;  // the one named, inside the engine data home ("" for itself)
  const char* detail;  // what of the system's words the error keeps
};
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class InstallOnAFullDisk : public testing::TestWithParam<InstallCase> {
 protected:
  static constexpr const char* kEngine = "engine-runtime-linux-x86_64.zip";

  void SetUp() override {
    if (!testutil::in_private_mounts_run()) return;
    service.emplace();
    util::Json python = testutil::zip_file("bin/python3", "#!/bin/sh\n");
    python["mode"] = 0100755;
    service->shelf().put_zip(
        kEngine, util::Json::array({python, testutil::zip_file("lib/runtime.bin", testutil::filler(300'000))}));
  }

  TempTree t;
  std::optional<testutil::FileService> service;
};

TEST_P(InstallOnAFullDisk, NamesTheEngineFolder) {
  IN_PRIVATE_MOUNTS();
  const InstallCase c = GetParam();
  const fs::path home = t / "engine-home";
  ASSERT_EQ(mount_tmpfs(home, c.size), "");
  const auto client = testutil::test_client(home, service->base());
  const auto api = testutil::test_api(service->base());
  lib::DownloadControl control;
  testutil::RecordingSink sink;
  auto r = engine::install_engine(client, api, {service->shelf().entry(kEngine)}, control, &sink);
  const fs::path named = std::string(c.folder).empty() ? home : home / c.folder;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, full_text(named));
  EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << r.error().detail;
  const auto events = testutil::engine_events(sink);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().state, "error");
  EXPECT_EQ(events.back().error, full_text(named)) << "what the set-up screen shows";
  EXPECT_FALSE(fs::exists(home / "installed.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InstallOnAFullDisk,
    testing::Values(InstallCase{"download", "128k", "downloads", "No se pudo escribir en el disco: No space left"},
                    // Room for the package, not for what it unpacks to.
                    InstallCase{"unpack", "480k", "", "runtime.bin: No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the record of a finished job's folder -------------------------------------------

class JobRootsOnAFullDisk : public testutil::JobRoad {
 protected:
  // A job of the fake worker in `folder`, to its end.
  void finished_job_in(const fs::path& folder) {
    lib::SeparateRequest request{song};
    request.output_dir = folder.string();
    ASSERT_TRUE(start(request)) << failure;
    wait_for_end();
  }
  std::vector<std::string> listed() {
    auto r = lib::run_command(app, "list_jobs", {{"extraDirs", OrderedJson::array()}});
    std::vector<std::string> dirs;
    if (r && *r)
      for (const auto& e : **r) dirs.push_back(e.at("dir"));
    return dirs;
  }
};

// A job that finishes while the data folder is full is still listed, the
// log says its folder is not noted yet, and the note is written at the next
// listing, or at the next separation's start, once there is room.
TEST_F(JobRootsOnAFullDisk, AFolderThatCannotBeNotedIsListedLoggedAndNotedOnceThereIsRoom) {
  IN_PRIVATE_MOUNTS();
  const fs::path data = t / "data";
  ASSERT_EQ(mount_tmpfs(data, "256k"), "");
  auto saved = std::make_shared<lib::SavedJobRoots>(data);
  app.manage(saved);
  app.manage(std::make_shared<lib::EngineManager>(state->engine_home, state));
  fake_worker("manifest()\n");
  std::vector<std::string> lines;
  auto previous = util::set_line_sink([&](std::string_view l) { lines.emplace_back(l); });
  struct Restore {
    util::LineSink previous;
    ~Restore() { util::set_line_sink(previous); }
  } restore{previous};

  // Noted at the next listing.
  ASSERT_EQ(fill(data), "");
  finished_job_in(t / "home/Stems");
  const fs::path first = folder;
  EXPECT_FALSE(fs::exists(data / "job-roots.json"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("job-roots.json") != std::string::npos && l.find((t / "home/Stems").string()) != std::string::npos;
  })) << testing::PrintToString(lines);
  EXPECT_EQ(listed(), std::vector<std::string>{first.string()}) << "listed while it waits";
  fs::remove(filler_of(data));
  EXPECT_EQ(listed(), std::vector<std::string>{first.string()});
  EXPECT_EQ(lib::SavedJobRoots(data).list(), std::vector<std::string>{(t / "home/Stems").string()});

  // Noted at the next separation's start.
  ASSERT_EQ(fill(data), "");
  finished_job_in(t / "home/Sets");
  fs::remove(filler_of(data));
  finished_job_in(t / "jobs");
  EXPECT_EQ(lib::SavedJobRoots(data).list(),
            (std::vector<std::string>{(t / "home/Sets").string(), (t / "home/Stems").string()}));
}

// --- a separation -------------------------------------------------------------------

struct SeparationCase {
  const char* name;
  const char* size;  // of the output folder's file system
};
void PrintTo(const SeparationCase& c, std::ostream* os) { *os << c.name; }

class SeparationOnAFullDisk : public testutil::RealSeparation,
                              public testing::WithParamInterface<SeparationCase> {
 protected:
  // The weights and the song are made in the run that separates.
  void SetUp() override {
    if (testutil::in_private_mounts_run()) RealSeparation::SetUp();
  }
};

TEST_P(SeparationOnAFullDisk, NamesTheOutputFolderAndKeepsTheWorkersWords) {
  IN_PRIVATE_MOUNTS();
  sign_in_with_service();
  const fs::path out = t / "Mis separaciones";
  ASSERT_EQ(mount_tmpfs(out, GetParam().size), "");
  lib::SeparateRequest request{song};
  request.output_dir = out.string();
  request.device = "cpu";
  const auto id = start(request);
  ASSERT_TRUE(id) << failure;
  wait_for_end(180s);
  const auto r = record(*id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, lib::JobStatus::failed);
  EXPECT_EQ(r->error.value_or(""), full_text(out));
  const auto saved = saved_account();
  ASSERT_FALSE(saved.recent_jobs.empty());
  EXPECT_EQ(saved.recent_jobs.back().error_code, "ENOSPC");
  bool kept = false;
  for (const auto& e : saved.recent_errors)
    kept = kept || (e.find("] El motor no pudo escribir un archivo: ") != std::string::npos &&
                    e.find("No space left on device") != std::string::npos);
  EXPECT_TRUE(kept) << "the worker's own words are among the recent errors, after a Spanish lead";
}

INSTANTIATE_TEST_SUITE_P(Stages, SeparationOnAFullDisk,
                         // FFmpeg's extraction fails (its text names no errno), then the
                         // copy of the full mix and the stems (OSErrors that do).
                         testing::Values(SeparationCase{"extraction", "256k"}, SeparationCase{"full_mix", "800k"},
                                         SeparationCase{"stems", "1300k"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
