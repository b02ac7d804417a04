// SPDX-License-Identifier: MIT
#include "updater_cmds/self_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "minisign_keys.h"
#include "private_mounts.h"
#include "service_standin.h"
#include "temp_tree.h"
#include "util/json_read.h"
#include "zip_fixture.h"

namespace updater_cmds {
namespace {

namespace fs = std::filesystem;
using testutil::slurp;
using testutil::TempTree;
using util::Json;

// The update archive's bytes.
std::string update_zip(const TempTree& t, const Json& entries) {
  // Writes the entries as update.zip under t and returns that file's raw bytes, which
  // install_archive takes directly.
  return slurp(testutil::make_zip(t, "update.zip", entries));
}

// mode is the full st_mode in octal: 0100644 is a regular file with rw-r--r--, and 040755 is a
// directory with rwxr-xr-x.
Json entry(std::string name, std::string data, int mode = 0100644) {
  return Json{{"name", std::move(name)}, {"data", std::move(data)}, {"mode", mode}};
}

// The snapshot maps each path under root, relative to it, either to "dir" or to its bytes, a space
// and its permission bits in decimal. So 0644 reads as 420 and 0755 as 493, which makes a change
// in contents or mode show as a difference.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    const int mode = static_cast<int>(e.status().permissions()) & 0777;
    out[rel] = e.is_directory() ? "dir" : slurp(e.path()) + " " + std::to_string(mode);
  }
  return out;
}

TEST(SelfUpdateVersions, FollowSemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // order is the expected sign of compare_versions(a, b). A leading v is ignored, and parts
  // compare as numbers, so 0.10.0 is above 0.9.9. A pre-release is below its release, and a
  // numeric identifier is below an alphanumeric one. A version with build metadata, a two-part
  // version and nonsense all give 0 against anything.
  const Case cases[] = {
      {"0.2.3", "0.2.2", 1},          {"0.2.2", "0.2.2", 0},          {"v0.3.0", "0.2.2", 1},
      {"0.2.1", "0.2.2", -1},         {"0.10.0", "0.9.9", 1},         {"1.0.0-beta.2", "1.0.0", -1},
      {"1.0.0-beta.2", "1.0.0-beta.1", 1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0+5", "0.0.1", 0},        {"nonsense", "0.2.2", 0},       {"1.0", "0.2.2", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(SelfUpdateManifest, OffersOnlyANewerReleaseForThisPlatform) {
  const Json manifest{{"version", "0.3.0"},
                      {"notes", "n"},
                      {"pub_date", "2026-12-01"},
                      {"platforms",
                       {{"linux-x86_64", {{"url", "https://x/a.zip"}, {"signature", "c2ln"}}},
                        {"darwin-aarch64", {{"url", "https://x/b"}, {"signature", "x"}}}}}};
  // The current version is older, so the result is an engaged optional holding this platform's
  // entry. The test expects the linux-x86_64 URL and signature, and the darwin entry plays no
  // part.
  auto newer = parse_manifest(manifest.dump(), "0.2.2");
  ASSERT_TRUE(newer);
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->version, "0.3.0");
  EXPECT_EQ((*newer)->current_version, "0.2.2");
  EXPECT_EQ((*newer)->url, "https://x/a.zip");
  EXPECT_EQ((*newer)->signature, "c2ln");
  EXPECT_EQ((*newer)->date, "2026-12-01");

  // A current version that equals or exceeds the manifest's still succeeds, but with an empty
  // optional: no update, not an error.
  for (const char* current : {"0.3.0", "0.4.0"}) {
    auto none = parse_manifest(manifest.dump(), current);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << current;
  }
  // A missing entry for this platform, a missing signature, a document that is not an object and a
  // version that cannot be parsed each make parse_manifest fail outright.
  Json other = manifest;
  other["platforms"].erase("linux-x86_64");
  EXPECT_FALSE(parse_manifest(other.dump(), "0.2.2"));
  Json no_signature = manifest;
  no_signature["platforms"]["linux-x86_64"].erase("signature");
  EXPECT_FALSE(parse_manifest(no_signature.dump(), "0.2.2"));
  EXPECT_FALSE(parse_manifest("[]", "0.2.2"));
  EXPECT_FALSE(parse_manifest(R"({"version":"latest","platforms":{}})", "0.2.2"));
}

TEST(SelfUpdateSignature, OnlyTheKeysOwnSignatureOverTheExactBytes) {
  testutil::MinisignKeys keys, other;
  const std::string archive = "PK archive bytes";
  // keys.sign yields raw signature bytes, and verify_archive takes them base64-encoded.
  const std::string signature = util::base64_encode(keys.sign(archive));
  EXPECT_TRUE(verify_archive(archive, signature, keys.public_base64()));
  std::string tampered = archive;
  // Flipping a single bit must break verification, so the signature has to cover the exact bytes.
  tampered[3] ^= 1;
  EXPECT_FALSE(verify_archive(tampered, signature, keys.public_base64()));
  EXPECT_FALSE(verify_archive(archive, signature, other.public_base64()));
  // A signature in the legacy form, even from the right key, is refused. A string that is not
  // base64 is refused as well.
  EXPECT_FALSE(verify_archive(archive, util::base64_encode(keys.sign(archive, /*legacy=*/true)), keys.public_base64()));
  EXPECT_FALSE(verify_archive(archive, "not base64!", keys.public_base64()));
}

class SelfUpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_ / "prefix";
    fs::create_directories(root_ / "share");
    t_.write("prefix/trako-kovi", "old program");
    ::chmod((root_ / "trako-kovi").c_str(), 0755);
    t_.write("prefix/share/keep.txt", "kept");
  }
  TempTree t_;
  fs::path root_;
};

