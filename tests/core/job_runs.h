// SPDX-License-Identifier: MIT
// Separation runs on a job folder as the launch starts them, written by the
// tests: the run's scratch folder made and the folder's marker naming the
// run, locked; and the empty marker of earlier versions.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/job_lock.h"

namespace testutil {

struct StartedRun {
  engine::RunFiles files;
  engine::JobLock lock;  // held while the run lives
};

// A run of the song `input` in `format` started on `folder` (made when
// missing).
inline StartedRun start_run(const std::filesystem::path& folder, std::string_view input = "/music/Song.mp3",
                            std::string_view format = "mp3") {
  std::filesystem::create_directories(folder);
  StartedRun run{engine::run_files(input, format), {}};
  auto made = engine::make_scratch_folder(folder, run.files);
  EXPECT_TRUE(made.ok()) << made.error().message;
  auto lock = engine::JobLock::take(folder, run.files);
  EXPECT_TRUE(lock.ok()) << lock.error().message;
  if (lock) run.lock = std::move(*lock);
  return run;
}

// The same run killed with the application: its lock dropped unreleased.
// What the run makes.
inline engine::RunFiles killed_run(const std::filesystem::path& folder, std::string_view input = "/music/Song.mp3",
                                   std::string_view format = "mp3") {
  return start_run(folder, input, format).files;
}

// The marker's name in `folder`: its inode in 16 hexadecimal digits.
inline std::string marker_of(const std::filesystem::path& folder) {
  struct stat info {};
  EXPECT_EQ(::stat(folder.c_str(), &info), 0);
  return fmt::format(".trako-job-{:016x}.lock", static_cast<std::uint64_t>(info.st_ino));
}

// A run of an earlier version killed with the application: its marker
// empty, naming nothing.
inline void killed_earlier_run(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / marker_of(folder)).flush();
}

}  // namespace testutil
