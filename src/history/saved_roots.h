// SPDX-License-Identifier: MIT
// The folders outside the jobs folder where this application finished jobs,
// kept in "job-roots.json" in its data folder. The History searches them
// beside the page's own save folders, so that a job is listed wherever it
// was saved: also one that an assistant saved in a folder of its choosing,
// which the page may never have heard of (the bridge serves assistants
// before the page has loaded, and while it reloads after its web process
// ended), and after a restart.
//
// A folder stays in the list while its drive is out, unreadable or not
// answering (a USB stick pulled out leaves an empty folder where it was
// mounted, which looks like a folder emptied), and its jobs come back with
// it. It leaves the list only when a listing of the History finds it on
// the very drive it was noted on (see drive_of_folder), answering and
// holding no finished job any more. The list is bounded only so that its
// file and the listing's work stay bounded, far beyond the folders of years
// of use. A record that cannot be written (a full data folder) is logged
// and kept in memory, listed all the same, and written with the next
// listing or separation start; so is the whole list when the data folder
// is removed while the app runs and made again (restore_file).
//
// The file is a JSON array of the folders' paths, newest first, and then
// one object {"drives": {path: drive}}: a version that knows no drives
// reads the paths and passes the object by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

inline constexpr std::string_view kSavedRootsFile = "job-roots.json";
// Newest first; the oldest fall off beyond this many (a new folder every
// day for more than five years).
inline constexpr std::size_t kMaxSavedRoots = 2000;

// The drive a folder lies on (the nearest folder on its way that is there,
// for one that is not), as a text that stays the same whenever that file
// system is mounted again, anywhere, after any restart: the file system's
// type and its source (the device or image it was mounted from), with the
// file system's UUID where the system names one (/dev/disk/by-uuid), else
// its statfs id where it gives one; for a file system of no device (tmpfs,
// overlay) its device number, which is its own while it is mounted. None
// when it cannot be told.
std::optional<std::string> drive_of_folder(const std::filesystem::path& folder);

class SavedJobRoots {
 public:
  explicit SavedJobRoots(std::filesystem::path data_dir);

  // Notes the folder that holds the finished job folder `job_folder`, and
  // its drive, unless it is `jobs_dir` (always searched) or not an
  // absolute UTF-8 path. A failed write is logged and tried again later:
  // the job has finished all the same.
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
  // found holding no finished job, each only while it lies on the drive it
  // was noted on; a folder noted since stays, and so does one noted before
  // drives were (until a listing finds a job in it, which notes its drive).
  void forget_empty(const std::vector<std::filesystem::path>& empty, std::uint64_t generation);

  // Notes the drives of the folders a listing found holding jobs, where
  // none is noted yet.
  void learn_drives(const std::vector<std::filesystem::path>& holding_jobs);

  // The data folder was made again while the app runs: writes the folders
  // this run knows (read or noted since it began) when the file is gone.
  // Whether it wrote them.
  bool restore_file();

 private:
  struct Stored {
    std::vector<std::string> roots;
    std::map<std::string, std::string> drives;
  };
  Stored read_locked() const;
  // The file's folders with the pending ones in front.
  Stored current_locked() const;
  bool write_locked(const Stored& stored);
  void retry_locked();
  // Keeps what the file holds now as what this run knows.
  void keep_locked(const Stored& stored);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  // Noted but not yet in the file (newest first), with their drives.
  std::vector<std::string> pending_;
  std::map<std::string, std::string> pending_drives_;
  // What the file held at the last read or write that found it.
  Stored known_;
  // When each folder was last noted in this run.
  std::map<std::string, std::uint64_t> noted_at_;
  std::uint64_t generation_ = 0;
};

}  // namespace lib