TEST_F(SelfUpdateInstall, ReplacesAndAddsFilesWithTheirModes) {
  const auto zip = update_zip(t_, Json::array({entry("trako-kovi", "new program", 0100755),
                                             entry("share/", "", 040755),
                                             entry("share/data/VERSION", "0.3.0\n")}));
  // A file opened before the update keeps its old contents.
  const int fd = ::open((root_ / "trako-kovi").c_str(), O_RDONLY);
  // The descriptor opened before the install still reads the 11 old bytes afterwards. This holds
  // only if the install puts a new file at the name instead of writing into the existing one.
  ASSERT_TRUE(install_archive(root_, zip));
  char old[16] = {};
  EXPECT_EQ(::read(fd, old, sizeof old), 11);
  EXPECT_STREQ(old, "old program");
  ::close(fd);
  // VERSION gets 420 (0644, entry's default) and trako-kovi 493 (0755, from its entry). keep.txt
  // stays. share/data appears although the archive lists only the file inside it.
  const auto files = tree(root_);
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"share", "dir"},
                                                      {"share/data", "dir"},
                                                      {"share/data/VERSION", "0.3.0\n 420"},
                                                      {"share/keep.txt", "kept 420"},
                                                      {"trako-kovi", "new program 493"}}));
}

TEST_F(SelfUpdateInstall, RefusedArchivesChangeNothing) {
  struct Case {
    const char* name;
    Json entries;
  };
  // This makes blocked a folder with a file in it, so an archive file named blocked would have to
  // displace it.
  t_.write("prefix/blocked/inside", "a folder where the archive has a file");
  // Most cases pair a valid trako-kovi entry with one bad entry, so the before/after comparison
  // catches any entry written before the refusal. The last case has only a folder and no file at
  // all.
  const Case cases[] = {
      {"climbs out", Json::array({entry("trako-kovi", "new"), entry("../outside", "x")})},
      {"absolute", Json::array({entry("trako-kovi", "new"), entry("/tmp/abs", "x")})},
      {"link", Json::array({entry("trako-kovi", "new"), Json{{"name", "l"}, {"link", "/etc/passwd"}}})},
      {"file over a folder", Json::array({entry("trako-kovi", "new"), entry("new/dir/file", "x"), entry("blocked", "x")})},
      {"no files", Json::array({entry("only/", "", 040755)})},
  };
  const auto before = tree(root_);
  for (const auto& c : cases) {
    const auto zip = update_zip(t_, c.entries);
    EXPECT_FALSE(install_archive(root_, zip)) << c.name;
    EXPECT_EQ(tree(root_), before) << c.name;
    // ../outside from root_ (t_/prefix) would land at t_/outside, beside the prefix.
    EXPECT_FALSE(fs::exists(t_ / "outside")) << c.name;
  }
  EXPECT_FALSE(install_archive(root_, "not a zip at all"));
  EXPECT_EQ(tree(root_), before);
}

