// SPDX-License-Identifier: MIT
#include "engine/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "engine/installed.h"
#include "temp_tree.h"
#include "util/child_process.h"
#include "util/json_read.h"
#include "util/random.h"
#include "zip_fixture.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::make_zip;
using testutil::slurp;
using testutil::TempTree;
using util::Json;

// The exact message every refused package must report, whichever target it was aimed at.
constexpr const char* kFailed = "El paquete descargado no se pudo instalar.";

// Fails the current test unless the command exits with success within 60 s; the message names the
// program and gives its stderr, or the spawn error if it never ran. The ASSERT only returns from
// this helper, not from the calling test.
void run(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = std::nullopt) {
  util::SpawnOptions o;
  o.cwd = cwd;
  auto r = util::run_captured(argv, o, 60s);
  ASSERT_TRUE(r && r->status.success()) << argv[0] << ": " << (r ? r->err : r.error().message);
}

// Builds one entry description for make_zip; a mode, when given, is a full st_mode such as
// 0100755, with the regular-file type bits included.
Json file(std::string name, std::string data = "x", std::optional<int> mode = std::nullopt) {
  Json e{{"name", std::move(name)}, {"data", std::move(data)}};
  if (mode) e["mode"] = *mode;
  return e;
}
// A symlink entry carries its target text under "link" instead of "data".
Json link(std::string name, std::string target) { return Json{{"name", std::move(name)}, {"link", std::move(target)}}; }

// Every path under the folder (links not followed) with its kind and content.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are relative paths in sorted order, so two trees compare equal only if every path, kind
  // and content matches. Links are recorded by their text and never descended into. A missing root
  // or any error ends the walk, so a home that was never created compares equal to an empty map.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else out[rel] = slurp(it->path());
  }
  return out;
}

// lstat reports a link's own mode rather than its target's. Masking with 07777 drops the file-type
// bits, so 0100644 prints as "644". If lstat fails, st stays zeroed and the result is "0".
std::string mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", st.st_mode & 07777);
  return buf;
}

// Each test gets its own temporary tree; the engine home's name contains a space, so every path
// handled by the code under test has one.
class Package : public testing::Test {
 protected:
  fs::path home() const { return t_ / "engine home"; }
  // The engine home as it was, leftovers of a failed run included.
  std::map<std::string, std::string> snapshot() const { return tree(home()); }

  TempTree t_;
};

// --- Escapes -------------------------------------------------------------------

struct Escape {
  // Label used in failure messages and, with non-alphanumerics replaced, as the test name.
  const char* what;
  // Entry list that make_zip turns into the archive.
  Json entries;
};

class RefusedPackage : public Package, public testing::WithParamInterface<Escape> {};

// The same refused archive is tried against all three targets in turn, and the snapshot must stay
// equal after each try, so no leftovers can build up across attempts either.
TEST_P(RefusedPackage, LeavesTheEngineHomeAsItWas) {
  // Something already installed, which a refused package must not touch.
  t_.write("engine home/models/old/weights.bin", "old weights");
  t_.write("engine home/engine/bin/python3", "#!");
  const auto before = snapshot();
  const fs::path zip = make_zip(t_, "bad.zip", GetParam().entries);
  // Each attempt is checked before the next starts.
  for (const char* target : {"engine", "models", "hf-home"}) {
    auto r = install_package(zip, home(), target);
    ASSERT_FALSE(r) << GetParam().what << " into " << target;
    EXPECT_EQ(r.error().message, kFailed);
    EXPECT_EQ(snapshot(), before) << GetParam().what << ": no .unpack- folder, nothing moved";
  }
  // The snapshot only covers the engine home; these checks look one level up, in the temporary
  // root where escaping names and links aim.
  EXPECT_FALSE(fs::exists(t_ / "y")) << "nothing written beside the engine home";
  EXPECT_FALSE(fs::exists(t_ / "x"));
}

