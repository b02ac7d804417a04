// SPDX-License-Identifier: MIT
// What a separation run makes in its job folder, the record of it that the
// run keeps in the folder while it runs, and the sweep that finishes what
// runs that ended without their clean-up (a crash or SIGKILL of the
// application) left behind.
//
// The record is the folder's marker, ".trako-job-<inode>.lock", named after
// the folder's own inode. It is locked (flock) before it appears under that
// name (where the file system has no hard links, as FAT and exFAT, it is
// made under that name exclusively and locked before it is written, and
// the sweep leaves an empty marker there that is young), and held by this process
// and by the worker, which inherits it (and
// so by an orphaned worker that outlives the application). It is on the
// disk with its first line before it takes its name, and each line before
// the entry it names can be: a power cut leaves no entry of the run that
// the record does not name, and never an empty record under the marker's
// name (but for one the sweep finds alone in its folder). Every file and
// folder the run makes in the job folder is listed in it, by its identity
// (device, inode, birth time and the file system's handle), as it is made:
// the app lists the run's scratch folder, the worker each file it writes
// (the stems, the song's copies, the manifest and their temporary files)
// and the folders it makes. Only what is listed, and proven still to be
// what was listed, ever goes when a run fails, is cancelled or is swept,
// and each entry only once it is moved out of reach of every other program
// (util::remove_proven_at): a file of the user's under a name the run uses,
// one exchanged for one of the run's while the removal runs, a new file on
// an inode number the system gave again, a folder swapped in for one of the
// run's, and anything put in the job folder meanwhile stay, and so does the
// folder that holds them.
//
// Call order: JobLock::take (before the worker starts; the worker inherits
// the record), make_scratch_folder, then, when the job ends: release
// (finished: the marker goes and the folder stays, the user's), or
// remove_run_files and then release (failed or cancelled). A lock dropped
// without release, as a crash drops it, leaves the folder to the sweep.
//
// A folder directly in a root whose marker is there, is this folder's and is
// locked by nobody is a folder of a run of ours that nobody runs any more:
// without the run's own manifest.json the sweep removes what the run made,
// and the folder when nothing else is left; with it (a finished job whose
// run was killed before it tidied up) only the run's scratch folder and the
// marker go. The markers of earlier versions name no files: from their
// folders only the scratch folder a marker names by its inode goes, and
// the folder when nothing else is left (an empty marker names nothing: a
// run that a power cut stopped before its record's first line reached the
// disk had made nothing else yet).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/child_process.h"
#include "util/error.h"
#include "util/folder_fd.h"

namespace engine {

// The first line of a run's record; the worker checks for it.
inline constexpr std::string_view kRecordHeader = "trako-job 3\n";

// What a run's record lists, in the order it was made.
//
// Each line names an entry by its identity (util::FileId): "<kind> <device>
// <inode> <birth time in ns> <handle>", the handle "-" where the file system
// gives none (the lines of earlier versions end after the birth time). A
// line "n <device> <inode> <birth time> <handle> <size> <modification time
// in ns> <change time in ns> <name in hexadecimal>" follows an entry once it
// has its name and, for a file, its bytes ("-" for the three numbers of a
// folder): where the file system gives no handles, an inode number the
// system gave again to a file of the user's is told apart by these. Where
// it gives none, a line "p <device> <inode> <birth time> <handle> <name in
// hexadecimal>" also names a file as it was made, before its bytes: a file
// cut short (a cancel, a full disk) is the run's by it, under a hidden name
// of the run's making, or, under a name others may use too, only while the
// run that made it holds its record. A line "a <name in hexadecimal>
// <stamp>" announces a name before anything is made under it, and the
// stamp (util::maker_stamp, in seconds) the entry made there is given at
// once, through its descriptor: what a power cut or a kill left under the
// name is the run's only while it is still empty (a file of no bytes, a
// folder of no entries), this user's, and of that stamp, so that an entry
// another program made under a name the run tried and found taken, or one
// put in place of the run's since, stays. "-" stands for the stamp where
// the run drew the name at random (its scratch folders, its hidden
// temporary files), which nobody else makes. The announcements of earlier
// versions ("a <name in hexadecimal>") prove nothing. A record whose last
// lines a power cut left cut short or unreadable holds the lines before
// them.
struct RunRecord {
  enum class Kind : char {
    file = 'f',     // a file the run made
    folder = 'd',   // a folder the run made, holding its files and the user's
    scratch = 's',  // the run's private scratch folder, which goes whole
    gone = 'x',     // a file the run made and removed itself
    announced = 'a',  // an empty entry made under a name the run announced
  };
  struct Announced {
    std::string name;
    // The stamp the entry is given; none for a name drawn at random.
    std::optional<std::int64_t> stamp;
  };
  struct Entry {
    Kind kind;
    util::FileId id;
    // A line of an earlier version, which names no handle.
    bool earlier_line = false;
  };
  // An entry as the run left it.
  struct Named {
    util::FileId id;
    std::string name;
    // For a file: its size and times once written; none for a folder.
    std::optional<std::uint64_t> size, modified_ns, changed_ns;
  };
  std::vector<Entry> entries;
  std::vector<Named> named;
  // Files as they were made, by the name they were made under.
  std::vector<Named> placed;
  // Names announced before anything was made under them.
  std::vector<Announced> announced;
  // Read by the lock's holder, the run that made it (JobLock::record).
  bool live = false;
  // An earlier version's marker: it names no files, and at most the run's
  // scratch folder (by name and inode).
  bool earlier = false;
  std::string earlier_scratch;
  std::uint64_t earlier_scratch_inode = 0;

