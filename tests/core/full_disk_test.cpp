// SPDX-License-Identifier: MIT
// The roads that write for the user, on a file system that is full or
// read-only (a small tmpfs in a private mount namespace): a save of the
// account (a consent, a sign-out, a sign-in). Each tells in Spanish which
// folder could not take the file, the system's words stay for problem
// reports, and a refused save changes nothing.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "account/account.h"
#include "account/http_api.h"
#include "account/telemetry.h"
#include "account_fixture.h"
#include "lib/command_table.h"
#include "private_mounts.h"
#include "recording_sink.h"
#include "service_standin.h"
#include "temp_tree.h"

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

// Runs the current test again in a mount namespace of its own, where the
// test does its work; true in that run.
#define IN_PRIVATE_MOUNTS()                                               \
  if (!testutil::in_private_mounts_run()) {                               \
    const auto outcome = testutil::rerun_in_private_mounts();             \
    if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;        \
    EXPECT_EQ(outcome.problems, "");                                      \
    return;                                                               \
  }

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
  EXPECT_NE(errors[0].find("settings: "), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("logout: "), std::string::npos) << errors[1];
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
  account::AccountFile f;
  f.device_fingerprint = "fp-0123456789abcdef";
  f.analytics_id = "an-0123456789abcdef";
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
}

INSTANTIATE_TEST_SUITE_P(Disks, AccountOnABadDisk, testing::Values(Disk::full, Disk::read_only), disk_name);

}  // namespace
