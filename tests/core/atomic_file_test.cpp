// SPDX-License-Identifier: MIT
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_tree.h"

namespace util {
namespace {

using testutil::slurp;
using testutil::TempTree;

// Only the nine permission bits. The stat result is not checked, so a missing file reads as mode
// 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The default temporary file is the target's name plus ".tmp" in the same folder, and it must be
// gone after a successful replace.
TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempTree t;
  const auto target = t.write("state.json", "old");
  ASSERT_TRUE(write_file_atomic(target, "new contents").ok());
  EXPECT_EQ(slurp(target), "new contents");
  EXPECT_FALSE(std::filesystem::exists(t / "state.json.tmp"));
}

// The options are a struct set with designated initializers. The created file must carry exactly
// the asked bits.
TEST(AtomicWrite, CreatesWithTheAskedPermissions) {
  TempTree t;
  const auto target = t / "bridge.json";
  ASSERT_TRUE(write_file_atomic(target, "{}", {.mode = 0600}).ok());
  EXPECT_EQ(mode_of(target), 0600u);
}

// A read-only leftover at the temporary name (mode 0400) cannot be opened for writing as it
// stands, yet the write succeeds and the target gets the new text.
TEST(AtomicWrite, StaleTemporaryFileDoesNotStopTheWrite) {
  TempTree t;
  t.write("a.json.tmp", "left by a crash");
  ::chmod((t / "a.json.tmp").c_str(), 0400);
  ASSERT_TRUE(write_file_atomic(t / "a.json", "fresh").ok());
  EXPECT_EQ(slurp(t / "a.json"), "fresh");
}

// The symlink at the temporary name points to another file. That file keeps its text, so the write
// goes to a new file and not through the link, and the rename then puts the data at the target.
TEST(AtomicWrite, LinkAtTheTemporaryNameIsNotFollowed) {
  TempTree t;
  const auto victim = t.write("victim", "keep me");
  std::filesystem::create_symlink(victim, t / "a.json.tmp");
  ASSERT_TRUE(write_file_atomic(t / "a.json", "data").ok());
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_EQ(slurp(t / "a.json"), "data");
}

// temp_path replaces the default temporary name, and that file is renamed away at the end.
TEST(AtomicWrite, ExplicitTemporaryPath) {
  TempTree t;
  const auto temp = t / "tmp-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(write_file_atomic(t / "installed.json", "x", {.temp_path = temp}).ok());
  EXPECT_EQ(slurp(t / "installed.json"), "x");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// Making the folder 0500 stops the temporary file from being created. The error message is the
// system's own text, and the target keeps its old contents.
TEST(AtomicWrite, FailureReportsTheSystemTextAndKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempTree t;
  const auto target = t.write("ro/a.json", "old");
  ::chmod((t / "ro").c_str(), 0500);
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Permission denied");
  EXPECT_EQ(slurp(target), "old");
}

// ENOENT from a missing parent folder maps to ErrorCode::not_found.
TEST(AtomicWrite, FailureInAMissingFolder) {
  TempTree t;
  auto r = write_file_atomic(t / "no/such/folder/a.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::not_found);
  EXPECT_EQ(r.error().message, "No such file or directory");
}

// The rename fails because the target is a non-empty folder, and the temporary file made for it is
// deleted.
TEST(AtomicWrite, RenameFailureRemovesTheTemporaryFile) {
  TempTree t;
  t.mkdir("target-is-a-folder/inside");  // rename over a non-empty folder fails
  auto r = write_file_atomic(t / "target-is-a-folder", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(t / "target-is-a-folder.tmp"));
}

// The size limit is inclusive: 100000 bytes read with a limit of 100000, but a limit of 99999
// gives invalid_input. An empty file reads as "" and not as an error.
TEST(ReadFile, ReadsWholeFilesWithinTheLimit) {
  TempTree t;
  const std::string big(100000, 'x');
  EXPECT_EQ(*read_file(t.write("big", big), big.size()), big);
  EXPECT_EQ(read_file(t.write("big2", big), big.size() - 1).error().code, ErrorCode::invalid_input);
  EXPECT_EQ(read_file(t / "missing", 10).error().code, ErrorCode::not_found);
  EXPECT_EQ(*read_file(t.write("empty"), 10), "");
}

TEST(AtomicWrite, TellsWhichStepFailed) {
  TempTree t;
  AtomicWriteStep step{};
  // failed_step starts out unset; a missing folder fails at the write step.
  ASSERT_FALSE(write_file_atomic(t / "no/such/folder/a.json", "x", {.failed_step = &step}).ok());
  EXPECT_EQ(step, AtomicWriteStep::write);

  // A folder in the target's place cannot be renamed over.
  t.write("busy/inside", "x");
  // Preset to write, so seeing replace proves the second call overwrote it.
  step = AtomicWriteStep::write;
  auto r = write_file_atomic(t / "busy", "x", {.failed_step = &step});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(step, AtomicWriteStep::replace);
  EXPECT_FALSE(std::filesystem::exists(t / "busy.tmp")) << "the temporary file is removed";
}

}  // namespace
}  // namespace util