// std::string(ptr, n) keeps the embedded NUL and the bytes after it, whereas a plain literal would
// be cut at the NUL; these cases test names and link targets that differ once truncated.
INSTANTIATE_TEST_SUITE_P(
    Entries, RefusedPackage,
    testing::Values(
        Escape{"parent name", Json::array({file("ok.txt"), file("../x")})},
        Escape{"absolute name", Json::array({file("/etc/x")})},
        Escape{"climbing inside", Json::array({file("a/../../x")})},
        Escape{"name with NUL", Json::array({Json{{"name", "bin/aXb"}, {"data", "x"}, {"nul_at", 5}}})},
        Escape{"link out by its text", Json::array({link("bin/x", "../../y")})},
        Escape{"absolute link", Json::array({link("bin/python", "/usr/bin/python3")})},
        Escape{"link with backslash", Json::array({link("bin/x", "..\\y")})},
        Escape{"link with colon", Json::array({link("bin/x", "c:y")})},
        Escape{"empty link", Json::array({link("bin/x", "")})},
        // Walked as one part going down, created cut at the NUL: topup -> ..
        // would point at the engine home from inside models.
        Escape{"link target cut at a NUL", Json::array({file("a.txt"), link("topup", std::string("..\0zzz", 6))})},
        Escape{"link target with a NUL one level down", Json::array({link("sub/x", std::string("../..\0/x", 8))})},
        // Each link stays inside by its text, but d/sub resolves to the top,
        // so sub/../.. from d leaves the package.
        Escape{"link chain out", Json::array({link("d/sub", ".."), link("d/l", "sub/../..")})},
        // d/x points at the top; writing d/x/y would put y beside the package.
        Escape{"file through a link", Json::array({link("d/x", ".."), file("d/x/y")})},
        Escape{"link through a link", Json::array({link("d/x", ".."), link("d/x/y", "../../y")})},
        // "l/." goes through the link l, which leads to the top.
        Escape{"target through a link", Json::array({link("d/l", ".."), link("d/m", "l/./..")})},
        Escape{"bzip2 entry", Json::array({Json{{"name", "a.bin"}, {"data", "abc"}, {"method", "bzip2"}}})}),
    [](const auto& info) {
      // gtest parameter names may only hold letters, digits and underscores, so "parent name"
      // becomes "parent_name".
      std::string name = info.param.what;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// Info-ZIP with -y stores symlinks as links rather than following them, which gives a real-world
// archive of the chain case.
TEST_F(Package, ALinkChainMadeByInfoZipIsRefused) {
  // A real tree with links, stored as links (zip -y): d/up -> .. and
  // d/out -> up/../.. , which climbs out through the first link.
  const fs::path src = t_.mkdir("src/d");
  // src is the d folder, so up and out are created inside d, beside file.txt.
  fs::create_symlink("..", src / "up");
  fs::create_symlink("up/../..", src / "out");
  t_.write("src/d/file.txt", "x");
  // Run from src so the stored names start with "d/".
  run({"zip", "-q", "-r", "-y", (t_ / "chain.zip").string(), "d"}, t_ / "src");
  auto r = install_package(t_ / "chain.zip", home(), "engine");
  // The expected snapshot is an empty map, so the home may exist but must hold nothing.
  ASSERT_FALSE(r);
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{})) << "only the engine home itself was made";
}

TEST_F(Package, AnEncryptedEntryIsRefused) {
  t_.write("src/secret.txt", "secret");
  // -P gives the entry a password, so the archive holds an encrypted entry that must be refused
  // without writing anything.
  run({"zip", "-q", "-P", "pass", (t_ / "enc.zip").string(), "secret.txt"}, t_ / "src");
  EXPECT_FALSE(install_package(t_ / "enc.zip", home(), "models"));
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{}));
}

TEST_F(Package, ADamagedEntryFailsItsChecksum) {
  // b.txt is stored uncompressed, so its bytes appear literally in the archive and can be found
  // and altered.
  const fs::path zip = make_zip(t_, "p.zip",
                                Json::array({file("a.txt", "first"), Json{{"name", "b.txt"},
                                                                         {"data", "0123456789abcdef"},
                                                                         {"method", "store"}}}));
  std::string bytes = slurp(zip);
  // Changing one byte leaves the archive structure intact but the stored checksum no longer
  // matches the data.
  bytes[bytes.find("0123456789abcdef") + 3] = 'X';
  // Overwrites the archive in place, so zip now names the damaged copy.
  t_.write("p.zip", bytes);
  EXPECT_FALSE(install_package(zip, home(), "models"));
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{}));
  // Begins with the "PK" signature bytes but is not a valid archive.
  t_.write("not.zip", "PK but not really");
  EXPECT_FALSE(install_package(t_ / "not.zip", home(), "models"));
  // Only engine, models and hf-home are accepted as targets.
  EXPECT_FALSE(install_package(zip, home(), "bin")) << "unknown target";
}

