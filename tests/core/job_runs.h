// SPDX-License-Identifier: MIT
// Separation runs on a job folder as the launch starts them, written by the
// tests: the folder's record made and locked, the run's scratch folder made
// and listed, and what the worker makes listed as it would list it; and the
// empty marker of earlier versions.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/job_lock.h"
#include "util/child_process.h"
#include "util/folder_fd.h"

namespace testutil {

// The marker's name in `folder`: its inode in 16 hexadecimal digits.
inline std::string marker_of(const std::filesystem::path& folder) {
  struct stat info {};
  EXPECT_EQ(::stat(folder.c_str(), &info), 0);
  return fmt::format(".trako-job-{:016x}.lock", static_cast<std::uint64_t>(info.st_ino));
}

// Lists `path` (a file or folder below its job folder `folder`) in the
// folder's record as the run having made it, as the worker does.
inline void list_as_made(const std::filesystem::path& folder, const std::filesystem::path& path,
                         engine::RunRecord::Kind kind = engine::RunRecord::Kind::file) {
  const auto id = util::file_id_at(AT_FDCWD, path.c_str());
  ASSERT_TRUE(id) << path;
  const std::string line = engine::record_line(kind, *id);
  const util::UniqueFd record(::open((folder / marker_of(folder)).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(record);
  ASSERT_EQ(::write(record.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Writes a file of the run and lists it.
inline void make_runs_file(const std::filesystem::path& folder, const std::string& rel, std::string_view bytes) {
  std::ofstream(folder / rel) << bytes;
  list_as_made(folder, folder / rel);
}

// Makes a folder of the run (such as "stems") and lists it.
inline void make_runs_folder(const std::filesystem::path& folder, const std::string& rel) {
  std::filesystem::create_directory(folder / rel);
  list_as_made(folder, folder / rel, engine::RunRecord::Kind::folder);
}

struct StartedRun {
  std::string scratch;   // the run's scratch folder, listed in the record
  engine::JobLock lock;  // held while the run lives
};

// A run started on `folder` (made when missing); with `name`, its record
// names the folder as the app's does.
inline StartedRun start_run(const std::filesystem::path& folder, std::string_view name = {}) {
  std::filesystem::create_directories(folder);
  StartedRun run;
  const util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto lock = engine::JobLock::take(dir.get(), name);
  EXPECT_TRUE(lock.ok()) << lock.error().message;
  if (!lock) return run;
  auto scratch = lock->make_scratch_folder();
  EXPECT_TRUE(scratch.ok()) << scratch.error().message;
  if (scratch) run.scratch = *scratch;
  run.lock = std::move(*lock);
  return run;
}

// The same run killed with the application: its lock dropped unreleased.
// The name of its scratch folder.
inline std::string killed_run(const std::filesystem::path& folder) { return start_run(folder).scratch; }

// A run of an earlier version killed with the application: its marker
// empty, naming nothing.
inline void killed_earlier_run(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / marker_of(folder)).flush();
}

}  // namespace testutil
