// SPDX-License-Identifier: MIT
#include "mcp/connect/cleanup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "lib/instance_lock.h"
#include "temp_tree.h"

namespace mcp::connect {
namespace {

namespace fs = std::filesystem;
using platform::Environment;
using testutil::slurp;
using testutil::TempTree;

// Thirty-two hex digits in both letter cases, so every name built from it matches the engine's
// temporary-name pattern; substr(1) leaves 31 digits, one short of a match.
const std::string kHex32 = "0123456789abcdefABCDEF0123456789";

// Every path below the folder, relative to it, sorted; links not followed.
std::vector<std::string> listing(const fs::path& root) {
  // The iterator's default options do not descend through directory links, so a link is listed but
  // its target's contents are not, and a missing root throws.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string());
  // Sorting makes each expectation independent of the order in which the file system returns its
  // entries.
  std::sort(out.begin(), out.end());
  return out;
}

class EngineData : public testing::Test {
 protected:
  // The folder name holds spaces, so every path built from it also checks that no step splits or
  // mangles names with spaces.
  fs::path root() const { return t / "TRAKO KOVI DJ"; }
  // A fresh Messages per call lets each run's output be compared on its own, which is how the
  // second-run checks prove the cleanup is idempotent.
  Messages clean() {
    Messages m;
    remove_engine_data(root(), m);
    return m;
  }
  TempTree t;
};

TEST_F(EngineData, RemovesTheEnginesEntriesAndKeepsJobsAndTheUsersFiles) {
  t.write("TRAKO KOVI DJ/engine/bin/python3", "x");
  t.write("TRAKO KOVI DJ/models/htdemucs.th", "x");
  t.mkdir("TRAKO KOVI DJ/hf-home/hub");
  t.write("TRAKO KOVI DJ/downloads/engine-cpu.zip.part", "x");
  t.mkdir("TRAKO KOVI DJ/worker");
  t.mkdir("TRAKO KOVI DJ/tools");
  for (const char* f : {"catalog.signed.json", "catalog.json.tmp", "installed.json.part", "trako-kovi.config.json",
                        "catalog.json"})
    t.write(std::string("TRAKO KOVI DJ/") + f, "{}");
  t.write("TRAKO KOVI DJ/.unpack-" + kHex32 + "/engine/x", "x");
  t.write("TRAKO KOVI DJ/.unpack-" + kHex32 + ".lock");
  t.mkdir("TRAKO KOVI DJ/.old-" + kHex32);
  t.write("TRAKO KOVI DJ/catalog.signed.tmp-" + kHex32, "x");
  t.write("TRAKO KOVI DJ/installed.tmp-" + kHex32, "x");
  // Look-alikes that stay: 31 digits, a "g" among 32, an unknown stem.
  t.mkdir("TRAKO KOVI DJ/.unpack-" + kHex32.substr(1));
  t.mkdir("TRAKO KOVI DJ/.unpack-" + kHex32.substr(1) + "g");
  t.write("TRAKO KOVI DJ/.old-" + kHex32 + ".lock");
  t.write("TRAKO KOVI DJ/settings.tmp-" + kHex32, "x");
  t.write("TRAKO KOVI DJ/installed.json.bak", "x");
  t.write("TRAKO KOVI DJ/jobs/song-1/stems/vocals.wav", "x");
  t.write("TRAKO KOVI DJ/my notes.txt", "mine");

  // Besides the user's files and jobs, what stays is each look-alike whose name misses the
  // pattern: a lock named after an old folder, a temp file with an unknown stem, and a backup
  // file.
  EXPECT_EQ(clean(), Messages{});
  EXPECT_EQ(listing(root()), (std::vector<std::string>{
                                 ".old-" + kHex32 + ".lock",
                                 ".unpack-" + kHex32.substr(1),
                                 ".unpack-" + kHex32.substr(1) + "g",
                                 "installed.json.bak",
                                 "jobs",
                                 "jobs/song-1",
                                 "jobs/song-1/stems",
                                 "jobs/song-1/stems/vocals.wav",
                                 "my notes.txt",
                                 "settings.tmp-" + kHex32,
                             }));
  // The first run left nothing matching, so repeating the cleanup must report nothing.
  EXPECT_EQ(clean(), Messages{}) << "a second run finds nothing";
}

// A jobs tree of nothing but empty folders is removed. Once jobs is gone and nothing else remains,
// the engine home itself goes too.
TEST_F(EngineData, JobsFolderGoesOnlyWhenItHoldsNothingButFolders) {
  t.mkdir("TRAKO KOVI DJ/jobs/a/b");
  t.mkdir("TRAKO KOVI DJ/jobs/c");
  EXPECT_EQ(clean(), Messages{});
  EXPECT_FALSE(fs::exists(root() / "jobs"));
  EXPECT_FALSE(fs::exists(root())) << "nothing else was in it";

  t.mkdir("TRAKO KOVI DJ/jobs/a/b");
  // One hidden file deep in one branch keeps the whole jobs tree, including the sibling branch
  // that holds only folders.
  t.write("TRAKO KOVI DJ/jobs/c/d/.hidden");
  EXPECT_EQ(clean(), Messages{});
  EXPECT_EQ(listing(root()), (std::vector<std::string>{"jobs", "jobs/a", "jobs/a/b", "jobs/c", "jobs/c/d",
                                                       "jobs/c/d/.hidden"}));

  // A link inside counts as something else than a folder.
  fs::remove_all(root() / "jobs");
  t.mkdir("TRAKO KOVI DJ/jobs/a");
  // mkdir returns the path it made, so the link points at a real folder outside the engine home.
  // The link alone is enough to keep jobs.
  fs::create_directory_symlink(t.mkdir("elsewhere"), root() / "jobs/a/link");
  EXPECT_EQ(clean(), Messages{});
  EXPECT_TRUE(fs::is_symlink(root() / "jobs/a/link"));
}

TEST_F(EngineData, RootThatIsALinkIsLeftWithOneMessage) {
  t.write("real/engine/x", "x");
  // When the engine home itself is a directory link, nothing is removed through it and a single
  // message names the root.
  fs::create_directory_symlink(t / "real", root());
  EXPECT_EQ(clean(), Messages{"No se limpió " + root().string() + ": es un enlace a otra carpeta"});
  EXPECT_TRUE(fs::exists(t / "real/engine/x"));
}

TEST_F(EngineData, LinksInsideAreRemovedAsLinksNeverFollowed) {
  t.write("outside/keep.txt", "keep");
  t.mkdir("TRAKO KOVI DJ");
  // Links named like engine entries are removed as links, both at the top level and nested inside
  // models; the target's file must survive with its contents.
  fs::create_directory_symlink(t / "outside", root() / "engine");
  t.mkdir("TRAKO KOVI DJ/models");
  fs::create_directory_symlink(t / "outside", root() / "models/cache");
  EXPECT_EQ(clean(), Messages{});
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(slurp(t / "outside/keep.txt"), "keep");
}

// The folder the app made on a home that never separated anything goes once
// it is empty; one that holds anything else, or that is not this user's, stays.
TEST_F(EngineData, AnEmptyEngineHomeOfTheUsersOwnGoesToo) {
  t.mkdir("TRAKO KOVI DJ");
  EXPECT_EQ(clean(), Messages{});
  EXPECT_FALSE(fs::exists(root()));
  // Only the engine home goes; the temporary tree that holds it stays.
  EXPECT_TRUE(fs::is_directory(t.root()));
  EXPECT_EQ(clean(), Messages{}) << "a second run finds nothing";

  t.write("TRAKO KOVI DJ/models/x");
  // The hidden file is the user's, so the root stays even though models is removed around it.
  t.write("TRAKO KOVI DJ/.hidden", "mine");
  EXPECT_EQ(clean(), Messages{});
  EXPECT_EQ(listing(root()), std::vector<std::string>{".hidden"});
}

TEST_F(EngineData, AnEmptyEngineHomeOfAnotherUserStays) {
  // Handing a folder to another uid needs root, so the test is skipped under an ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  t.write("TRAKO KOVI DJ/engine/x");
  ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
  EXPECT_EQ(clean(), Messages{});
  // The engine entry inside is still removed, but the now-empty folder stays because its owner is
  // not the current user.
  EXPECT_EQ(listing(root()), std::vector<std::string>{});
}

TEST_F(EngineData, InstallConfigurationProtectsItsJobsFolder) {
  // The file starts with a UTF-8 byte order mark and sets both keys. The outcome shows that
  // jobs_dir wins over jobsDir, is read relative to the root, and that the config file is removed
  // anyway.
  t.write("TRAKO KOVI DJ/trako-kovi.config.json", "\xEF\xBB\xBF{\"jobs_dir\": \"models\", \"jobsDir\": \"engine\"}");
  t.write("TRAKO KOVI DJ/models/song/stem.wav");
  t.write("TRAKO KOVI DJ/engine/x");
  EXPECT_EQ(clean(), Messages{});
  EXPECT_EQ(listing(root()), (std::vector<std::string>{"models", "models/song", "models/song/stem.wav"}));
}

TEST_F(EngineData, JobsFolderInsideAnEngineFolderKeepsThatFolder) {
  // An absolute jobsDir under downloads keeps downloads and that branch. The rest of the engine
  // data, including the config, is still removed.
  t.write("TRAKO KOVI DJ/trako-kovi.config.json", "{\"jobsDir\": \"" + (root() / "downloads/jobs").string() + "\"}");
  t.write("TRAKO KOVI DJ/downloads/jobs/x.wav");
  t.write("TRAKO KOVI DJ/engine/x");
  EXPECT_EQ(clean(), Messages{});
  EXPECT_EQ(listing(root()), (std::vector<std::string>{"downloads", "downloads/jobs", "downloads/jobs/x.wav"}));
}

TEST_F(EngineData, EmptyJobsDirKeepsEverything) {
  // An empty jobs_dir keeps the whole folder untouched, the config file included.
  t.write("TRAKO KOVI DJ/trako-kovi.config.json", "{\"jobs_dir\": \"\"}");
  t.write("TRAKO KOVI DJ/engine/x");
  EXPECT_EQ(clean(), Messages{});
  EXPECT_EQ(listing(root()), (std::vector<std::string>{"engine", "engine/x", "trako-kovi.config.json"}));
}

TEST_F(EngineData, NonTextJobsDirProtectsNothing) {
  // A null jobs_dir protects nothing and does not fall back to jobsDir, so models goes and then
  // the emptied root.
  t.write("TRAKO KOVI DJ/trako-kovi.config.json", "{\"jobs_dir\": null, \"jobsDir\": \"models\"}");
  t.write("TRAKO KOVI DJ/models/x");
  EXPECT_EQ(clean(), Messages{});
  EXPECT_FALSE(fs::exists(root()));
}

// The executable's folder counts only when it is named exactly like the engine home,
// case-sensitive. TRAKO_ENGINE_HOME never adds a root here.
TEST(EngineRoots, OnlyFoldersNamedLikeTheEngineHomeOnce) {
  const Environment env({{"HOME", "/home/dj"}, {"TRAKO_ENGINE_HOME", "/override/TRAKO KOVI DJ"}});
  EXPECT_EQ(engine_roots(fs::path("/opt/trako/trako-kovi"), env),
            std::vector<fs::path>{"/home/dj/.local/share/TRAKO KOVI DJ"});
  // This path normalizes to the HOME default, so only one root is returned: the executable's
  // folder, spelled as given.
  EXPECT_EQ(engine_roots(fs::path("/home/dj/.local/./share/x/../TRAKO KOVI DJ/trako-kovi"), env),
            std::vector<fs::path>{"/home/dj/.local/./share/x/../TRAKO KOVI DJ"});
  // A differently placed matching folder comes first, followed by the HOME default.
  EXPECT_EQ(engine_roots(fs::path("/opt/TRAKO KOVI DJ/trako-kovi"), env),
            (std::vector<fs::path>{"/opt/TRAKO KOVI DJ", "/home/dj/.local/share/TRAKO KOVI DJ"}));
  // With no executable and no HOME, the root falls back to TMPDIR.
  EXPECT_EQ(engine_roots(std::nullopt, Environment({{"TMPDIR", "/t"}})), std::vector<fs::path>{"/t/TRAKO KOVI DJ"});
  // A HOME of just a space is treated as unusable, and the lowercase folder name does not match.
  EXPECT_EQ(engine_roots(fs::path("/opt/trako kovi dj/x"), Environment({{"HOME", " "}, {"TMPDIR", "/t"}})),
            std::vector<fs::path>{"/t/TRAKO KOVI DJ"});
}

// The byte order mark, CRLF line ends and the other entries survive. Only the trako-kovi member
// and its line go.
TEST(ConfigEntryRemoval, ClaudeFileLosesOnlyTheEntryAfterABackup) {
  TempTree t;
  const std::string before =
      "\xEF\xBB\xBF{\r\n  \"mcpServers\": {\r\n    \"trako-kovi\": {\"command\": \"/x\", \"args\": [\"--mcp\"]},\r\n"
      "    \"other\": {\"command\": \"o\"}\r\n  },\r\n  \"z\": 1\r\n}\r\n";
  const auto file = t.write("claude_desktop_config.json", before);
  Messages m;
  remove_claude_entry(file, 5, m);
  EXPECT_EQ(m, Messages{});
  EXPECT_EQ(slurp(file), "\xEF\xBB\xBF{\r\n  \"mcpServers\": {\r\n    \"other\": {\"command\": \"o\"}\r\n  },\r\n"
                         "  \"z\": 1\r\n}\r\n");
  // The backup's suffix is the number passed in, and it holds the file's bytes from before the
  // edit.
  EXPECT_EQ(slurp(t / "claude_desktop_config.json.backup-5"), before);

  // With the entry already gone, there is no edit and no backup. An absent file is skipped without
  // a message.
  remove_claude_entry(file, 6, m);
  remove_claude_entry(t / "absent.json", 6, m);
  EXPECT_EQ(m, Messages{});
  EXPECT_FALSE(fs::exists(t / "claude_desktop_config.json.backup-6"));
}

TEST(ConfigEntryRemoval, RefusalsAreMessagesAndLeaveTheFiles) {
  TempTree t;
  const auto claude = t.write("c.json", "{\"mcpServers\":{\"trako\\u002dkovi\":{}}}");
  // An inline trako-kovi key under the [mcp_servers] table is also refused.
  const auto codex = t.write("config.toml", "[mcp_servers]\ntrako-kovi = { command = \"x\" }\n");
  const auto broken = t.write("b.json", "{\"mcpServers\":");
  Messages m;
  remove_claude_entry(claude, 1, m);
  remove_codex_entry(codex, 1, m);
  remove_claude_entry(broken, 1, m);
  auto refusal = [](const fs::path& p, const std::string& reason) {
    return "No se modificó " + p.string() + ": el archivo no se puede leer (" + reason +
           "). Corrígelo o muévelo y vuelve a intentarlo.";
  };
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], refusal(claude, "formato de mcpServers no admitido"));
  EXPECT_EQ(m[1], refusal(codex, "formato de mcp_servers no admitido"));
  // For JSON that does not parse, the reason begins with the parser's error text.
  EXPECT_TRUE(m[2].starts_with("No se modificó " + broken.string() + ": el archivo no se puede leer (JSON syntax error"));
  EXPECT_EQ(slurp(codex), "[mcp_servers]\ntrako-kovi = { command = \"x\" }\n");
  // Refusals write no backup and leave every file as it was.
  EXPECT_EQ(listing(t.root()), (std::vector<std::string>{"b.json", "c.json", "config.toml"}));
}