// --- What is written -----------------------------------------------------------

TEST_F(Package, UnpacksFilesFoldersAndLinksIntoTheEngineFolder) {
  // Covers an explicit directory entry, link chains, a link into a sibling folder, modes that need
  // masking, and names with "./", "//" and "x/.." that must be normalized to a/b/c.txt and
  // a/d.txt.
  const fs::path zip = make_zip(t_, "engine.zip",
                                Json::array({Json{{"name", "bin/"}}, file("bin/python3.11", "#!elf", 0100755),
                                             link("bin/python3", "python3.11"), link("bin/python", "python3"),
                                             link("lib/current", "../bin"),
                                             file("lib/readonly.txt", "ro", 0100444),
                                             file("lib/everyone.txt", "rw", 0100777), file("lib/setuid", "s", 0104755),
                                             file("lib/plain.txt", "plain"), file("./a/./b//c.txt", "c"),
                                             file("a/x/../d.txt", "d")}));
  auto r = install_package(zip, home(), "engine");
  ASSERT_TRUE(r) << r.error().message;
  const fs::path e = home() / "engine";
  // slurp follows python to python3 to python3.11, while read_symlink shows each link keeps its
  // own text.
  EXPECT_EQ(slurp(e / "bin/python"), "#!elf") << "a link may end at another link";
  EXPECT_EQ(fs::read_symlink(e / "bin/python"), "python3");
  EXPECT_EQ(fs::read_symlink(e / "bin/python3"), "python3.11");
  EXPECT_EQ(fs::read_symlink(e / "lib/current"), "../bin");
  EXPECT_EQ(slurp(e / "a/b/c.txt"), "c");
  EXPECT_EQ(slurp(e / "a/d.txt"), "d");
  // (mode & 0o177) | 0o600, without group or other write:
  // 0755 stays 755; 0444 gives 0044 | 0600 = 644; 0777 gives 0177 | 0600 =
  // 777, less 022 = 755; setuid is dropped.
  EXPECT_EQ(mode_of(e / "bin/python3.11"), "755");
  EXPECT_EQ(mode_of(e / "lib/readonly.txt"), "644");
  EXPECT_EQ(mode_of(e / "lib/everyone.txt"), "755");
  // Per the rule above, 04755 & 0177 = 0155, and 0155 | 0600 = 0755, so the setuid bit is gone.
  EXPECT_EQ(mode_of(e / "lib/setuid"), "755");
  // Only "engine" may remain in the home after a successful install.
  for (const auto& entry : fs::directory_iterator(home()))
    EXPECT_EQ(entry.path().filename(), "engine") << "no staging or old folder left";
}

// Cross-checks mode_of against the system stat tool's %a output.
TEST_F(Package, ModesComeOutAsStatShowsThem) {
  const fs::path zip = make_zip(t_, "m.zip", Json::array({file("run.sh", "#!/bin/sh", 0100755), file("data.txt", "d", 0100444)}));
  ASSERT_TRUE(install_package(zip, home(), "models"));
  util::SpawnOptions o;
  auto r = util::run_captured(std::vector<std::string>{"stat", "-c", "%a %n", (home() / "models/run.sh").string(),
                                                       (home() / "models/data.txt").string()},
                              o, 10s);
  ASSERT_TRUE(r && r->status.success());
  EXPECT_EQ(r->out, "755 " + (home() / "models/run.sh").string() + "\n644 " + (home() / "models/data.txt").string() + "\n");
}

// Replacing the engine is a whole swap, not a merge: only-in-first.txt must vanish.
TEST_F(Package, ASecondEngineReplacesTheWholeFirst) {
  ASSERT_TRUE(install_package(make_zip(t_, "e1.zip", Json::array({file("bin/python3", "1"), file("only-in-first.txt")})),
                              home(), "engine"));
  ASSERT_TRUE(install_package(make_zip(t_, "e2.zip", Json::array({file("bin/python3", "2")})), home(), "engine"));
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{{"engine", "dir"}, {"engine/bin", "dir"},
                                                            {"engine/bin/python3", "2"}}));
}

