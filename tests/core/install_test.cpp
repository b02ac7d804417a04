// SPDX-License-Identifier: MIT
// The engine install driver against the service's stand-in (and the model
// hub's over TLS): the events of a run, resuming after a pause, retries,
// damaged downloads, an unpack that fails (a full disk keeps the package, a
// bad archive does not), the part files of installed packages, cancelling,
// the disk check, link replies and the two-piece model downloads.
#include "engine/install.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "engine/package.h"
#include "engine_downloads.h"
#include "private_mounts.h"
#include "util/disk_error.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::FileService;
using testutil::Progress;
using testutil::states_of;
using testutil::TempTree;
using testutil::zip_file;
using util::Json;

// Tests for install_engine. Each test either scripts the local file service's replies (downloads,
// link replies) or pre-writes part files under a temporary engine home. It then runs an install
// and checks the outcome or error message, the progress events the sink recorded, the requests the
// services saw, and what is left in downloads, installed.json and the unpacked folders. Every run
// in a test shares one DownloadControl and one sink. Helper threads set pause or cancel flags on
// that control while a run is going, and events keep piling up across runs.
constexpr const char* kEngine = "engine-runtime-linux-x86_64.zip";
constexpr const char* kDemucs = "models-demucs-pack.zip";
// Expected once retries run out on server errors or truncated bodies, and for link replies of 500
// or 429.
constexpr const char* kConnect =
    "No se pudo conectar con KOVI DJ. Revisa tu conexión a internet e inténtalo de nuevo.";
// Expected for 401 download answers and for link replies of 401, 403 or 409.
constexpr const char* kSession = "Tu sesión ya no es válida. Vuelve a iniciar sesión para descargar el motor.";
// Expected when a fully downloaded package fails its checksum.
constexpr const char* kCorrupt = "La descarga quedó dañada y se borró. Pulsa Reintentar para bajarla otra vez.";

