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

#include "util/error.h"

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
// The text also names, last, where that file system is mounted now (for
// the user's sake only: it plays no part in comparisons).
std::optional<std::string> drive_of_folder(const std::filesystem::path& folder);

// Whether `now` (drive_of_folder of a saved folder) is the drive `noted`
// for it: the same file system, told by its type and its source or, where
// both name one, its UUID or its statfs id (a stick that came back as
// another device). A mount point left empty by a drive taken away lies on
// another.
bool drive_is_there(const std::string& noted, const std::string& now);
// Whether the two name the very same drive (type, source and the id the
// system gives it): the proof a folder must lie on before it is forgotten.
bool same_drive(const std::string& noted, const std::string& now);

// The key saved folders and their drives are compared by: the path made
// plain (lexically), without a trailing "/".
std::string saved_root_key(const std::filesystem::path& root);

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
    // The drive each was noted on, where one was, by saved_root_key.
    std::map<std::string, std::string> drives;
  };
  Listing listing();
  std::vector<std::string> list() { return listing().roots; }

  // Writes the records still to be written, if any.
  void retry_pending();

  // Drops the folders that a listing of the History, begun at `generation`,
  // read whole (every look answered) and found holding no job of the
  // app's, each only on proof: it lay then (`drives`, by saved_root_key:
  // what the listing's readers found) on the very drive it was noted on. A
  // folder noted since stays, and so does one noted before drives were
  // (until a listing finds a job in it, which notes its drive).
  void forget_empty(const std::vector<std::filesystem::path>& empty, std::uint64_t generation,
                    const std::map<std::string, std::string>& drives);
  // The same, the drives looked at here.
  void forget_empty(const std::vector<std::filesystem::path>& empty, std::uint64_t generation);

  // Notes the drives (`drives`, as forget_empty) of the folders a listing
  // found holding jobs, where none is noted yet.
  void learn_drives(const std::vector<std::filesystem::path>& holding_jobs,
                    const std::map<std::string, std::string>& drives);

  // The refusal for work aimed at `folder` (a separation's output folder,
  // an export's job folder) when it lies in a saved folder whose drive is
  // not connected: the folder's path leads to whatever is there without it
  // (a mount point left empty), which is never written into. None when it
  // is, when no drive is noted for it, or when its drive cannot be told in
  // time.
  std::optional<util::Error> drive_not_connected(const std::filesystem::path& folder);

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