  // What the run made, proven for the entry `name` looked at as `look`: its
  // line names surely the same file (by handle); or, where the file system
  // gives no handle, the run left an entry of that identity under this
  // name and, for a file, of this size and these times (on FUSE, its
  // modification time alone: a daemon may set the change time at the last
  // close), or made it under
  // this name (see above); or, on a line of an earlier version, the
  // identity with its birth time, as those versions relied on. None for
  // anything else, and for what the run removed itself since. Else
  // `announced` for an empty entry of this user's under a name the run
  // announced, of the stamp announced with it (see above).
  std::optional<Kind> made(const util::EntryLook& look, std::string_view name) const;
  // What the run still counts the entry of this exact identity as (none
  // for one it removed itself, or never listed).
  std::optional<Kind> made_kind(const util::FileId& id) const;
  // The record as the file holds it (from the first line cut short or
  // unreadable on, what a crash or a power cut left is left out); none for a
  // text that is no record of ours.
  static std::optional<RunRecord> parse(std::string_view text);
};

// One line of a record.
std::string record_line(RunRecord::Kind kind, const util::FileId& id);
// The line that announces `name`, before anything is made under it, and
// the stamp the entry made there is given (none: a name drawn at random).
std::string announced_line(std::string_view name, std::optional<std::int64_t> stamp);
// The line that names an entry of the run as it is now.
std::string named_line(const util::EntryLook& look, std::string_view name);

// Removes from the open job folder `folder` (shown as `shown`) what the
// record lists: its files, each only while it is still the file listed; the
// folders it made once nothing else is left in them; its scratch folder
// whole, when it is the very folder made. Never leaves the folder's file
// system and never follows a link; anything else stays. The first failure,
// none when all of it is gone.
util::RemoveResult remove_run_files(int folder, const std::filesystem::path& shown, const RunRecord& record);

// Removes only the run's scratch folder, after the removals cut short in
// the folder (util::resolve_private_names: the worker's own, stopped).
util::RemoveResult remove_run_scratch(int folder, const std::filesystem::path& shown, const RunRecord& record);

// Removes the open folder `folder` from the folder `parent`, where it is
// named `name`, while it is empty and the name still leads to it: true when
// it is gone. False with errno set otherwise (ENOTEMPTY: it holds other
// files).
bool remove_empty_job_folder(int parent, const std::string& name, int folder);

class JobLock {
 public:
  // Creates the record in the open job folder `folder` and locks it. Fails
  // with the system's text, and leaves no marker, when that is not possible
  // (a file system without locks, a full disk): the folder is then never
  // taken for a leftover.
  // `folder_name`, the job folder's name in its parent, is noted first in
  // the record: a folder whose drive is mounted again (other device, other
  // inode numbers) is known by it, and its run's files by their names, sizes
  // and times (remove_stale_job_folder); a copy of the folder, which keeps
  // those, is told apart by the folder's own birth time, handle or inode
  // number where the file system keeps them across mounts.
  static util::Result<JobLock> take(int folder, std::string_view folder_name = {});

  JobLock() = default;
  JobLock(JobLock&&) noexcept = default;
  JobLock& operator=(JobLock&&) noexcept = default;

  explicit operator bool() const { return static_cast<bool>(marker_); }
  // The locked record, for the worker to inherit.
  int fd() const { return marker_.get(); }

  // Makes the run's private scratch folder ("trako-kovi-" and eight random
  // lower-case letters, digits or "_", as the worker's own) in the job
  // folder and lists it; its name, or the system's text.
  util::Result<std::string> make_scratch_folder();

  // The record as it stands now (the worker adds to it); none when it
  // cannot be read.
  std::optional<RunRecord> record() const;

  // The job's files are settled: removes the marker (only while it is still
  // the one this lock made) and lets the lock go.
  void release();
  // The run's files are gone: removes the job folder, named `name` in the
  // open folder `parent`, with the marker in it when nothing else is left
  // (moved out of sight whole first, so that a crash leaves no empty folder
  // behind); with anything else in it the marker alone goes and the
  // folder stays (ENOTEMPTY). Lets the lock go.
  util::RemoveResult release_with_folder(int parent, const std::string& name);

 private:
  util::UniqueFd folder_;
  util::UniqueFd marker_;
  std::string name_;
};

// Whether the open job folder holds the run's own manifest.json (a regular
// file the record lists).
bool holds_runs_manifest(int folder, const RunRecord& record);

// Settles the folders of runs nobody runs any more directly in `root` (see
// above); anything else stays. Never fails.
void remove_stale_job_folders(const std::filesystem::path& root);

// The same for the one entry `name` of the open folder `root`; whether the
// folder was removed (a finished job that was tidied, and a folder that
// holds other files, stay).
bool remove_stale_job_folder(int root, const std::string& name);

}  // namespace engine