TEST(RunCleanup, EngineDataThenBothFiles) {
  TempTree t;
  Environment env({{"HOME", (t / "home").string()}});
  t.write("home/.local/share/TRAKO KOVI DJ/installed.json", "{}");
  t.write("home/.local/share/TRAKO KOVI DJ/jobs/j/m.json", "{}");
  const auto codex = t.write("home/.codex/config.toml", "model = \"x\"\n\n[mcp_servers.trako-kovi]\ncommand = \"y\"\n");
  // The fields are the executable, the environment, a Claude file that does not exist, the Codex
  // file and the backup number.
  CleanupInputs in{fs::path(t / "bin/trako-kovi"), env, t / "claude.json", codex, 77};
  EXPECT_EQ(run_cleanup(in), Messages{});
  // The trako-kovi table is removed together with the blank line before it.
  EXPECT_EQ(slurp(codex), "model = \"x\"\n");
  EXPECT_TRUE(fs::exists(t / "home/.codex/config.toml.backup-77"));
  // installed.json goes; jobs holds a file, so it stays and the root with it.
  EXPECT_EQ(listing(t / "home/.local/share/TRAKO KOVI DJ"), (std::vector<std::string>{"jobs", "jobs/j", "jobs/j/m.json"}));
  EXPECT_EQ(run_cleanup(in), Messages{});
}

