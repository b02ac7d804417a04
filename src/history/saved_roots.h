// SPDX-License-Identifier: MIT
// The folders outside the jobs folder where this application finished jobs,
// kept in "job-roots.json" in its data folder. The History searches them
// beside the page's own save folders, so that a job is listed wherever it
// was saved: also one that an assistant saved in a folder of its choosing,
// which the page may never have heard of (the bridge serves assistants
// before the page has loaded, and while it reloads after its web process
// ended), and after a restart.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

inline constexpr std::string_view kSavedRootsFile = "job-roots.json";
// Newest first; the oldest fall off.
inline constexpr std::size_t kMaxSavedRoots = 50;

class SavedJobRoots {
 public:
  explicit SavedJobRoots(std::filesystem::path data_dir);

  // Notes the folder that holds the finished job folder `job_folder`, unless
  // it is `jobs_dir` (always searched) or not an absolute UTF-8 path. A
  // failed write is logged: the job has finished all the same.
  void remember_job(const std::filesystem::path& job_folder, const std::filesystem::path& jobs_dir);

  // The folders noted, newest first; empty when the file is missing or
  // unreadable.
  std::vector<std::string> list() const;

 private:
  std::vector<std::string> read_locked() const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace lib
