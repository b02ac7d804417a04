// SPDX-License-Identifier: MIT
// The folders outside the jobs folder where this application finished jobs,
// kept in "job-roots.json" in its data folder. The History searches them
// beside the page's own save folders, so that a job is listed wherever it
// was saved: also one that an assistant saved in a folder of its choosing,
// which the page may never have heard of (the bridge serves assistants
// before the page has loaded, and while it reloads after its web process
// ended), and after a restart.
//
// A folder leaves the list when a listing of the History finds it holding
// no finished job any more; the list is bounded only so that its file and
// the listing's work stay bounded, far beyond the folders of years of use.
// A record that cannot be written (a full data folder) is logged and kept
// in memory, listed all the same, and written with the next listing or
// separation start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

inline constexpr std::string_view kSavedRootsFile = "job-roots.json";
// Newest first; the oldest fall off beyond this many (a new folder every
// day for more than five years).
inline constexpr std::size_t kMaxSavedRoots = 2000;

class SavedJobRoots {
 public:
  explicit SavedJobRoots(std::filesystem::path data_dir);

  // Notes the folder that holds the finished job folder `job_folder`, unless
  // it is `jobs_dir` (always searched) or not an absolute UTF-8 path. A
  // failed write is logged and tried again later: the job has finished all
  // the same.
  void remember_job(const std::filesystem::path& job_folder, const std::filesystem::path& jobs_dir);

  // The folders noted, newest first, those still to be written included;
  // empty when there are none or the file is unreadable. Writes the records
  // still to be written first.
  struct Listing {
    std::vector<std::string> roots;
    // The moment of the listing, for forget_empty.
    std::uint64_t generation = 0;
  };
  Listing listing();
  std::vector<std::string> list() { return listing().roots; }

  // Writes the records still to be written, if any.
  void retry_pending();

  // Drops the folders that a listing of the History, begun at `generation`,
  // found holding no finished job; a folder noted since stays.
  void forget_empty(const std::vector<std::filesystem::path>& empty, std::uint64_t generation);

 private:
  std::vector<std::string> read_locked() const;
  // The file's folders with the pending ones in front.
  std::vector<std::string> current_locked() const;
  bool write_locked(const std::vector<std::string>& roots);
  void retry_locked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  // Noted but not yet in the file (newest first).
  std::vector<std::string> pending_;
  // When each folder was last noted in this run.
  std::map<std::string, std::uint64_t> noted_at_;
  std::uint64_t generation_ = 0;
};

}  // namespace lib
