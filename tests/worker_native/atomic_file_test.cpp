// SPDX-License-Identifier: MIT
#include "unmixer/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace unmixer {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder named after the process id and the test's name. It is removed
// before and after the test, so leftovers from an earlier run cannot affect it.
class AtomicFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("atomic-file-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts the direct entries of dir_; the tests use it to show that no temporary file stays
  // behind.
  int entries() const { return static_cast<int>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(AtomicFile, WritesANewFileWithExactlyTheContent) {
  const fs::path target = dir_ / "manifest.json";
  // An embedded NUL with text after it checks that the whole byte string is written, not a C
  // string. A false error_code means success.
  const std::string content = std::string("{\n  \"a\": 1\n}") + std::string(1, '\0') + "tail";
  EXPECT_FALSE(write_file_atomically(target.string(), content));
  EXPECT_EQ(read(target), content);
  EXPECT_EQ(entries(), 1);  // no temporary file left
}

TEST_F(AtomicFile, ReplacesAnEarlierFile) {
  const fs::path target = dir_ / "manifest.json";
  std::ofstream(target) << std::string(10000, 'x');
  EXPECT_FALSE(write_file_atomically(target.string(), "{}"));
  EXPECT_EQ(read(target), "{}");
  EXPECT_EQ(entries(), 1);
}

TEST_F(AtomicFile, NewFileGetsTheUsualPermissions) {
  // With umask 022, a file created with mode 0666 ends up 0644. The mask is restored before any
  // ASSERT can return early.
  const mode_t old_mask = ::umask(022);
  const fs::path target = dir_ / "manifest.json";
  const std::error_code error = write_file_atomically(target.string(), "{}");
  ::umask(old_mask);
  ASSERT_FALSE(error);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
}

TEST_F(AtomicFile, MissingFolderIsAnErrorAndWritesNothing) {
  const std::error_code error = write_file_atomically((dir_ / "gone" / "manifest.json").string(), "{}");
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(entries(), 0);
}

TEST_F(AtomicFile, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  const fs::path target = dir_ / "manifest.json";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
  const std::error_code error = write_file_atomically(target.string(), "{}");
  // The count of 1 is the folder itself; no temporary file is left beside it.
  EXPECT_EQ(error, std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(entries(), 1);
}

TEST_F(AtomicFile, RelativeTargetIsWrittenInTheWorkingFolder) {
  const fs::path before = fs::current_path();
  // The working folder is restored before the ASSERT, so a failure does not leave the process
  // inside dir_, which TearDown deletes.
  fs::current_path(dir_);
  const std::error_code error = write_file_atomically("manifest.json", "{}");
  fs::current_path(before);
  ASSERT_FALSE(error);
  EXPECT_EQ(read(dir_ / "manifest.json"), "{}");
}

}  // namespace
}  // namespace unmixer