// A models package replaces each top-level item it carries as a whole (roformer/old.yaml is gone),
// overwrites single files, and leaves items it doesn't carry (keep.ckpt) untouched.
TEST_F(Package, AModelsPackageReplacesItsItemsAndLeavesTheOthers) {
  t_.write("engine home/models/keep.ckpt", "keep");
  t_.write("engine home/models/roformer/old.yaml", "old");
  t_.write("engine home/models/single.onnx", "old single");
  ASSERT_TRUE(install_package(make_zip(t_, "m.zip", Json::array({file("roformer/new.yaml", "new"),
                                                                   file("single.onnx", "new single")})),
                              home(), "models"));
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{{"models", "dir"},
                                                            {"models/keep.ckpt", "keep"},
                                                            {"models/roformer", "dir"},
                                                            {"models/roformer/new.yaml", "new"},
                                                            {"models/single.onnx", "new single"}}));
  // hf-home the same way, made when missing.
  ASSERT_TRUE(install_package(make_zip(t_, "h.zip", Json::array({file("hub/models--x/config.json", "{}")})), home(),
                              "hf-home"));
  EXPECT_EQ(slurp(home() / "hf-home/hub/models--x/config.json"), "{}");
}

// Keeps a folder from being moved for one test: as root with the immutable
// attribute, else by taking away its write permission (moving a folder to
// another parent rewrites its "..").
class Unmovable {
 public:
  // Root ignores permission bits, so only the immutable attribute stops root from moving the
  // folder.
  explicit Unmovable(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() == 0) chattr("+i");
    else ::chmod(dir_.c_str(), 0555);
  }
  // Restores the folder so that it can be moved and removed again when the temporary tree is
  // cleaned up.
  ~Unmovable() {
    if (::geteuid() == 0) chattr("-i");
    else ::chmod(dir_.c_str(), 0755);
  }

 private:
  // Fails the test if chattr cannot run or reports an error.
  void chattr(const char* flag) { run({"chattr", flag, dir_.string()}); }
  fs::path dir_;
};

