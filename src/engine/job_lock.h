// SPDX-License-Identifier: MIT
// What a separation run makes in its job folder, the lock the run holds on
// the folder while it runs, and the sweep that finishes what runs that
// ended without their clean-up (a crash or SIGKILL of the application)
// left behind.
//
// A run makes: the copies of the song ("<stem>-original.<format>" and, for
// the sing-along, "<stem>-para-cantar.<format>"), the stems in "stems/", the
// manifest (written through a hidden temporary file), and its scratch
// folder, which the application makes before the worker starts and hands
// to it. Only these ever go when a run fails, is cancelled or is swept: a
// file the user put in the folder meanwhile stays, and so does the folder
// that holds it.
//
// Call order: make_scratch_folder, take (before the worker starts; the
// worker inherits the lock), then, when the job ends: release (finished:
// the marker goes and the folder stays, the user's), or remove_run_files
// and then release (failed or cancelled). A lock dropped without release, as
// a crash drops it, leaves the folder to the sweep.
//
// The marker is a small file named after the folder's own inode that names
// the run's song stem, format and scratch folder; it is locked (flock)
// before it appears under that name, and held by this process and by the
// worker, and so by an orphaned worker that outlives the application. A
// folder directly in a root whose marker is there, names this very folder
// and is locked by nobody is therefore a folder of a run of ours that
// nobody runs any more: without a manifest.json the sweep removes what the
// run made, and the folder when nothing else is left; with one (a finished
// job whose run was killed before it tidied up) only the scratch folder and
// the marker go. A folder the user made, a copy of a job folder (another
// inode) and a folder whose marker says something else are never touched.
// The empty marker of earlier versions names nothing: the run's copies are
// recognised by the folder's name and its scratch folder by what the worker
// first puts in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/child_process.h"
#include "util/error.h"
#include "util/folder_fd.h"

namespace engine {

// What one run makes in its job folder.
struct RunFiles {
  // The song's file stem as the worker names its copies (the name without
  // its last extension); empty for a marker of an earlier version.
  std::string stem;
  // The stems' format (wav, mp3 or flac); empty for an earlier marker.
  std::string format;
  // The scratch folder made for the run and its inode; empty when none.
  std::string scratch;
  std::uint64_t scratch_inode = 0;
};

// The files of a run on the song `input` in `format` (no scratch folder yet).
RunFiles run_files(std::string_view input, std::string_view format);

// Makes the run's scratch folder in `folder` ("trako-kovi-" and eight
// random lower-case letters, digits or "_", as the worker's own) and notes
// it in `files`. The system's text on failure.
util::Result<void> make_scratch_folder(const std::filesystem::path& folder, RunFiles& files);

// Removes from the open job folder `folder` (shown as `shown`) what the run
// made: its copies of the song, its stems (and "stems/" when nothing else
// is left in it), a manifest's temporary file, and its scratch folder (only
// the very folder made for it). Never leaves the folder's file system and
// never follows a link; anything else stays. The first failure, none when
// all of it is gone.
util::RemoveResult remove_run_files(int folder, const std::filesystem::path& shown, const RunFiles& files);

// Removes only the run's scratch folder.
util::RemoveResult remove_run_scratch(int folder, const std::filesystem::path& shown, const RunFiles& files);

class JobLock {
 public:
  // Creates the marker naming `files` in `folder` and locks it. Fails with
  // the system's text, and leaves no marker, when that is not possible (a
  // file system without locks, a full disk): the folder is then never
  // taken for a leftover.
  static util::Result<JobLock> take(const std::filesystem::path& folder, const RunFiles& files);

  JobLock() = default;
  JobLock(JobLock&&) noexcept = default;
  JobLock& operator=(JobLock&&) noexcept = default;

  explicit operator bool() const { return static_cast<bool>(marker_); }
  // The locked marker, for the worker to inherit.
  int fd() const { return marker_.get(); }

  // The job's files are settled: removes the marker (only while it is still
  // the one this lock made) and lets the lock go.
  void release();

 private:
  util::UniqueFd folder_;
  util::UniqueFd marker_;
  std::string name_;
};

// Settles the folders of runs nobody runs any more directly in `root` (see
// above); anything else stays. Never fails.
void remove_stale_job_folders(const std::filesystem::path& root);

// The same for the one entry `name` of the open folder `root`; whether the
// folder was removed (a finished job that was tidied, and a folder that
// holds other files, stay).
bool remove_stale_job_folder(int root, const std::string& name);

}  // namespace engine
