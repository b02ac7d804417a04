// SPDX-License-Identifier: MIT
// The worker's job folder: files made new (a link or a file of the user's
// under the name stays as it was, and the file takes the next free name, or
// is refused where the name must be exact), each listed in the record as it
// is made; a folder swapped for the job's is refused before anything is
// written.
#include "unmixer/job_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace unmixer {
namespace {

namespace fs = std::filesystem;

class JobFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("job-folder-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "job");
    fs::create_directories(dir_ / "elsewhere");
  }
  void TearDown() override {
    if (record_ >= 0) ::close(record_);
    fs::remove_all(dir_);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The record as the application makes it in the job folder.
  void make_record() {
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "job").c_str(), &info), 0);
    char name[64];
    std::snprintf(name, sizeof name, ".trako-job-%016llx.lock", static_cast<unsigned long long>(info.st_ino));
    record_path_ = dir_ / "job" / name;
    record_ = ::open(record_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(record_, 0);
    ASSERT_EQ(::write(record_, "trako-job 3\n", 12), 12);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "job")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  fs::path record_path_;
  int record_ = -1;
};

TEST_F(JobFolderTest, AFileGoesInUnderItsNameOnlyWhileTheNameIsFreeAndIsListed) {
  make_record();
  JobFolder job;
  ASSERT_FALSE(job.open((dir_ / "job").string(), record_));
  std::ofstream(dir_ / "elsewhere" / "mi-set.txt") << "mine";
  fs::create_symlink(dir_ / "elsewhere" / "mi-set.txt", dir_ / "job" / "manifest.json");

  // The exact name is refused while taken, and the link's file stays.
  EXPECT_EQ(write_new_file(job, job.fd(), "manifest.json", "{}"), std::errc::file_exists);
  EXPECT_EQ(read(dir_ / "elsewhere" / "mi-set.txt"), "mine");
  ASSERT_FALSE(write_new_file(job, job.fd(), "requested.json", "{\"a\":1}"));
  EXPECT_EQ(read(dir_ / "job" / "requested.json"), "{\"a\":1}");

  // A numbered name when the name is taken.
  std::ofstream(dir_ / "job" / "Song-original.wav") << "the user's";
  int fd = -1;
  std::string temp;
  ASSERT_FALSE(job.create_temp(job.fd(), "Song-original.wav", fd, temp));
  ASSERT_EQ(::write(fd, "ours", 4), 4);
  std::string published;
  ASSERT_FALSE(job.publish(job.fd(), temp, fd, "Song-original.wav", false, published));
  const auto id = file_id(fd);
  ::close(fd);
  EXPECT_EQ(published, "Song-original-2.wav");
  EXPECT_EQ(read(dir_ / "job" / "Song-original.wav"), "the user's");
  EXPECT_EQ(read(dir_ / "job" / "Song-original-2.wav"), "ours");
  ASSERT_TRUE(id);
  EXPECT_TRUE(job.listed('f', *id));
  EXPECT_EQ(names(), (std::vector<std::string>{record_path_.filename().string(), "Song-original-2.wav",
                                               "Song-original.wav", "manifest.json", "requested.json"}));
  // Three files made (the refused manifest's temporary file, removed again,
  // is listed as gone), and the two that got their names named.
  const std::string text = read(record_path_);
  const auto lines = [&](std::string_view kind) {
    int n = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
      if (std::string_view(text).substr(at).starts_with(kind)) ++n;
    return n;
  };
  EXPECT_EQ(lines("f "), 3) << text;
  EXPECT_EQ(lines("x "), 1) << text;
  EXPECT_EQ(lines("n "), 2) << text;
  // "requested.json" and "Song-original-2.wav", in hexadecimal.
  EXPECT_NE(text.find(" 7265717565737465642e6a736f6e\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" 536f6e672d6f726967696e616c2d322e776176\n"), std::string::npos) << text;
}

TEST_F(JobFolderTest, AFolderIsMadeNewAndAnotherTakesTheNextName) {
  JobFolder job;
  ASSERT_FALSE(job.open((dir_ / "job").string(), -1));
  fs::create_directory(dir_ / "job" / "stems");
  fs::create_symlink(dir_ / "elsewhere" / "x.wav", dir_ / "job" / "stems" / "vocals.wav");
  int made = -1;
  std::string name;
  ASSERT_FALSE(job.make_folder(job.fd(), "stems", 0777, 'd', false, made, name));
  ::close(made);
  EXPECT_EQ(name, "stems-2");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "x.wav"));
}

TEST_F(JobFolderTest, AFolderThatIsNotTheRecordsOwnIsRefused) {
  make_record();
  // The job's folder swapped for another under its name.
  fs::rename(dir_ / "job", dir_ / "moved");
  fs::create_directory(dir_ / "job");
  JobFolder job;
  EXPECT_EQ(job.open((dir_ / "job").string(), record_), std::errc::cross_device_link);
  // A link in the job folder's place is never followed.
  fs::remove(dir_ / "job");
  fs::create_directory_symlink(dir_ / "moved", dir_ / "job");
  EXPECT_TRUE(job.open((dir_ / "job").string(), record_));
  EXPECT_FALSE(job.open((dir_ / "moved").string(), record_));
}

}  // namespace
}  // namespace unmixer
