// SPDX-License-Identifier: MIT
// The one implementation of how the application and the separation worker
// make, move and remove entries in folders that other programs of the user's
// may change at the same time: a job folder, its exports, History's deletes.
// Both build it (it needs nothing but the C and C++ libraries).
//
// Walking and removing folders goes through descriptors, relative to the
// open folder, never following a symbolic link: a folder swapped for a link
// after it was opened is not entered, and a link inside is removed itself,
// never its target.
//
// Removals stay on the file system they start on, as `rm -r
// --one-file-system` does, and stricter: a mount point (another device, or
// a bind mount of a folder of the same one) is neither entered nor removed,
// and the folders that hold it stay.
//
// Names come in two kinds. A public name is one the user's programs may use
// as well: an entry goes there only through a step that never replaces
// what stands there (rename_new_at). A private name is one made here, new
// and random (hidden temporary files, the names entries take on their way
// out): nobody else knows it, so what stands under it is what was put there.
// Nothing is ever replaced or removed by a public name: an entry is first
// moved aside to a private name, proven there to be the entry meant, and
// only then removed (remove_proven_at).
//
// What a removal cut short left is finished later only as far as this user
// made it, beyond doubt: a note that another user owns or could have written
// to (a link of the user's own file), or that does not read whole, directs
// nothing; an entry on its way out or a name a put-back took that another
// user owns or could have linked in is neither removed nor put back; and a
// removal needs more proof than a device and an inode number, which the
// system gives again to later files.
// (A file system that shows every file as one user's, a stick that root
// mounted for everybody, shows another user's leftovers as that user's
// too: they are left to that user's looks.)
//
// The file systems DJs carry their music on lack some of the system's
// means, and each step uses what the folder's file system has: a rename
// that refuses to replace (RENAME_NOREPLACE), else a hard link, else (FAT,
// exFAT) a new file made exclusively under the name and filled with the
// bytes; file handles, which FUSE file systems give only for a node of the
// daemon's table (a link or a forgotten node gives the same file another
// one), so they are not taken for the file's identity there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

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
  // gives none, or none that names the file for good (FUSE).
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
  uid_t owner = 0;
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
  std::uint64_t changed_ns = 0;
  std::uint32_t links = 0;
  // On a FUSE file system: its inode numbers name a file as long as it
  // lives (a node of the daemon's table, or the file system's own number),
  // and some daemons give a file the time of its rename.
  bool fuse = false;
  // Still the entry `earlier` looked at, wherever it is named now: of the
  // same kind, and surely the same file, or where the file system gives no
  // handles the same inode and, for anything but a folder, the same size
  // and (but on FUSE) modification time. Its change time is not compared:
  // a rename changes it.
  bool still(const EntryLook& earlier) const;
};

// A modification time an entry is given at once, through the descriptor
// it was made with, before its maker's record claims it: under a name
// others may use too, an entry that a maker tried and found taken (or that
// took the name after a crash) is another program's, and lacks it. Drawn
// from `random`: whole even seconds of 2001 to 2018, one in 2^28, which
// every file system a DJ carries music on keeps exactly (FAT in steps of
// two seconds, exFAT of ten milliseconds); an empty file another program
// made, or unpacked with its old time, has it by chance one time in
// hundreds of millions.
std::int64_t maker_stamp(std::uint64_t random);
// Gives the open entry `fd` the stamp as its modification (and access)
// time; false, with errno set, where the file system refuses.
bool stamp_made(int fd, std::int64_t stamp);
// Whether an entry as looked at carries the stamp, and is this user's.
bool carries_stamp(const EntryLook& look, std::int64_t stamp);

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

// "<stem>-<n><ext>", the extension being what follows the last dot (none
// for a name whose only dot leads).
std::string numbered_name(const std::string& name, int n);

