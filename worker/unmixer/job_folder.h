// SPDX-License-Identifier: MIT
// The job folder as the worker writes it: opened once, without following a
// link, and checked against the record the application made in it; every
// file is made new there (never opened through an existing link, never put
// over another entry) and listed in that record, by its identity, as it is
// made, so that a failed or cancelled run removes only what it made. The
// steps themselves are the application's own (util/folder_fd.h).
//
// A file goes in through a hidden temporary file made new beside its final
// name ("." + name + "." + random hex + ".tmp"), which is written, flushed,
// and then given its name only while the name is free; when it is taken (a
// file of the user's, a link), the next free one of "<stem>-2<ext>",
// "<stem>-3<ext>", ... is used instead, unless the name must be exact.
// Where the file system can neither rename without replacing nor link (FAT
// and exFAT through FUSE), a file is made under its final name at once, the
// same way, and written there.
//
// The record (see the application's job_lock.h) is one line per entry:
// "<kind> <device> <inode> <birth time in ns> <handle>", kind f (a file), d
// (a folder), s (a scratch folder, removed whole) or x (a file the run
// removed itself), the handle being the file system's handle of the file
// ("-" where it gives none). Once an entry has its final name (and, for a
// file, its bytes), a line "n <device> <inode> <birth time> <handle> <size>
// <modification time in ns> <change time in ns> <name in hexadecimal>"
// follows ("-" for a folder's three numbers). Where the file system gives
// no handle, a line "p <device> <inode> <birth time> <handle> <name in
// hexadecimal>" names a file as it was made, before its bytes. A line "a
// <name in hexadecimal> <stamp>" announces a name before anything is made
// under it, with the stamp (util::maker_stamp) the entry made there is
// given at once ("-" for a name drawn at random): what a power cut leaves
// there still empty, and of that stamp, is the run's. Lines are
// appended whole, under one lock, from every thread, and each is on the
// disk before the entry it names can be: a line lost to a power cut never
// leaves an entry of the run that the record does not prove the run's.
// Where the file system gives no handles, the line that names a file goes
// in both before it takes its name and after: on FUSE, where a change time
// proves nothing, a power cut between the two leaves it proven (on a kernel
// file system without handles, exFAT, the rename's new change time does
// not match the first line, and such a file stays).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/folder_fd.h"

namespace unmixer {

using FileId = util::FileId;

// The open file `fd` itself, or the entry `name` of the open folder `fd`
// (a link itself, never what it names).
std::optional<FileId> file_id(int fd, const char* name = "");

class JobFolder {
 public:
  JobFolder() = default;
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;
  ~JobFolder() { close(); }

  // Opens the job folder `path` (its last component never followed) and,
  // when `record` is a descriptor (>= 0), checks that it is this folder's
  // record: the file named after the folder's inode in it, with the
  // record's first line. EXDEV when it is not: the folder named was swapped
  // for another since the application made it.
  std::error_code open(const std::string& path, int record);
  void close();
  bool is_open() const { return folder_ >= 0; }
  int fd() const { return folder_; }
  const std::string& path() const { return path_; }
  bool has_record() const { return record_ >= 0; }

  // Learns what the file system can do by trying it in the run's private
  // scratch folder `scratch`: where it can neither rename without replacing
  // nor link, files are written in place from then on.
  void learn_moves(int scratch);
  bool in_place() const { return in_place_; }

  // Appends one line for the open file or folder `fd` to the record (none
  // without one), with `placed` (where the file system gives no handle) the
  // line of the name it was made under, and with `name` the line that names
  // it as it is now.
  std::error_code note(char kind, int fd, const std::string* name = nullptr, const std::string* placed = nullptr);
  // Appends the line that names the open file or folder `fd` as it is now.
  std::error_code note_name(int fd, const std::string& name);
  // Appends the line that announces `name`, before anything is made under
  // it, with the stamp the entry made there is given (none: a name drawn
  // at random).
  std::error_code announce(const std::string& name, std::optional<std::int64_t> stamp);
  // Whether the record lists the entry as `kind` (false without a record).
  bool listed(char kind, const FileId& id) const;

  // Makes a new folder in the open folder `dir`: `name`, or when taken
  // "<name>-2", "<name>-3", ... (only `name` when `exact`); it must be empty
  // as opened. Listed as `kind`. Its descriptor and the name used.
  std::error_code make_folder(int dir, const std::string& name, mode_t mode, char kind, bool exact, int& made,
                              std::string& made_name);

  // A new file in `dir` for the final name `name`, open for reading and
  // writing, listed: a hidden temporary file, or, written in place, the
  // final name itself (else the next free numbered one, unless `exact`).
  std::error_code create_temp(int dir, const std::string& name, bool exact, int& made, std::string& temp);
  std::error_code create_temp(int dir, const std::string& name, int& made, std::string& temp) {
    return create_temp(dir, name, false, made, temp);
  }

  // Gives the file `temp` (open as `fd`) its final name in `dir`: `name`,
  // else the next free numbered one, unless `exact`. The name used. The
  // file is held open until the job folder is closed: on FUSE its inode
  // number lasts only while the daemon keeps its node.
  std::error_code publish(int dir, const std::string& temp, int fd, const std::string& name, bool exact,
                          std::string& published);

  // Removes the file `temp` (while it is still the open `fd`) and lists it
  // as gone.
  void discard(int dir, const std::string& temp, int fd);

  // Moves the regular file `from` (a path relative to the open folder
  // `from_dir`, the run's own scratch folder) into `dir` under `name`, else
  // the next free numbered name, flushed to disk and listed before it
  // appears there. The name used.
  std::error_code move_in(int from_dir, const std::string& from, int dir, const std::string& name,
                          std::string& published);

 private:
  // Appends whole lines to the record and flushes it to disk.
  std::error_code append(const std::string& lines);
  // Keeps the open file `fd` (a copy of it) until close.
  void keep(int fd);
  // `file` given its name `name` in `dir` by rename_new_at; a copy it made
  // instead is listed and its descriptor returned in `copy`.
  int give_name(int from_dir, const std::string& from, int dir, const std::string& name, int& copy);

  int folder_ = -1;
  int record_ = -1;  // not owned: the application's, inherited
  std::string path_;
  bool in_place_ = false;
  std::vector<int> kept_;
  mutable std::mutex mutex_;
};

// Writes `content` into the open folder `dir` of `job` as the new file
// `name`: through a temporary file, flushed to disk, then given
// exactly that name (EEXIST when it is taken: nothing is replaced), and the
// folder flushed. On failure nothing of it is left.
std::error_code write_new_file(JobFolder& job, int dir, const std::string& name, std::string_view content);

// Flushes the open file `fd` (its bytes, or a folder's names) to disk; a
// file system that cannot is no failure.
std::error_code sync_file(int fd);

// Copies the whole file `from` (its path) into the open file `to`.
std::error_code copy_file_into(const std::string& from, int to);

}  // namespace unmixer