// Members are built in the order they are declared, so service_ and home_ exist before the
// initializer list builds client_ and api_ from them.
class Install : public testing::Test {
 protected:
  Install() : client_(testutil::test_client(home_.root(), service_.base())), api_(testutil::test_api(service_.base())) {
    Json python = zip_file("bin/python3", "#!/bin/sh\n");
    // Octal mode: a regular file with 0755 permissions, so bin/python3 is unpacked as an
    // executable.
    python["mode"] = 0100755;
    // The 300,000-byte runtime is what the full-disk test counts on when it sizes its tmpfs.
    service_.shelf().put_zip(kEngine, Json::array({python, zip_file("lib/runtime.bin", testutil::filler(300'000))}));
    service_.shelf().put_zip(kDemucs, Json::array({zip_file("hub/models--demucs/weights.th", testutil::filler(20'000, 2))}));
  }

  // All runs share control_ and sink_, so a second run appends its events after the first run's
  // events; tests save the count to find where the new run starts.
  util::Result<InstallOutcome> install(const std::vector<CatalogEntry>& entries) {
    return install_engine(client_, api_, entries, control_, &sink_);
  }
  CatalogEntry entry(const char* name) { return service_.shelf().entry(name); }
  // Decoded from every event the sink has recorded so far, not just the latest run.
  std::vector<Progress> events() const { return testutil::engine_events(sink_); }
  // Counts only requests for /files/<name> on the main service; requests to the hub service are
  // counted separately.
  std::vector<testutil::RecordedRequest> downloads_of(const std::string& name) const {
    return service_.requests_of("/files/" + name);
  }
  // One link request per attempt, over all entries of all runs so far.
  std::size_t link_requests() const { return service_.requests_of("/trako/files/link").size(); }
  // Uses the error_code overload, so a missing downloads folder yields an empty list instead of
  // throwing; names are sorted for exact comparison.
  std::vector<std::string> downloads_folder() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ / "downloads", ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Sets the pause request once the first bytes of `file` arrived.
  std::thread pause_after_first_bytes(const std::string& file, std::atomic<bool>& flag) {
    // Polls the recorded events every 5 ms for up to 30 s and gives up silently. The flag is
    // captured by reference, so it must outlive the thread, and callers join before they check the
    // result. It also drives cancel_requested.
    return std::thread([this, file, &flag] {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : events())
          if (e.file == file && e.state == "downloading") {
            flag = true;
            return;
          }
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  FileService service_;
  TempTree home_;
  EngineClient client_;
  account::HttpApi api_;
  // Shared by the install and the helper threads; its pause_requested and cancel_requested flags
  // are atomics that tests set while a run is going.
  lib::DownloadControl control_;
  testutil::RecordingSink sink_;
};

// A full run over both packages: every entry is announced as waiting before any download starts,
// then each goes through the same five states.
TEST_F(Install, EveryEntryGoesThroughItsStepsAndEndsUpRecorded) {
  auto r = install({entry(kEngine), entry(kDemucs)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, InstallOutcome::finished);

  const auto ev = events();
  // Both waiting events come first and already carry each package's total, so a caller knows every
  // size up front.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].file, kEngine);
  EXPECT_EQ(ev[0].state, "waiting");
  EXPECT_EQ(ev[1].file, kDemucs);
  EXPECT_EQ(ev[1].state, "waiting");
  EXPECT_EQ(ev[1].total, service_.shelf().size(kDemucs));
  const std::vector<std::string> steps = {"waiting", "downloading", "verifying", "unpacking", "done"};
  EXPECT_EQ(states_of(ev, kEngine), steps);
  EXPECT_EQ(states_of(ev, kDemucs), steps);
  // No event ever reports more bytes received than its total, and none in a clean run carries an
  // error.
  for (const auto& e : ev) {
    EXPECT_LE(e.received, e.total);
    EXPECT_FALSE(e.error);
  }
  EXPECT_EQ(ev.back().received, ev.back().total);

  // installed.json records the variant and, per file, its checksum, size and kind (engine or
  // models); the models pack is unpacked under hf-home.
  auto installed = load_installed(home_.root());
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->variant, "linux-x86_64");
  EXPECT_EQ(installed->files.at(kEngine), (InstalledFile{service_.shelf().sha(kEngine), service_.shelf().size(kEngine), "engine"}));
  EXPECT_EQ(installed->files.at(kDemucs).kind, "models");
  EXPECT_TRUE(engine_installed(home_.root()));
  EXPECT_TRUE(fs::is_regular_file(home_ / "hf-home/hub/models--demucs/weights.th"));
  EXPECT_TRUE(downloads_folder().empty()) << "part files removed after their install";

  // The link request carries the identity and the name.
  const auto links = service_.requests_of("/trako/files/link");
  ASSERT_EQ(links.size(), 2u);
  // Expected link body: the client's identity object with the file name added, compared as sorted
  // JSON.
  Json body = client_.identity;
  body["name"] = kEngine;
  EXPECT_EQ(*util::read_json_sorted(links[0].body), body);

  // Nothing pending: no event and no request.
  const auto before = service_.standin().requests().size();
  EXPECT_EQ(*install({entry(kEngine), entry(kDemucs)}), InstallOutcome::finished);
  EXPECT_EQ(events().size(), ev.size());
  EXPECT_EQ(service_.standin().requests().size(), before);
}

TEST_F(Install, APausedRunKeepsItsPartFileAndTheNextRunAsksForTheRest) {
  // The throttle mode slows the engine download so the pause lands partway through the file.
  service_.downloads(Json{{kEngine, {"throttle:300000"}}});
  std::atomic<bool>& pause = control_.pause_requested;
  std::thread pauser = pause_after_first_bytes(kEngine, pause);
  auto first = install({entry(kEngine)});
  pauser.join();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, InstallOutcome::paused);
  // The part file keeps the bytes received so far: strictly more than zero and fewer than the full
  // package.
  const std::uint64_t kept = part_bytes(home_.root(), kEngine);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, service_.shelf().size(kEngine));
  const Progress last = events().back();
  EXPECT_EQ(last.state, "paused");
  EXPECT_EQ(last.file, kEngine);
  // The paused event reports exactly the bytes kept on disk.
  EXPECT_EQ(last.received, kept);
  EXPECT_EQ(last.total, service_.shelf().size(kEngine));

  control_.pause_requested = false;
  const auto seen = events().size();
  auto second = install({entry(kEngine)});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, InstallOutcome::finished);
  const auto ev = events();
  // The resumed run's waiting event already counts the kept bytes.
  EXPECT_EQ(ev[seen].state, "waiting");
  EXPECT_EQ(ev[seen].received, kept) << "the bytes already there";
  const auto gets = downloads_of(kEngine);
  ASSERT_EQ(gets.size(), 2u);
  // The first GET has no Range header; the second asks for everything from the kept byte count
  // onward.
  EXPECT_FALSE(gets[0].header("Range"));
  EXPECT_EQ(gets[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(load_installed(home_.root())->files.at(kEngine).sha256, service_.shelf().sha(kEngine));
}

TEST_F(Install, FourFailedAttemptsEndTheRunWithTheLastMessage) {
  // With four attempts and a 200 ms wait between each pair, the run takes at least 600 ms.
  client_.retry_delay = 200ms;
  service_.downloads(Json{{kDemucs, {"status:500", "status:500", "status:500", "status:500"}}});
  const auto start = std::chrono::steady_clock::now();
  auto r = install({entry(kDemucs)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kConnect);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms) << "three waits of 200 ms between four attempts";
  EXPECT_EQ(downloads_of(kDemucs).size(), 4u);
  // A fresh link is requested before every attempt, so links and downloads both number four.
  EXPECT_EQ(link_requests(), 4u) << "every attempt asks for a fresh link";
  const Progress last = events().back();
  EXPECT_EQ(last.state, "error");
  EXPECT_EQ(last.file, kDemucs);
  // No byte ever arrived, so received stays 0 while total is still the package size.
  EXPECT_EQ(last.received, 0u);
  EXPECT_EQ(last.total, service_.shelf().size(kDemucs));
  EXPECT_EQ(last.error, kConnect);
  // A failed run records nothing in installed.json.
  EXPECT_FALSE(load_installed(home_.root()));
}

// mode is applied to all four scripted attempts; attempts is how many download requests the run is
// expected to make before it stops.
struct AttemptCase {
  const char* mode;
  std::size_t attempts;
  std::string message;
};

class InstallAttempts : public Install, public testing::WithParamInterface<AttemptCase> {};

TEST_P(InstallAttempts, EndTheRunAfterTheirNumberOfAttempts) {
  Json modes = Json::array();
  // Four identical answers cover the most retries any case can use.
  for (int i = 0; i < 4; ++i) modes.push_back(GetParam().mode);
  service_.downloads(Json{{kDemucs, modes}});
  auto r = install({entry(kDemucs)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().message);
  EXPECT_EQ(downloads_of(kDemucs).size(), GetParam().attempts);
  EXPECT_EQ(events().back().error, GetParam().message);
}

// 404 and 418 end the run after one attempt, and 404's message names the package. 401 and a
// truncated body are retried up to four attempts.
INSTANTIATE_TEST_SUITE_P(Answers, InstallAttempts,
                         testing::Values(AttemptCase{"status:404", 1, std::string(kDemucs) + " ya no está disponible."},
                                         AttemptCase{"status:401", 4, kSession},
                                         AttemptCase{"status:418", 1, "KOVI DJ rechazó la descarga (código 418)."},
                                         AttemptCase{"truncate:100", 4, kConnect}));

TEST_F(Install, ACorruptedByteDeletesTheDownloadAndNamesTheDamage) {
  // The corrupt mode alters the served bytes, so the checksum fails after the download finishes.
  service_.downloads(Json{{kDemucs, {"corrupt"}}});
  auto r = install({entry(kDemucs)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kCorrupt);
  EXPECT_EQ(states_of(events(), kDemucs), (std::vector<std::string>{"waiting", "downloading", "verifying", "error"}));
  // The damaged part file is deleted, and the run ends without a retry.
  EXPECT_FALSE(fs::exists(part_path(home_.root(), kDemucs)));
  EXPECT_EQ(downloads_of(kDemucs).size(), 1u) << "no retry";
}

TEST_F(Install, AModelsPackageWithANulInALinkTargetFailsAndIsNotRecorded) {
  // Created cut at the NUL, these links would point from models at the
  // engine home (installed.json, the catalog, the downloads).
  const std::vector<std::pair<const char*, std::string>> packages = {
      {"models-topup-a.zip", std::string("..\0zzz", 6)}, {"models-topup-b.zip", std::string("../..\0/x", 8)}};
  // The engine is installed first so that installed.json exists and can be checked as unchanged
  // after the refused packages.
  ASSERT_TRUE(install({entry(kEngine)}));
  // Existing model files must survive a refused package.
  home_.write("models/old/weights.bin", "old weights");
  for (const auto& [name, target] : packages) {
    // The deeper target is placed under a subfolder entry name, the shallower one at the top of
    // models.
    const bool nested = target.starts_with("../..");
    service_.shelf().put_zip(name, Json::array({zip_file("roformer/config.yaml", "dim: 4"),
                                                Json{{"name", nested ? "sub/up" : "topup"}, {"link", target}}}));
    // Each refused package fails with kInstallFailed, and its last event is an error for that
    // file.
    auto r = install({entry(name)});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, kInstallFailed);
    EXPECT_EQ(events().back().state, "error");
    EXPECT_EQ(events().back().file, name);
  }
  auto installed = load_installed(home_.root());
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->files.size(), 1u) << "only the engine is recorded";
  EXPECT_TRUE(installed->files.count(kEngine));
  // symlink_status is used so that a dangling link would still be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "models/topup")));
  EXPECT_FALSE(fs::exists(home_ / "models/sub"));
  // The regular file in the same archive is not installed either: a refused package is all or
  // nothing.
  EXPECT_FALSE(fs::exists(home_ / "models/roformer")) << "nothing of a refused package is put in place";
  EXPECT_EQ(testutil::slurp(home_ / "models/old/weights.bin"), "old weights");
  EXPECT_EQ(testutil::slurp(home_ / "engine/bin/python3"), "#!/bin/sh\n");
}

// --- an unpack that fails ---------------------------------------------------------

TEST_F(Install, AnUnpackThatFailsInTheEngineHomeKeepsTheVerifiedPackageAndTheRetryDownloadsNothing) {
  // The target folder cannot be made (a file stands in its place).
  home_.write("hf-home", "not a folder");
  // hf-home is a plain file, so the unpack cannot create its target folder and fails with ENOTDIR.
  auto r = install({entry(kDemucs)});
  ASSERT_FALSE(r);
  // The engine data home is named: the package is not at fault.
  EXPECT_EQ(r.error().message, util::folder_write_sentence(ENOTDIR, home_.root()));
  EXPECT_EQ(states_of(events(), kDemucs),
            (std::vector<std::string>{"waiting", "downloading", "verifying", "unpacking", "error"}));
  // The part file still holds exactly the verified package bytes.
  EXPECT_EQ(testutil::slurp(part_path(home_.root(), kDemucs)), service_.shelf().bytes(kDemucs))
      << "the verified package stays";

  // With the obstacle gone, the retry unpacks the kept part file: one download and one link
  // request over both runs.
  fs::remove(home_ / "hf-home");
  auto again = install({entry(kDemucs)});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(downloads_of(kDemucs).size(), 1u) << "no second download";
  EXPECT_EQ(link_requests(), 1u);
  EXPECT_TRUE(fs::is_regular_file(home_ / "hf-home/hub/models--demucs/weights.th"));
  EXPECT_TRUE(downloads_folder().empty());
}

// An archive entry whose path climbs out of the target is refused.
TEST_F(Install, APackageThatCannotBeUnpackedIsDeletedAndDownloadedAgain) {
  constexpr const char* kBad = "models-bad-pack.zip";
  service_.shelf().put_zip(kBad, Json::array({zip_file("../outside.bin", "x")}));
  // Each failed run deletes the part file, so run n has made n downloads in total.
  for (int run = 1; run <= 2; ++run) {
    auto r = install({entry(kBad)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kInstallFailed);
    EXPECT_FALSE(fs::exists(part_path(home_.root(), kBad)));
    EXPECT_EQ(downloads_of(kBad).size(), static_cast<std::size_t>(run));
  }
  // Nothing was written beside the engine home's parent.
  EXPECT_FALSE(fs::exists(home_.root().parent_path() / "outside.bin"));
}

// The engine home on a file system that fills up during the unpack (a
// small tmpfs, in a private mount namespace of a child). A complete part
// file needs no request, so the child needs no service.
TEST_F(Install, AFullDiskDuringTheUnpackKeepsThePackageAndTheRetryOnlyUnpacks) {
  // Read in the parent before the child starts, so the child needs no service access.
  const std::string package = service_.shelf().bytes(kEngine);
  const CatalogEntry engine = entry(kEngine);
  // The lambda runs in a child with its own mount namespace and returns one line per failed check.
  // If such a namespace cannot be made, skipped is set and the test is skipped.
  const testutil::ChildOutcome outcome = testutil::in_private_mounts([&]() -> std::string {
    std::string problems;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) problems += what + "\n";
    };
    const fs::path home = home_ / "small";
    fs::create_directories(home);
    // Room for the package and some 100 KB more: its runtime unpacks to 300 KB.
    const std::string size = fmt::format("size={}", package.size() + 400'000);
    // A mount failure comes back as the problem text, so the test fails with the errno text
    // instead of running on the real disk.
    if (::mount("tmpfs", home.c_str(), "tmpfs", 0, size.c_str()) != 0) return "tmpfs: " + std::string(std::strerror(errno));
    fs::create_directories(home / "downloads");
    // A complete part file lets the run verify it without any request.
    std::ofstream(part_path(home, kEngine), std::ios::binary) << package;
    {
      std::ofstream filler(home / "filler.bin", std::ios::binary);
      filler << std::string(300'000, 'f');
    }
    // A copy of the fixture client pointed at the small home; the other settings are kept.
    EngineClient client = client_;
    client.engine_home = home;
    testutil::RecordingSink sink;
    auto first = install_engine(client, api_, {engine}, control_, &sink);
    check(!first, "the first unpack did not fail");
    // The full disk is reported as ENOSPC against the home folder.
    check(!first && first.error().message == util::folder_write_sentence(ENOSPC, home), "the first run's error");
    check(testutil::slurp(part_path(home, kEngine)) == package, "the verified package went");
    // No half-unpacked engine is moved into place, and no .unpack- staging folder is left behind.
    check(!fs::exists(home / "engine"), "a half engine was put in place");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home, ec))
      check(!e.path().filename().string().starts_with(".unpack-"), "a staging folder stayed");

    // Freeing the filler's room is enough for the retry to unpack the kept package and delete the
    // part file.
    fs::remove(home / "filler.bin");
    auto again = install_engine(client, api_, {engine}, control_, &sink);
    check(again.ok(), "the retry failed");
    check(fs::is_regular_file(home / "engine/bin/python3"), "the engine is not in place");
    check(!fs::exists(part_path(home, kEngine)), "the part file stayed after the install");
    ::umount(home.c_str());
    return problems;
  });
  // The parent checks the child's problem list; the service must have seen no request at all.
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
  EXPECT_EQ(outcome.problems, "");
  EXPECT_TRUE(service_.standin().requests().empty());
}

// --- part files of installed packages --------------------------------------------------

TEST_F(Install, ThePartFilesOfAnInstalledEntryGoAtItsNextRunWithoutAnyRequest) {
  // After a finished install, part files for it are recreated.
  ASSERT_TRUE(install({entry(kEngine)}));
  // A quit between installed.json and their removal.
  home_.write(std::string("downloads/") + kEngine + ".part", service_.shelf().bytes(kEngine));
  home_.write(std::string("downloads/") + kEngine + ".config.part", "config");
  home_.write(std::string("downloads/") + kEngine + ".meta.part", "meta");
  home_.write(std::string("downloads/") + kDemucs + ".part", "a pending entry's part");
  const auto before = service_.standin().requests().size();
  // A pause is already requested, so the pending entry is never started. The installed entry's
  // leftovers are removed at the start all the same, without any request.
  control_.pause_requested = true;  // the pending entry stays as it is
  auto r = install({entry(kEngine), entry(kDemucs)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, InstallOutcome::paused);
  EXPECT_EQ(downloads_folder(), std::vector<std::string>{std::string(kDemucs) + ".part"});
  EXPECT_EQ(service_.standin().requests().size(), before);
}

// At start, only a part file whose bytes match an installed package of the same name is removed.
TEST_F(Install, AtStartOnlyAPartFileThatIsExactlyAnInstalledPackageGoes) {
  ASSERT_TRUE(install({entry(kEngine), entry(kDemucs)}));
  const std::string engine = service_.shelf().bytes(kEngine);
  std::string newer = engine;
  // Flipping one bit keeps the size and changes the checksum.
  newer[newer.size() / 2] ^= 1;
  home_.write(std::string("downloads/") + kEngine + ".part", engine);
  // A newer package of the same name: as large, another checksum; and one
  // half downloaded.
  home_.write(std::string("downloads/") + kDemucs + ".part", service_.shelf().bytes(kDemucs).substr(0, 100));
  // The installed engine bytes under a name that is not installed stay in place.
  home_.write("downloads/other.zip.part", engine);
  remove_installed_parts(home_.root());
  EXPECT_EQ(downloads_folder(), (std::vector<std::string>{std::string(kDemucs) + ".part", "other.zip.part"}));
  home_.write(std::string("downloads/") + kEngine + ".part", newer);
  // The part file now has the right size and name but the wrong checksum, so it is kept.
  remove_installed_parts(home_.root());
  EXPECT_EQ(testutil::slurp(part_path(home_.root(), kEngine)), newer) << "not the installed package";
}

// A complete part file skips the downloading state: the run goes straight to verifying, with no
// request at all.
TEST_F(Install, ACompletePartFileIsVerifiedWithoutAnyRequest) {
  home_.write(std::string("downloads/") + kDemucs + ".part", service_.shelf().bytes(kDemucs));
  ASSERT_TRUE(install({entry(kDemucs)}));
  EXPECT_TRUE(service_.standin().requests().empty());
  EXPECT_EQ(states_of(events(), kDemucs), (std::vector<std::string>{"waiting", "verifying", "unpacking", "done"}));
}

// Cancelling partway through the engine download removes the engine's partial part and the demucs
// part files written beforehand.
TEST_F(Install, CancellingRemovesThePartFilesOfEveryPendingEntry) {
  home_.write(std::string("downloads/") + kDemucs + ".part", "old bytes");
  home_.write(std::string("downloads/") + kDemucs + ".meta.part", "old meta");
  service_.downloads(Json{{kEngine, {"throttle:100000"}}});
  std::thread canceller = pause_after_first_bytes(kEngine, control_.cancel_requested);
  auto r = install({entry(kEngine), entry(kDemucs)});
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, InstallOutcome::cancelled);
  const Progress last = events().back();
  EXPECT_EQ(last.state, "cancelled");
  // The final cancelled event belongs to no file and carries zero counts.
  EXPECT_EQ(last.file, "");
  EXPECT_EQ(last.received, 0u);
  EXPECT_EQ(last.total, 0u);
  EXPECT_TRUE(downloads_folder().empty());
}

TEST_F(Install, APauseWhileTheLinkRequestHangsStopsTheRunWithinASecond) {
  // The link request never gets an answer, so only the pause can end the run.
  service_.standin().script(Json{{"/trako/files/link", {{"action", "hang"}}}});
  std::thread pauser([this] {
    std::this_thread::sleep_for(500ms);
    control_.pause_requested = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = install({entry(kDemucs)});
  pauser.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, InstallOutcome::paused);
  // The pause comes at 500 ms, so the 2 s bound gives the run 1.5 s to notice it and stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(events().back().state, "paused");
}

TEST_F(Install, TheDiskCheckCountsPartsPackagesAndTheirUnpackedCopies) {
  CatalogEntry big = entry(kDemucs);
  // The catalog size is raised to 1 GiB while the shelf's file keeps its real size.
  big.size = 1ull << 30;  // 1 GiB
  home_.write(std::string("downloads/") + kDemucs + ".part", std::string(1000, 'x'));
  // need = (2^30 - 1000) + 2 × 2^30 + 2^29 bytes, about 3.5 GiB.
  const std::uint64_t need = ((1ull << 30) - 1000) + 2 * (1ull << 30) + (1ull << 29);
  // Worked numbers: need is 3,758,095,384 bytes, which is about 3.4999991 in units of 2^30, so
  // both need and need minus one show as 3.5. In the second case, 2^30 free bytes shows as 1.0.
  client_.free_bytes = need - 1;
  auto refused = install({big});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "No hay espacio suficiente: necesitas unos 3.5 GB libres y tienes 3.5 GB. Libera espacio en el disco e "
            "inténtalo de nuevo.");
  // A refused disk check emits a single error event with no file name, before any waiting event or
  // request.
  ASSERT_EQ(events().size(), 1u) << "no waiting event";
  EXPECT_EQ(events()[0].file, "");
  EXPECT_EQ(events()[0].state, "error");
  EXPECT_TRUE(service_.standin().requests().empty());

  client_.free_bytes = 1ull << 30;
  EXPECT_EQ(install({big}).error().message,
            "No hay espacio suficiente: necesitas unos 3.5 GB libres y tienes 1.0 GB. Libera espacio en el disco e "
            "inténtalo de nuevo.");

  // Exactly what is needed is enough: the run goes on (and meets the size
  // the shelf's file does not have).
  client_.free_bytes = need;
  // Exactly need bytes passes the check. The run then fails later against the real, smaller file,
  // but its message must not start with the space sentence.
  auto went_on = install({big});
  EXPECT_GE(link_requests(), 1u);
  EXPECT_NE(went_on.error().message.find("No hay espacio"), 0u);
}

// reply holds the HTTP status and the body; the same reply answers all four link requests.
struct LinkCase {
  Json reply;  // {"status", "reply"}
  std::size_t link_requests;
  std::string message;
};

class InstallLink : public Install, public testing::WithParamInterface<LinkCase> {};

// Every case fails before any download request is made.
TEST_P(InstallLink, RepliesEndTheRunOrAreRetried) {
  service_.links(Json{{kDemucs, Json::array({GetParam().reply, GetParam().reply, GetParam().reply, GetParam().reply})}});
  auto r = install({entry(kDemucs)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().message);
  EXPECT_EQ(link_requests(), GetParam().link_requests);
  EXPECT_TRUE(downloads_of(kDemucs).empty());
  EXPECT_EQ(events().back().error, GetParam().message);
}

const std::string kInvalidLinkText = "KOVI DJ no devolvió un enlace de descarga válido. Inténtalo más tarde.";

// 401, 403 and 409 end the run as a session error after one request. 404 (naming the package) and
// 418 also end after one request. 500 and 429 are retried four times. A 200 reply whose url is not
// a string, or is the absolute http address given, is refused as invalid without a retry.
INSTANTIATE_TEST_SUITE_P(
    Replies, InstallLink,
    testing::Values(LinkCase{Json{{"status", 401}, {"reply", {{"error", "x"}}}}, 1, kSession},
                    LinkCase{Json{{"status", 403}, {"reply", Json::object()}}, 1, kSession},
                    LinkCase{Json{{"status", 409}, {"reply", Json::object()}}, 1, kSession},
                    LinkCase{Json{{"status", 404}, {"reply", Json::object()}}, 1,
                             std::string(kDemucs) + " ya no está disponible. Actualiza TRAKO e inténtalo de nuevo."},
                    LinkCase{Json{{"status", 418}, {"reply", Json::object()}}, 1,
                             "KOVI DJ rechazó la descarga (código 418)."},
                    LinkCase{Json{{"status", 500}, {"reply", Json::object()}}, 4, kConnect},
                    LinkCase{Json{{"status", 429}, {"reply", Json::object()}}, 4, kConnect},
                    LinkCase{Json{{"status", 200}, {"reply", {{"url", 5}}}}, 1, kInvalidLinkText},
                    LinkCase{Json{{"status", 200}, {"reply", {{"url", "http://cdn.example/p.zip"}}}}, 1,
                             kInvalidLinkText}));

// --- Two pieces: the checkpoint from the model hub -----------------------------------

class TwoPiece : public Install {
 protected:
  // The model package holds the checkpoint and its yaml; the configuration package holds only the
  // yaml.
  static constexpr const char* kModel = "model-kit.zip";
  static constexpr const char* kConfig = "model-kit-config.zip";

  // The hub serves the same 400,000-byte checkpoint that the model package contains, so either
  // route unpacks identical files.
  TwoPiece() {
    const std::string weights = testutil::filler(400'000, 3);
    hub_.shelf().put("kit.ckpt", weights);
    service_.shelf().put_zip(kModel, Json::array({zip_file("kit.ckpt", weights), zip_file("kit.yaml", "kit: 1\n")}));
    service_.shelf().put_zip(kConfig, Json::array({zip_file("kit.yaml", "kit: 1\n")}));
    // The client trusts the hub's test CA, and the hub's two host names are routed to the local
    // hub.
    client_.client.ca_file = hub_.certs().ca_file();
    client_.client.connect_to = hub_.connect_to({"cdn.hub.test", "mirror.hub.test"});
  }

  // The catalog's model entry with its two-piece offer.
  CatalogEntry model() {
    // Built through parse_catalog so that the external piece and the config_package reference are
    // resolved by the code under test; the model is files[0].
    auto& shelf = service_.shelf();
    Json m{{"name", kModel}, {"sha256", shelf.sha(kModel)}, {"size", shelf.size(kModel)}, {"profiles", {"kit_dj"}},
           {"external", {{"file", "kit.ckpt"}, {"size", hub_.shelf().size("kit.ckpt")}, {"sha256", hub_.shelf().sha("kit.ckpt")}}},
           {"config_package", kConfig}};
    Json c{{"name", kConfig}, {"sha256", shelf.sha(kConfig)}, {"size", shelf.size(kConfig)}};
    auto catalog = parse_catalog(Json{{"files", {m, c}}});
    EXPECT_TRUE(catalog);
    return catalog->files[0];
  }

  // The link reply offering the two pieces.
  Json offer(std::string sha = "") {
    // A non-empty sha replaces the checkpoint checksum in the offer, so a test can make the offer
    // disagree with the catalog.
    auto& shelf = service_.shelf();
    return Json{{"status", 200},
                {"reply",
                 {{"url", std::string("/files/") + kModel},
                  {"external",
                   {{"url", "https://cdn.hub.test/files/kit.ckpt"},
                    {"file", "kit.ckpt"},
                    {"size", hub_.shelf().size("kit.ckpt")},
                    {"sha256", sha.empty() ? hub_.shelf().sha("kit.ckpt") : sha},
                    {"config", {{"url", std::string("/files/") + kConfig}, {"size", shelf.size(kConfig)}, {"sha256", shelf.sha(kConfig)}}}}}}}};
  }

  // The byte total of a two-piece run: the checkpoint plus the configuration package, not the size
  // of the model package.
  std::uint64_t both() { return hub_.shelf().size("kit.ckpt") + service_.shelf().size(kConfig); }

  testutil::HubService hub_;
};

TEST_F(TwoPiece, TheCheckpointComesFromTheHubOverTlsAndTheConfigurationFromTheService) {
  service_.links(Json{{kModel, {offer()}}});
  auto r = install({model()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, InstallOutcome::finished);
  EXPECT_EQ(testutil::slurp(home_ / "models/kit.ckpt"), hub_.shelf().bytes("kit.ckpt"));
  EXPECT_EQ(testutil::slurp(home_ / "models/kit.yaml"), "kit: 1\n");
  // Only the configuration package comes from the service; the checkpoint takes one hub request.
  EXPECT_TRUE(downloads_of(kModel).empty()) << "the package itself is not downloaded";
  EXPECT_EQ(downloads_of(kConfig).size(), 1u);
  EXPECT_EQ(hub_.standin().requests().size(), 1u);
  EXPECT_EQ(load_installed(home_.root())->files.at(kModel).sha256, service_.shelf().sha(kModel));
  EXPECT_TRUE(downloads_folder().empty());

  const auto ev = events();
  EXPECT_EQ(states_of(ev, kModel), (std::vector<std::string>{"waiting", "downloading", "verifying", "unpacking", "done"}));
  // The last event reports received equal to total, both equal to the two pieces together.
  EXPECT_EQ(ev.back().received, both());
  EXPECT_EQ(ev.back().total, both());
  // The configuration package counts first, then the checkpoint on top of it.
  std::uint64_t previous = 0;
  // Every downloading event uses the combined total, and received never goes down across the two
  // pieces.
  for (const auto& e : ev)
    if (e.state == "downloading") {
      EXPECT_EQ(e.total, both());
      EXPECT_GE(e.received, previous);
      previous = e.received;
    }
}

TEST_F(TwoPiece, AHubRedirectToAForeignHostFallsBackToThePackageWithoutAnError) {
  service_.links(Json{{kModel, {offer()}}});
  // A redirect off the hub's hosts abandons the checkpoint: the run asks for a new link and
  // downloads the whole package, with no error event.
  hub_.downloads(Json{{"kit.ckpt", {"redirect:https://files.elsewhere.test/kit.ckpt"}}});
  auto r = install({model()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(downloads_of(kModel).size(), 1u) << "the package instead";
  EXPECT_EQ(link_requests(), 2u) << "a fresh link for the package";
  for (const auto& e : events()) EXPECT_NE(e.state, "error");
  EXPECT_EQ(testutil::slurp(home_ / "models/kit.ckpt"), hub_.shelf().bytes("kit.ckpt"));
  // The abandoned piece files are removed as well.
  EXPECT_TRUE(downloads_folder().empty()) << "piece files removed";
}

TEST_F(TwoPiece, ARedirectWithinTheHubIsFollowed) {
  service_.links(Json{{kModel, {offer()}}});
  // A redirect to the hub's other host name is followed, which makes two hub requests.
  hub_.downloads(Json{{"kit.ckpt", {"redirect:https://mirror.hub.test/files/kit.ckpt"}}});
  ASSERT_TRUE(install({model()}));
  EXPECT_TRUE(downloads_of(kModel).empty());
  EXPECT_EQ(hub_.standin().requests().size(), 2u);
}

TEST_F(TwoPiece, ACheckpointWhoseHashDiffersFallsBackToThePackageWithoutAnError) {
  service_.links(Json{{kModel, {offer()}}});
  // A checkpoint that fails its checksum falls back to the package in the same way, without an
  // error event.
  hub_.downloads(Json{{"kit.ckpt", {"corrupt"}}});
  ASSERT_TRUE(install({model()}));
  EXPECT_EQ(downloads_of(kModel).size(), 1u);
  for (const auto& e : events()) EXPECT_NE(e.state, "error");
}

TEST_F(TwoPiece, AnOfferThatDiffersFromTheCatalogUsesTheLinkForThePackage) {
  // The offer's checkpoint checksum differs from the catalog's, so the offer is not used. The link
  // already in hand downloads the package, and the hub is never contacted.
  service_.links(Json{{kModel, {offer(std::string(64, 'f'))}}});
  ASSERT_TRUE(install({model()}));
  EXPECT_EQ(link_requests(), 1u) << "the link already obtained serves the first attempt";
  EXPECT_EQ(downloads_of(kModel).size(), 1u);
  EXPECT_TRUE(hub_.standin().requests().empty());
}

TEST_F(TwoPiece, AnInstallThatFailsInTheEngineHomeKeepsThePiecesAndTheRetryDownloadsNothing) {
  service_.links(Json{{kModel, {offer(), offer()}}});
  // models is a plain file, so putting the pieces in place fails with ENOTDIR against the engine
  // home.
  home_.write("models", "not a folder");
  auto r = install({model()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, util::folder_write_sentence(ENOTDIR, home_.root()));
  EXPECT_EQ(events().back().state, "error");
  // The failure happens after both pieces arrived; the package is not fetched as a fallback.
  EXPECT_TRUE(downloads_of(kModel).empty()) << "no package download on a disk that cannot take it";
  EXPECT_EQ(fs::file_size(piece_path(home_.root(), kModel, "weights")), hub_.shelf().size("kit.ckpt"));

  // The retry reuses both kept pieces: the hub and the configuration package each keep a single
  // request over both runs.
  fs::remove(home_ / "models");
  ASSERT_TRUE(install({model()}));
  EXPECT_EQ(hub_.standin().requests().size(), 1u) << "the checkpoint is not downloaded again";
  EXPECT_EQ(downloads_of(kConfig).size(), 1u);
  EXPECT_TRUE(downloads_of(kModel).empty());
  EXPECT_EQ(testutil::slurp(home_ / "models/kit.ckpt"), hub_.shelf().bytes("kit.ckpt"));
  EXPECT_TRUE(downloads_folder().empty());
}

TEST_F(TwoPiece, APauseKeepsThePiecesWithAnOwnerOnlyMetaFileAndTheNextRunResumes) {
  service_.links(Json{{kModel, {offer(), offer()}}});
  hub_.downloads(Json{{"kit.ckpt", {"throttle:400000"}}});
  // Pauses once received exceeds the configuration package's size, that is, once the configuration
  // is done and the checkpoint has started.
  std::thread pauser([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : events())
        if (e.state == "downloading" && e.received > service_.shelf().size(kConfig)) {
          control_.pause_requested = true;
          return;
        }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto first = install({model()});
  pauser.join();
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, InstallOutcome::paused);
  const fs::path meta = piece_path(home_.root(), kModel, "meta");
  ASSERT_TRUE(fs::exists(meta));
  // The meta file is owner read/write only.
  EXPECT_EQ(fs::status(meta).permissions(), fs::perms::owner_read | fs::perms::owner_write)
      << "the checkpoint's address may carry a token";
  // Meta holds five lines: checkpoint address, checkpoint size and checksum, then configuration
  // size and checksum.
  EXPECT_EQ(testutil::slurp(meta), fmt::format("https://cdn.hub.test/files/kit.ckpt\n{}\n{}\n{}\n{}\n",
                                               hub_.shelf().size("kit.ckpt"), hub_.shelf().sha("kit.ckpt"),
                                               service_.shelf().size(kConfig), service_.shelf().sha(kConfig)));
  const std::uint64_t weights = fs::file_size(piece_path(home_.root(), kModel, "weights"));
  const Progress paused = events().back();
  EXPECT_EQ(paused.state, "paused");
  // The paused count is the finished configuration piece plus the checkpoint bytes on disk.
  EXPECT_EQ(paused.received, service_.shelf().size(kConfig) + weights);
  EXPECT_EQ(paused.total, both());

  control_.pause_requested = false;
  ASSERT_TRUE(install({model()}));
  const auto hub_gets = hub_.standin().requests();
  ASSERT_EQ(hub_gets.size(), 2u);
  // The resumed checkpoint request starts at the byte count already kept.
  EXPECT_EQ(hub_gets[1].header("Range"), "bytes=" + std::to_string(weights) + "-");
  EXPECT_EQ(downloads_of(kConfig).size(), 1u) << "the finished configuration piece is kept";
  EXPECT_EQ(testutil::slurp(home_ / "models/kit.ckpt"), hub_.shelf().bytes("kit.ckpt"));
}

}  // namespace
}  // namespace engine
