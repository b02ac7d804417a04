// SPDX-License-Identifier: MIT
#include "mcp/connect/config_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_tree.h"

namespace mcp::connect {
namespace {

namespace fs = std::filesystem;
using testutil::slurp;
using testutil::TempTree;

// Keeps the permission bits plus the setuid, setgid and sticky bits, and drops the file-type bits.
// If stat fails, the zeroed struct makes this return 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A missing file is a success holding an empty result, so a config that was never written is not
// treated as an error.
TEST(ReadConfig, AbsentIsNoFailure) {
  TempTree t;
  auto r = read_config(t / "none.json");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

// A directory at the path gets past the existence check. The failure message names the path and
// then the system's error text.
TEST(ReadConfig, OtherReadErrorsNameThePath) {
  TempTree t;
  t.mkdir("dir.json");
  auto r = read_config(t / "dir.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No se pudo leer " + (t / "dir.json").string() + ": Is a directory");
}

// The exact text the tests expect when read_config refuses a file: the path, then the reason in
// parentheses.
std::string refusal(const fs::path& p, std::string_view reason) {
  return "No se modificó " + p.string() + ": el archivo no se puede leer (" + std::string(reason) +
         "). Corrígelo o muévelo y vuelve a intentarlo.";
}

// Links are followed: a link to a device or to a FIFO is refused by what it points at, yet the
// message names the link's own path.
TEST(ReadConfig, OnlyARegularFileIsReadAndAnythingElseIsRefusedAtOnce) {
  TempTree t;
  // Nothing writes to the FIFO: a plain open of it would wait for ever.
  ASSERT_EQ(::mkfifo((t / "fifo.json").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", t / "device.toml");  // a read of it would never end
  fs::create_symlink(t / "fifo.json", t / "link-to-fifo.json");
  for (const char* name : {"fifo.json", "device.toml", "link-to-fifo.json"}) {
    auto r = read_config(t / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message, refusal(t / name, "no es un archivo normal"));
  }
  // 16 MiB and one byte, a hole that takes no room on the disk.
  const auto big = t.write("big.json");
  // (16 << 20) + 1 = 16,777,217 bytes, one past 16 MiB, so the size limit sits at or below 16 MiB.
  fs::resize_file(big, (16u << 20) + 1);
  auto r = read_config(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, refusal(big, "es demasiado grande"));
}

TEST(BackupFile, CopiesBytesAndPermissions) {
  TempTree t;
  const auto file = t.write("config.toml", std::string(20000, 'x') + "end");  // more than two 8,192-byte chunks
  ::chmod(file.c_str(), 0640);
  // The backup is named after the file plus ".backup-" and the given number, in the same folder.
  auto r = backup_file(file, 42);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, t / "config.toml.backup-42");
  EXPECT_EQ(slurp(*r), slurp(file));
  EXPECT_EQ(mode_of(*r), 0640u);
}

TEST(BackupFile, FailsWhenAllNineHundredNinetyNineNamesAreTaken) {
  TempTree t;
  const auto file = t.write("c.json", "{}");
  t.write("c.json.backup-7");
  // After the plain name, candidates run from "-2" to "-999". Filling all of them exhausts the
  // search.
  for (int n = 2; n <= 999; ++n) t.write("c.json.backup-7-" + std::to_string(n));
  auto r = backup_file(file, 7);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No se pudo guardar la copia de seguridad: demasiadas copias");
  ::unlink((t / "c.json.backup-7-999").c_str());
  auto last = backup_file(file, 7);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, t / "c.json.backup-7-999");
}

TEST(BackupFile, LinkAtABackupNameIsNeverWrittenThrough) {
  TempTree t;
  const auto file = t.write("c.json", "new");
  const auto victim = t.write("victim", "keep");
  // A symlink at the first candidate name counts as taken, so the backup moves on to "-2" and the
  // link's target keeps its bytes.
  fs::create_symlink(victim, t / "c.json.backup-1");
  auto r = backup_file(file, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, t / "c.json.backup-1-2");
  EXPECT_EQ(slurp(victim), "keep");
}

TEST(BackupFile, AFailedCopyLeavesNoBackupBehind) {
  TempTree t;
  // Something other than a file in its place once the copy is under way.
  ASSERT_EQ(::mkfifo((t / "c.json").c_str(), 0644), 0);
  auto r = backup_file(t / "c.json", 5);
  ASSERT_FALSE(r.ok());
  // The FIFO makes the copy fail partway, and the partly made backup is removed.
  EXPECT_EQ(r.error().message, "No se pudo guardar la copia de seguridad: Invalid argument");
  EXPECT_FALSE(fs::exists(t / "c.json.backup-5"));
}

TEST(WriteAtomically, KeepsTheTargetsPermissionsAndCreatesFolders) {
  TempTree t;
  const auto file = t.write("a/c.json", "old");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(write_atomically(file, "new").ok());
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  // Missing parent folders are created, and the temporary sibling named ".trako-kovi.tmp" does not
  // outlive a successful write.
  ASSERT_TRUE(write_atomically(t / "x/y/z.toml", "z").ok());
  EXPECT_EQ(slurp(t / "x/y/z.toml"), "z");
  EXPECT_FALSE(fs::exists(t / "x/y/z.toml.trako-kovi.tmp"));
}

TEST(WriteAtomically, FailureTextsNameTheFolderOrTheTarget) {
  TempTree t;
  t.write("plain");
  // A plain file in the path makes folder creation fail. The message names the folder, not the
  // target.
  auto folder = write_atomically(t / "plain/sub/c.json", "x");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "No se pudo crear " + (t / "plain/sub").string() + ": Not a directory");

  // The temporary file cannot be created in a read-only folder (root ignores
  // the permission bits, so a folder in the way is used instead).
  t.mkdir("ro/c.json.trako-kovi.tmp/inside");
  auto temp = write_atomically(t / "ro/c.json", "x");
  ASSERT_FALSE(temp.ok());
  EXPECT_TRUE(temp.error().message.starts_with("No se pudo escribir " + (t / "ro/c.json").string() + ": "))
      << temp.error().message;

  // The target is a non-empty folder, so the final rename over it fails. That failure uses its own
  // "No se pudo guardar" wording.
  t.mkdir("target-is-folder/c.json/inside");
  auto rename = write_atomically(t / "target-is-folder/c.json", "x");
  ASSERT_FALSE(rename.ok());
  EXPECT_TRUE(rename.error().message.starts_with("No se pudo guardar " + (t / "target-is-folder/c.json").string() +
                                                 ": "))
      << rename.error().message;
  // The temporary file is removed even when the rename fails.
  EXPECT_FALSE(fs::exists(t / "target-is-folder/c.json.trako-kovi.tmp"));
}

}  // namespace
}  // namespace mcp::connect