// unavailable_reason returns an empty optional when updates are possible, and otherwise a reason
// with a system_package flag.
TEST(SelfUpdateAvailability, NeedsAWritableInstallAndAKey) {
  TempTree t;
  const auto exe = t.write("bin/trako-kovi", "program");
  UpdaterConfig config;
  config.executable = exe;
  config.public_key = "key";
  EXPECT_FALSE(unavailable_reason(config));
  config.public_key.clear();
  // Without a public key, updates are unavailable, but not because of a system package.
  ASSERT_TRUE(unavailable_reason(config));
  EXPECT_FALSE(unavailable_reason(config)->system_package);
  // A folder that is gone is no system package either.
  config.public_key = "key";
  config.executable = t / "missing/trako-kovi";
  ASSERT_TRUE(unavailable_reason(config));
  EXPECT_FALSE(unavailable_reason(config)->system_package);
  // Root ignores permission bits, so the read-only folder case below cannot be shown and the rest
  // is skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  config.executable = exe;
  ::chmod((t / "bin").c_str(), 0555);
  ASSERT_TRUE(unavailable_reason(config));
  // With bin at 0555 the executable's folder cannot be written, and that counts as a system
  // package.
  EXPECT_TRUE(unavailable_reason(config)->system_package);
}

// A check that fails says why in Spanish, with the system's own words after
// a colon where there are any; nothing in it is a path of the user's.
TEST(SelfUpdateCheck, AFailureSaysWhyInSpanish) {
  TempTree t;
  testutil::ServiceStandin service;
  service.script(Json{{"/trako/app-update/latest.json", {{"status", 503}, {"body", "no"}}},
                      {"/list", {{"status", 200}, {"body", "[]"}}}});
  UpdaterConfig config;
  config.executable = t.write("trako-kovi", "program");
  config.public_key = "key";
  config.current_version = "0.2.2";
  const std::pair<std::string, std::string> cases[] = {
      {fmt::format("http://127.0.0.1:{}/trako/app-update/latest.json", testutil::closed_port()),
       "no hubo respuesta: Couldn't connect to server"},
      {service.base() + "/trako/app-update/latest.json", "el servidor respondió con el estado HTTP 503"},
      {service.base() + "/list", "la lista de versiones no es un objeto JSON"},
      {"ftp://kovidj.com/latest.json", "la dirección no es https: ftp://kovidj.com/latest.json"},
  };
  for (const auto& [url, text] : cases) {
    config.manifest_url = url;
    const auto checked = check_for_update(config);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error().message, text);
  }
}

// An install folder on a read-only mount, as a system package's is for its
// users (and for root too): a check answers the Spanish sentence without
// asking the service, with the system's words kept as its detail.
TEST(SelfUpdateAvailability, AReadOnlyInstallIsASystemPackage) {
  TempTree t;
  const auto exe = t.write("lib/trako-kovi/trako-kovi", "program");
  const fs::path folder = exe.parent_path();
  // in_private_mounts runs the lambda in a mount namespace of its own, so the bind mount does not
  // outlive it. The lambda returns its problems as text, empty when every check holds.
  const auto outcome = testutil::in_private_mounts([&]() -> std::string {
    // A bind mount cannot be made read-only when it is created, so the folder is first bound onto
    // itself and then remounted read-only.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return "read-only bind mount: " + std::string(std::strerror(errno));
    UpdaterConfig config;
    config.executable = exe;
    config.public_key = "key";
    // The check must answer kSystemPackageText without contacting this URL, so a connection error
    // here would show up as a wrong message.
    config.manifest_url = "http://127.0.0.1:9/never-asked";
    const auto why = unavailable_reason(config);
    if (!why) return "updates counted as available";
    std::string problems;
    if (!why->system_package) problems += "not taken for a system package: " + why->reason + "\n";
    // The reason must carry the system's error text in parentheses, and the check's detail must
    // repeat it exactly.
    if (why->reason.find("(Read-only file system)") == std::string::npos) problems += "reason: " + why->reason + "\n";
    const auto checked = check_for_update(config);
    if (checked) return problems + "the check succeeded";
    if (checked.error().message != kSystemPackageText) problems += "message: " + checked.error().message + "\n";
    if (checked.error().detail != why->reason) problems += "detail: " + checked.error().detail + "\n";
    return problems;
  });
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
  EXPECT_EQ(outcome.problems, "");
}

}  // namespace
}  // namespace updater_cmds