// What an entry on its way out is named: ".trako-quitando-" and a token of
// 16 random hexadecimal digits. Beside it, before it is made, the removal
// writes its note, the same name with ".nota" after it: the public name the
// entry came from and what proves it the entry meant, flushed to disk and
// locked (flock) for as long as the removal runs. A removal cut short (a
// crash, SIGKILL, a power cut) is finished by the next look at the folder
// (resolve_private_names): the entry the note proves goes, anything else
// goes back under its name (or the first free numbered one). A put-back
// that makes an entry under a public name (where renames cannot refuse to
// replace: a copy, or an empty folder claiming the name) adds it to the
// note once made, with what it was then; a later look removes it only
// while it is still that entry, or a copy whose bytes all are in the entry
// going back.
inline constexpr std::string_view kRemovingPrefix = ".trako-quitando-";
inline constexpr std::string_view kNoteSuffix = ".nota";
// Where the file system refuses locks, the note names the process that
// wrote it, which a look on the same system tells running or not; a look
// from elsewhere takes a note nobody has written to for this long, on the
// folder's own clock (a share's, not this machine's), for one cut short. A
// removal there writes to its note every minute.
inline constexpr int kUnlockedNoteAgeSeconds = 600;
std::string removing_name();
// The folder's own clock now (a share's or a stick's, which may not be this
// machine's), in nanoseconds since the epoch: the time a file made there for
// a moment is given. None where nothing can be made there.
std::optional<std::int64_t> folder_clock_ns(int dirfd);
// Whether `name` is one of the private names of a removal (an entry on its
// way out, its note, or an entry inside a folder removed whole).
bool is_removal_name(std::string_view name);

// What proves an entry the one meant, in a form a note keeps.
struct Proof {
  struct Match {
    mode_t type = 0;  // S_IFREG, S_IFDIR, ...
    FileId id;
    // EntryLook::still against `size` and `modified_ns`: a handle that names
    // the same file, or a folder, settles it.
    bool still = false;
    // Otherwise each one given must be equal.
    std::optional<std::uint64_t> size = std::nullopt, modified_ns = std::nullopt;
    std::optional<std::uint32_t> links = std::nullopt;
    bool accepts(const EntryLook& there) const;
    // Accepts it, on more than its device and inode: a handle or a birth
    // time known on both sides, or what it holds (size, times) compared.
    // A folder, which goes only once empty, needs no more.
    bool proves(const EntryLook& there) const;
  };
  // An entry of a folder removed whole: its name in its folder (`parent`:
  // 0 for the folder removed, k for the entry inside[k - 1]). Entries marked
  // `last` go only once nothing else is left beside them.
  struct Inside {
    std::size_t parent = 0;
    std::string name;
    Match match;
    bool last = false;
  };
  // The entry is one of these.
  std::vector<Match> any;
  // A folder that goes with the entries `inside` lists (and nothing else).
  bool whole = false;
  std::vector<Inside> inside;

  bool accepts(const EntryLook& there) const;
  // The regular file `id`.
  static Proof file(const FileId& id);
  // The folder `id`, empty.
  static Proof folder(const FileId& id);
  // Still the entry a look found (EntryLook::still).
  static Proof still(const EntryLook& look);
  static Match still_match(const EntryLook& look);
};

// The whole of the open file `from`, from where it stands, into the open
// file `to`; 0 or the errno.
int copy_file_data(int from, int to);

// Called with a file that rename_new_at made new under the public name to
// copy the bytes into, before any goes in; a failure (an errno) leaves
// nothing of it.
using NewFileHook = std::function<int(int fd)>;

// Moves the entry `from` of the open folder `from_dir`, a private name, to
// the public name `to` of the open folder `to_dir` (on the same file
// system), never over another entry: EEXIST when something stands there.
// Where the file system cannot refuse that in one rename, a file is linked
// under the name (a link never replaces either) and then unlinked from the
// private one; where it has no links either, a file is made new under the
// name exclusively, given the bytes, mode and times, flushed, and the
// private one removed (`made` is told of the new file first); a folder
// takes the name by a new empty folder made there, which a rename may only
// replace while it is still empty. 0 or the errno of the failure; on
// failure the entry stays under its private name.
int rename_new_at(int from_dir, const char* from, int to_dir, const char* to, const NewFileHook& made = {});
inline int rename_new_at(int dirfd, const char* from, const char* to) { return rename_new_at(dirfd, from, dirfd, to); }

// Moves the entry `name` of the open folder `dirfd` to the private name
// `hidden` in the same folder (a fresh one: nobody else knows it, so where
// the file system cannot refuse to replace, a plain rename serves once
// nothing stands there). 0 or the errno of the failure.
int rename_aside_at(int dirfd, const char* name, const char* hidden);

// What the folder's file system can do, by trying it on files of a folder
// nobody else uses (a private scratch folder): refuse to replace in a
// rename, and link.
struct FolderMoves {
  bool no_replace = true;
  bool links = true;
};
std::optional<FolderMoves> probe_moves(int private_dirfd);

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
  // Where an entry that was not the one meant is now, when that is not the
  // name it had: the first free numbered name, or (when none was free) the
  // private one.
  std::filesystem::path kept_as = {};
  // Found before anything was removed (remove_tree_at): EACCES or EROFS for
  // a folder the user may not change, EXDEV for a mount, EBUSY for a folder
  // that keeps changing, or the errno of a look the drive failed (EIO).
  bool refused = false;
  bool ok() const { return error == 0; }
  // "<where>: <reason>", in English for the log.
  std::string describe() const;
};