// The install must fail and roll back every item it already moved.
TEST_F(Package, AModelsItemThatCannotBeReplacedPutsEverythingBack) {
  // Several items that move, so that some have been moved, whatever the
  // listing order, before b fails.
  Json entries = Json::array();
  // Five items, each replaced by the package, so at least one other item has moved before b is
  // reached.
  for (const std::string item : {"a", "b", "c", "d", "e"}) {
    t_.write("engine home/models/" + item + "/old.txt", "old " + item);
    entries.push_back(file(item + "/new.txt", "new " + item));
  }
  const auto before = snapshot();
  // Declared outside the block so the result outlives fixed; b is movable again before the checks
  // run.
  util::Result<void> r;
  {
    Unmovable fixed(home() / "models/b");
    r = install_package(make_zip(t_, "m.zip", entries), home(), "models");
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(snapshot(), before) << "a is back, nothing half-moved, no .old- or .unpack- folder";
}

// The config comes from a zip, and the checkpoint is a separate file placed under models with the
// given name.
TEST_F(Package, TwoPieceModelInstall) {
  t_.write("engine home/models/roformer.ckpt", "stale");
  const fs::path config = make_zip(t_, "cfg.zip", Json::array({file("roformer.yaml", "cfg")}));
  const fs::path checkpoint = t_.write("downloads/model.weights.part", "weights");
  auto r = install_models_package_task(home(), config, checkpoint, "roformer.ckpt");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(slurp(home() / "models/roformer.yaml"), "cfg");
  EXPECT_EQ(slurp(home() / "models/roformer.ckpt"), "weights");
  // The checkpoint is moved, not copied, so its download file is gone.
  EXPECT_FALSE(fs::exists(checkpoint));
  // A checkpoint name that climbs out of models is refused.
  EXPECT_FALSE(install_models_package_task(home(), config, t_.write("w2", "w"), "../escape.ckpt"));
  auto missing = install_models_package_task(home(), config, t_ / "no-such-file", "x.ckpt");
  ASSERT_FALSE(missing);
  // A missing checkpoint is reported with the system error text.
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// --- File operations -----------------------------------------------------------

TEST(RemovePath, NeverFollowsALink) {
  TempTree t;
  t.write("outside/precious.txt", "keep");
  t.write("old/engine/bin/python3", "x");
  // A link inside the tree being removed points outside it; only the link may be deleted.
  fs::create_symlink(t / "outside", t / "old/engine/lib");
  fs::create_symlink(t / "outside", t / "alias");
  ::chmod((t / "old/engine/bin").c_str(), 0555);
  remove_path(t / "old");
  EXPECT_FALSE(fs::exists(t / "old"));
  remove_path(t / "alias");
  EXPECT_FALSE(fs::is_symlink(t / "alias"));
  EXPECT_EQ(slurp(t / "outside/precious.txt"), "keep");
  // A missing path and a plain file are both accepted; the first must not fail loudly.
  remove_path(t / "no-such-thing");
  remove_path(t / "outside/precious.txt");
  EXPECT_FALSE(fs::exists(t / "outside/precious.txt"));
}

TEST(RenameWithRetries, SucceedsOnTheThirdTry) {
  TempTree t;
  // Creates the source only after the first two rename attempts have failed.
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    t.write("from", "x");
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = rename_with_retries(t / "from", t / "to");
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before any assertion so the thread never outlives t.
  late.join();
  ASSERT_TRUE(r) << r.error().message;
  // Tries at 0, 150 and 300 ms; the file is there from 200 ms on.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 600ms);
  EXPECT_EQ(slurp(t / "to"), "x");
}

TEST(RenameWithRetries, GivesTheLastErrorAfterEightTries) {
  TempTree t;
  const auto start = std::chrono::steady_clock::now();
  auto r = rename_with_retries(t / "missing", t / "to");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  // Eight tries with seven 150 ms pauses between them take at least 1050 ms.
  EXPECT_GE(took, 1000ms) << "seven pauses of 150 ms";
}

TEST(Sha256File, MatchesSha256sum) {
  TempTree t;
  t.write("abc", "abc");
  // The published SHA-256 of "abc".
  EXPECT_EQ(*sha256_file(t / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Several MiB with a 17-byte tail, so the hash has to handle a large file whose size is not a
  // round number.
  std::string big(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  const fs::path p = t.write("big.bin", big);
  util::SpawnOptions o;
  auto sum = util::run_captured(std::vector<std::string>{"sha256sum", p.string()}, o, 30s);
  ASSERT_TRUE(sum && sum->status.success());
  // sha256sum prints 64 hex digits before the file name.
  EXPECT_EQ(*sha256_file(p), sum->out.substr(0, 64));
  auto missing = sha256_file(t / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(WriteInstalled, WritesThePartsOrderAndForm) {
  TempTree t;
  Installed installed;
  installed.variant = "cpu";
  installed.files["b.zip"] = InstalledFile{std::string(64, 'b'), 2, "models"};
  // The largest 64-bit size must be written exactly, as an integer.
  installed.files["a.zip"] = InstalledFile{std::string(64, 'a'), 18446744073709551615ull, "engine"};
  ASSERT_TRUE(write_installed(installed, t / "new home"));
  // a.zip comes first although it was inserted second: keys are written in sorted order, with
  // two-space indentation and no trailing newline.
  EXPECT_EQ(slurp(t / "new home/installed.json"),
            "{\n"
            "  \"variant\": \"cpu\",\n"
            "  \"files\": {\n"
            "    \"a.zip\": {\n"
            "      \"sha256\": \"" + std::string(64, 'a') + "\",\n"
            "      \"size\": 18446744073709551615,\n"
            "      \"kind\": \"engine\"\n"
            "    },\n"
            "    \"b.zip\": {\n"
            "      \"sha256\": \"" + std::string(64, 'b') + "\",\n"
            "      \"size\": 2,\n"
            "      \"kind\": \"models\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(load_installed(t / "new home"), installed) << "reads back";
  // A default Installed writes variant as null and files as an empty object.
  EXPECT_EQ(serialize_installed(Installed{}), "{\n  \"variant\": null,\n  \"files\": {}\n}");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(t / "new home")) names.insert(e.path().filename().string());
  // The atomic write leaves no temporary file beside installed.json.
  EXPECT_EQ(names, std::set<std::string>{"installed.json"}) << "no temporary file left";
}

TEST(WriteFileAtomic, ReplacesTheFileAndNeedsItsFolder) {
  TempTree t;
  t.write("f.json", "old");
  ASSERT_TRUE(write_file_atomic(t / "f.json", "new"));
  EXPECT_EQ(slurp(t / "f.json"), "new");
  // The parent folder is not created; writing into a missing folder fails with the system error
  // text.
  auto r = write_file_atomic(t / "missing/f.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  // Each random byte becomes two hex digits, so 16 bytes give 32 characters.
  EXPECT_EQ(util::random_hex(16)->size(), 32u);
}

}  // namespace
}  // namespace engine
