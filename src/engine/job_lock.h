// SPDX-License-Identifier: MIT
// The lock a separation holds on its job folder while it runs, and the sweep
// that removes the folders of runs that ended without their clean-up (a
// crash or SIGKILL of the application): the copy of the song and the
// worker's temporary input, with no manifest, which the history never shows.
//
// Call order: take (before the worker starts; the worker inherits the
// lock), then release when the job ends as finished (the marker goes and
// the folder stays, the user's). A cancelled or failed job's folder is
// removed whole while the lock is held. A lock dropped without release, as
// a crash drops it, leaves the folder to the sweep.
//
// The marker is an empty file named after the folder's own inode, locked
// (flock) before it appears under that name, and held by this process and by
// the worker, and so by an orphaned worker that outlives the application.
// A folder directly in a root whose marker is there, names this very folder
// and is locked by nobody, and that holds no manifest.json, is therefore
// the leftover of a run of ours that nobody runs any more. A folder the user
// made, a copy of a job folder (another inode) and a folder with a manifest
// are never removed. A folder with a manifest whose marker is there and
// locked by nobody is a finished job whose run was killed before it tidied
// up: the sweep removes the worker's scratch folder and the marker, and
// leaves the job's files as they are.
#pragma once

#include <filesystem>
#include <string>

#include "util/child_process.h"
#include "util/error.h"

namespace engine {

class JobLock {
 public:
  // Creates the marker in `folder` and locks it. Fails with the system's
  // text, and leaves no marker, when that is not possible (a file system
  // without locks): the folder is then never taken for a leftover.
  static util::Result<JobLock> take(const std::filesystem::path& folder);

  JobLock() = default;
  JobLock(JobLock&&) noexcept = default;
  JobLock& operator=(JobLock&&) noexcept = default;

  explicit operator bool() const { return static_cast<bool>(marker_); }
  // The locked marker, for the worker to inherit.
  int fd() const { return marker_.get(); }

  // The job ended and its folder stays: removes the marker (only while it
  // is still the one this lock made) and lets the lock go.
  void release();

 private:
  util::UniqueFd folder_;
  util::UniqueFd marker_;
  std::string name_;
};

// Removes the leftovers of interrupted runs directly in `root`, and
// finishes the tidying of killed finished jobs (see above); anything else
// stays. Never fails.
void remove_stale_job_folders(const std::filesystem::path& root);

// The same for the one entry `name` of the open folder `root`; whether the
// folder was removed (a finished job that was tidied stays).
bool remove_stale_job_folder(int root, const std::string& name);

// Removes the worker's scratch folders directly in the job folder
// ("trako-kovi-" and the eight letters, digits or "_" of its mkdtemp),
// never leaving the folder's file system; the job's own files stay.
// Whether nothing of them is left.
bool remove_worker_scratch(int folder, const std::filesystem::path& shown);
bool remove_worker_scratch(const std::filesystem::path& folder);

}  // namespace engine