// While the application runs (it holds its data folder's lock) the cleanup
// does nothing and says to close it first; once it has ended, the cleanup
// runs, and the application cannot start meanwhile.
TEST(RunCleanup, NothingWhileTheApplicationRuns) {
  TempTree t;
  Environment env({{"HOME", (t / "home").string()}});
  t.write("home/.local/share/TRAKO KOVI DJ/installed.json", "{}");
  const auto engine = t.write("home/.local/share/TRAKO KOVI DJ/engine/bin/python3", "#!");
  const auto codex = t.write("home/.codex/config.toml", "[mcp_servers.trako-kovi]\ncommand = \"y\"\n");
  const fs::path data = t.mkdir("home/.local/share/com.kovidj.trakokovi");
  // The sixth field is the application's data folder, whose instance lock tells whether the app is
  // running.
  CleanupInputs in{fs::path(t / "bin/trako-kovi"), env, std::nullopt, codex, 78, data};
  auto app = lib::InstanceLock::try_take(data);
  ASSERT_TRUE(app.held());
  // A held lock yields only this message, and neither the engine data nor either config file is
  // touched.
  EXPECT_EQ(run_cleanup(in), Messages{std::string(kAppStillOpen)});
  EXPECT_TRUE(fs::exists(engine));
  EXPECT_EQ(slurp(codex), "[mcp_servers.trako-kovi]\ncommand = \"y\"\n");
  EXPECT_FALSE(fs::exists(codex.string() + ".backup-78"));
  app.release();
  // Once the lock is released, the same inputs clean up normally.
  EXPECT_EQ(run_cleanup(in), Messages{});
  EXPECT_FALSE(fs::exists(engine));
}

}  // namespace
}  // namespace mcp::connect
