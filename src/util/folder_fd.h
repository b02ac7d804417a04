// SPDX-License-Identifier: MIT
// Walking and removing folders through descriptors, relative to the open
// folder, never following a symbolic link: a folder swapped for a link
// after it was opened is not entered, and a link inside is removed itself,
// never its target.
//
// Removals stay on the file system they start on, as `rm -r
// --one-file-system` does, and stricter: a mount point (another device, or
// a bind mount of a folder of the same one) is neither entered nor removed,
// and the folders that hold it stay.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/child_process.h"
#include "util/error.h"

namespace util {

// Which file an entry is: its device, its inode and, where the file system
// keeps one, its birth time (0 when unknown), so that an inode number the
// system gave again to a later file is not taken for the first. A birth
// time alone does not settle it: the system's clock moves in ticks of a few
// milliseconds, and a file made again within one has the same. The file
// system's handle of the file does: it names the inode with its
// generation, which the system changes whenever it gives the inode number
// to a new file.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t born_ns = 0;
  // The handle's type and bytes in hexadecimal; empty where the file system
  // gives none.
  std::string handle = {};
  // Nothing known tells them apart.
  bool same(const FileId& o) const {
    return dev == o.dev && ino == o.ino && (born_ns == 0 || o.born_ns == 0 || born_ns == o.born_ns) &&
           (handle.empty() || o.handle.empty() || handle == o.handle);
  }
  // Surely one file: both handles known, and equal.
  bool surely_same(const FileId& o) const { return same(o) && !handle.empty() && !o.handle.empty(); }
};

// An entry as looked at: which file, its kind, and what a write or a new
// file would change.
struct EntryLook {
  FileId id;
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  std::uint64_t changed_ns = 0;
  std::uint32_t links = 0;
  // Still the entry `earlier` looked at, wherever it is named now: of the
  // same kind, and surely the same file, or where the file system gives no
  // handles the same inode and, for anything but a folder, the same size
  // and modification time. Its change time is not compared: a rename
  // changes it.
  bool still(const EntryLook& earlier) const;
};

// The entry `name` of the open folder `dirfd` (a link itself, never what it
// names), or, for "", the open file `dirfd` itself; none with errno set.
std::optional<FileId> file_id_at(int dirfd, const char* name);
// The same, with the rest of what EntryLook holds.
std::optional<EntryLook> look_entry_at(int dirfd, const char* name);

// A folder inside `dirfd`, opened only when it is a folder itself (a link
// to one is refused by the system).
UniqueFd open_folder_at(int dirfd, const char* name);

// Makes the folder `name` in the open folder `parent` and opens it. The
// folder opened must be a folder, no link, and empty, as the one made is (an
// entry swapped in between is refused with EEXIST and left as it is). The
// errno of the failure: EEXIST when the name was taken.
Result<UniqueFd> make_folder_at(int parent, const std::string& name, mode_t mode);

// The names in an open folder, "." and ".." left out; none on failure,
// with the system's error number in `error`.
std::optional<std::vector<std::string>> entry_names(int dirfd, int& error);

// Whether the entry `name` of the open folder `dirfd` lies on another mount
// than the folder itself: a mount point, or the root of one. An entry that
// cannot be looked at counts as on another mount.
bool is_mount_point_at(int dirfd, const char* name);

// Whether two open folders lie on the same mount.
bool same_mount(int folder_a, int folder_b);

struct RemoveOptions {
  // Gives an unwritable folder its owner's rights back so that it can be
  // emptied (the engine's own trees, unpacked with the archive's modes).
  bool make_writable = false;
  // Only this very entry goes: anything else found under the name (a folder
  // swapped in for it) stays, and the removal fails with ESTALE.
  std::optional<FileId> expected = std::nullopt;
};

// How a removal went: the first failure and the path it concerns, or none.
// A mount point that stayed is the failure EXDEV.
struct RemoveResult {
  int error = 0;
  std::filesystem::path where;
  bool ok() const { return error == 0; }
  // "<where>: <reason>", in English for the log.
  std::string describe() const;
};

// Empties the open folder `dirfd`, depth first, and goes on past failures.
// `shown` is the folder's path for the result and the log. An entry that
// vanished meanwhile is no failure.
RemoveResult remove_folder_contents(int dirfd, const std::filesystem::path& shown, RemoveOptions options = {});

// Removes the entry `name` of the open folder `dirfd`: a folder with
// everything in it, or anything else. A folder that is itself a mount point
// stays whole. A folder is emptied through the descriptor it was opened as,
// and only when that is the folder looked at (or options.expected): one
// swapped in under the name meanwhile stays whole (ESTALE). What goes by
// name, a file or the emptied folder itself, goes through remove_proven_at:
// only the very entry looked at. `shown` is the entry's path for the result
// and the log.
RemoveResult remove_entry_at(int dirfd, const std::string& name, const std::filesystem::path& shown,
                             RemoveOptions options = {});

// Renames `from` to `to` within the open folder `dirfd`, never over another
// entry (EEXIST); where the file system cannot refuse that by itself, a
// link, or for a folder a look first. 0 or the errno of the failure.
int rename_new_at(int dirfd, const char* from, const char* to);

// Removes the entry `name` of the open folder `dirfd` only once what goes
// is proven to be the entry meant, whatever is renamed around it: the entry
// is first moved, in one step, to a private name in the same folder (one
// nobody else knows), looked at there, and removed when `meant` accepts
// that look (a folder only while it is empty); anything else is put back
// under its name untouched, and the removal fails with ESTALE (ENOTEMPTY
// for a folder that holds something). Nothing under the name: done.
RemoveResult remove_proven_at(int dirfd, const std::string& name, const std::filesystem::path& shown,
                              const std::function<bool(const EntryLook&)>& meant);

// The same for a path (relative paths against the working folder).
RemoveResult remove_path_tree(const std::filesystem::path& path, RemoveOptions options = {});

}  // namespace util