// Empties the open folder `dirfd`, depth first, and goes on past failures.
// `shown` is the folder's path for the result and the log. An entry that
// vanished meanwhile is no failure. Removals cut short in it are finished
// first (resolve_private_names); the private names of one still running
// stay, and so does the folder then.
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

// Removes the entry `name` of the open folder `dirfd` only once what goes
// is proven to be the entry meant, whatever is renamed around it: the note
// is written (see kRemovingPrefix), the entry is moved, in one step, to the
// private name in the same folder (one nobody else knows), looked at there,
// and removed when `proof` accepts that look (a folder only while it is
// empty, or, for a proof of a whole folder, once every entry it lists is
// gone the same way, each moved aside first); anything else is put back
// under its name untouched (or the first free numbered one, logged, and
// named in kept_as), and the removal fails with ESTALE (ENOTEMPTY for a
// folder that holds something). Nothing under the name: done. On a full
// disk, where the note or the private name finds no room, a file `proof`
// accepts (judged through a descriptor of it) and that has no other name is
// emptied first, which frees its room. Where `proof` would rest on a device
// and an inode alone (a file system that gives neither handles nor birth
// times), the note adds what the file holds when the removal begins (its
// size, and its modification time where a rename keeps it), so that a
// later look can prove it too.
RemoveResult remove_proven_at(int dirfd, const std::string& name, const std::filesystem::path& shown,
                              const Proof& proof);

// An entry that a removal cut short had moved aside and that was not the
// one meant: it went back to `now` (a path), or stays under its private
// name when no name was free.
struct PutBack {
  std::filesystem::path was;
  std::filesystem::path now;
};

// Finishes the removals cut short in the open folder `dirfd` (shown as
// `shown`) whose notes nobody holds any more (where the file system refuses
// locks, see kUnlockedNoteAgeSeconds), and that no removal of this process
// runs: what a note proves goes, anything else goes back under its name or
// the first free numbered one; the note goes last.
//
// Only what is beyond doubt directs anything. A note is followed only when
// it is a regular file of this user's with one name that nobody else may
// write to (judged through the descriptor it is read by), and reads whole
// as a note; anything else under a note's name is left as it is (logged
// once). An entry on its way out, and what a put-back made, go or go back
// only when they are this user's and, but for a folder, have no other name
// and are not writable by others (nobody else can have linked them in);
// others stay where they are, logged once. An entry on its way out without
// a note that directs anything (an earlier version's, or one moved aside on
// a full disk) goes back as "recuperado-<token>". Every entry that did not
// go back under its own name is returned, logged, and kept for
// take_put_backs.
std::vector<PutBack> resolve_private_names(int dirfd, const std::filesystem::path& shown);

// What the looks of this process (resolve_private_names) put back
// elsewhere than under its own name since the last call: each is given
// once.
std::vector<PutBack> take_put_backs();

// Removes the folder `name` of the open folder `parent`, opened as `folder`,
// with everything in it, and only what a settled look found there: what
// another program moves in meanwhile stays where it is put. Everything the
// removal needs is checked first, and a refusal then removes nothing
// (RemoveResult::refused): a folder in it or the folder that holds it that
// the user may not change, or may not empty (a sticky folder holding
// others' files), another file system mounted in it, or a folder that keeps
// changing while it is looked at.
//
// The look walks the whole folder and notes each entry's identity, and is
// only trusted when nothing in it changed for a second before it (a folder
// changed lately is waited for) and a second look finds the same, so that
// a file of the user's being moved in and out is never taken for one of
// the folder's. The folder is then moved aside whole, its note naming
// those entries (remove_proven_at), and those very entries alone go, the
// entry named `last` (at the top) once nothing else is left beside it: a
// folder that keeps anything keeps it, and a removal cut short is finished
// by the next look at `parent`.
RemoveResult remove_tree_at(int parent, const std::string& name, UniqueFd folder, const std::filesystem::path& shown,
                            std::string_view last = {});

// The same for a path (relative paths against the working folder).
RemoveResult remove_path_tree(const std::filesystem::path& path, RemoveOptions options = {});

// Where the application's log takes the few lines these steps write (an
// entry that went back under another name, or stays under its private
// one); none by default.
void set_folder_log(void (*log)(const std::string& line));

}  // namespace util
