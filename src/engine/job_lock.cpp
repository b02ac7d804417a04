// SPDX-License-Identifier: MIT
#include "engine/job_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"jobs"};

constexpr std::string_view kScratchPrefix = "trako-kovi-";
constexpr std::size_t kScratchTail = 8;
constexpr std::string_view kScratchAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr int kScratchAttempts = 16;  // fresh names tried before giving up on EEXIST
constexpr std::string_view kManifest = "manifest.json";
// The first line of an earlier version's marker; four fields follow, each
// ended by a NUL: the song's stem, the format, the scratch folder and its inode.
constexpr std::string_view kEarlierHeader = "trako-job 2\n";
constexpr std::size_t kEarlierFields = 4;
// A run lists a few dozen entries; anything far beyond is no record of ours.
constexpr std::size_t kMaxRecordBytes = 1u << 20;
// Fields of a record's lines: an earlier version's, an entry's, and the
// line that names one.
constexpr std::size_t kEarlierLineFields = 4;
constexpr std::size_t kLineFields = 5;
constexpr std::size_t kNamedFields = 9;
constexpr std::size_t kPlacedFields = 6;
constexpr std::size_t kAnnouncedFields = 3;
constexpr std::size_t kEarlierAnnouncedFields = 2;
constexpr std::string_view kHexDigits = "0123456789abcdef";
// A handle's type and its at most 128 bytes, in hexadecimal.
constexpr std::size_t kMaxHandleText = 8 + 1 + 2 * 128;

// ".trako-job-<inode>.lock": the folder's inode in 16 hexadecimal digits, so
// that a copy of the folder (a new inode) is never taken for the original.
std::string marker_name(ino_t inode) {
  return fmt::format(".trako-job-{:016x}.lock", static_cast<std::uint64_t>(inode));
}

util::Error failure(int errnum) { return util::Error{util::ErrorCode::io, util::system_error_text(errnum), errnum}; }

// Flushed to disk; a file system that cannot flush holds it as well as it can.
bool flushed(int fd) { return util::flush_to_disk(fd) || errno == EINVAL || errno == ENOSYS || errno == EROFS; }

// Appends whole lines to the record, on the disk before what they name.
bool append_line(int marker, std::string_view lines) { return util::write_all(marker, lines) && flushed(marker); }

// The marker as this module makes it: a regular file of reasonable size with
// one name, on the folder's own file system, and this user's (another
// user's, in a folder others can write, directs nothing).
bool is_marker(const struct stat& marker, const struct stat& folder) {
  return S_ISREG(marker.st_mode) && marker.st_uid == ::geteuid() && marker.st_size >= 0 &&
         static_cast<std::size_t>(marker.st_size) <= kMaxRecordBytes && marker.st_nlink == 1 &&
         marker.st_dev == folder.st_dev;
}

// The name a FUSE library gives a removed file that is still open, and how
// long the removal of an emptied folder waits for such files to go.
constexpr std::string_view kFuseHidden = ".fuse_hidden";
constexpr int kHiddenWaits = 100;
constexpr std::chrono::milliseconds kHiddenWait{20};

// How long an empty marker may be one a run is making (see JobLock::take).
constexpr std::chrono::seconds kMarkerInTheMaking{60};
// statfs's f_type of FAT, exFAT and FUSE file systems: where hard links
// may be refused, and where a new mount may number every file anew.
constexpr std::array<long, 3> kMaybeWithoutLinks = {0x4d44, 0x2011BAB0, 0x65735546};

bool maybe_without_links(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 &&
         std::find(kMaybeWithoutLinks.begin(), kMaybeWithoutLinks.end(), static_cast<long>(fs.f_type)) !=
             kMaybeWithoutLinks.end();
}

// An empty marker that a run is making: where links are refused it is made
// under its name and locked a moment before it is written. (The empty
// markers of the first versions were always linked into place, and so never
// lie on such a file system.) Its age is told by the folder's own clock,
// which on a stick or a share need not be this machine's; where that clock
// cannot be read, it is taken for one in the making.
bool in_the_making(int folder, int marker, const struct stat& info) {
  if (info.st_size != 0 || !maybe_without_links(marker)) return false;
  const auto now_ns = util::folder_clock_ns(folder);
  if (!now_ns) return true;
  const auto now = std::chrono::nanoseconds(*now_ns);
  const auto changed = std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec);
  return changed > now - kMarkerInTheMaking && changed < now + kMarkerInTheMaking;
}

// Named like the worker's scratch folder: "trako-kovi-" and the eight
// characters of Python's mkdtemp (lower-case letters, digits and "_").
bool is_scratch_name(std::string_view name) {
  if (!name.starts_with(kScratchPrefix)) return false;
  name.remove_prefix(kScratchPrefix.size());
  return name.size() == kScratchTail &&
         std::all_of(name.begin(), name.end(), [](char c) { return kScratchAlphabet.find(c) != std::string_view::npos; });
}

// A handle as a record writes it: "-" for none, else its type in
// hexadecimal, ":" and its bytes in hexadecimal.
std::optional<std::string> handle_field(std::string_view text) {
  if (text == "-") return std::string();
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || text.size() > kMaxHandleText) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != colon && kHexDigits.find(text[i]) == std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// The bytes of a text of hexadecimal digit pairs.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi = kHexDigits.find(text[i]);
    const auto lo = kHexDigits.find(text[i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<RunRecord> parse_earlier(std::string_view text) {
  RunRecord record;
  record.earlier = true;
  if (text.empty()) return record;  // the first versions' empty marker
  if (!text.starts_with(kEarlierHeader)) return std::nullopt;
  text.remove_prefix(kEarlierHeader.size());
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.size() != kEarlierFields) return std::nullopt;
  if (!fields[2].empty()) {
    const auto inode = util::parse_decimal<std::uint64_t>(fields[3]);
    if (!is_scratch_name(fields[2]) || !inode) return std::nullopt;
    record.earlier_scratch = std::string(fields[2]);
    record.earlier_scratch_inode = *inode;
  }
  return record;
}

void keep_first(util::RemoveResult& first, util::RemoveResult r) {
  if (!r.ok() && first.ok()) first = std::move(r);
}

// The entries of the open folder that the record lists as `kind`, with their
// identity; the walk never looks at anything else.
template <class Visit>
util::RemoveResult for_each_listed(int folder, const fs::path& shown, const RunRecord& record, Visit visit) {
  int error = 0;
  const auto names = util::entry_names(folder, error);
  if (!names) return util::RemoveResult{error, shown};
  util::RemoveResult first;
  for (const std::string& name : *names) {
    const auto look = util::look_entry_at(folder, name.c_str());
    if (!look) continue;
    if (const auto kind = record.made(*look, name)) keep_first(first, visit(name, *look, *kind));
  }
  return first;
}

util::RemoveResult remove_listed(int folder, const fs::path& shown, const RunRecord& record) {
  // What an earlier sweep cut short had moved aside first.
  (void)util::resolve_private_names(folder, shown);
  return for_each_listed(folder, shown, record, [&](const std::string& name, const util::EntryLook& look,
                                                    RunRecord::Kind kind) {
    const fs::path where = shown / name;
    switch (kind) {
      case RunRecord::Kind::file:
        if (S_ISDIR(look.mode)) return util::RemoveResult{};
        return util::remove_entry_at(folder, name, where, {.expected = look.id});
      case RunRecord::Kind::scratch:
        if (!S_ISDIR(look.mode)) return util::RemoveResult{};
        return util::remove_entry_at(folder, name, where, {.expected = look.id});
      case RunRecord::Kind::folder: {
        if (!S_ISDIR(look.mode)) return util::RemoveResult{};
        util::UniqueFd sub = util::open_folder_at(folder, name.c_str());
        if (!sub) return errno == ENOENT ? util::RemoveResult{} : util::RemoveResult{errno, where};
        const auto opened = util::file_id_at(sub.get(), "");
        if (!opened || !opened->same(look.id)) return util::RemoveResult{ESTALE, where};
        if (!util::same_mount(folder, sub.get())) return util::RemoveResult{EXDEV, where};
        util::RemoveResult inside = remove_listed(sub.get(), where, record);
        if (!remove_empty_job_folder(folder, name, sub.get()) && errno != ENOTEMPTY && errno != EEXIST &&
            errno != ENOENT && inside.ok())
          inside = util::RemoveResult{errno, where};
        return inside;
      }
      case RunRecord::Kind::announced: {
        // Only while it is still empty.
        util::Proof empty = S_ISDIR(look.mode) ? util::Proof::folder(look.id) : util::Proof::file(look.id);
        if (!S_ISDIR(look.mode)) empty.any.front().size = 0;
        return util::remove_proven_at(folder, name, where, empty);
      }
      case RunRecord::Kind::gone: break;
    }
    return util::RemoveResult{};
  });
}

// The marker open as `marker`, while its name still leads to it.
void unlink_marker(int folder, const std::string& marker_file, int marker) {
  const auto mine = util::file_id_at(marker, "");
  if (!mine) return;
  (void)util::remove_proven_at(folder, marker_file, marker_file, util::Proof::file(*mine));
}

std::optional<RunRecord> read_record(int marker) {
  struct stat info {};
  if (::fstat(marker, &info) != 0 || info.st_size < 0 || static_cast<std::size_t>(info.st_size) > kMaxRecordBytes)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  if (!text.empty() && !util::read_at(marker, 0, text.data(), text.size())) return std::nullopt;
  return RunRecord::parse(text);
}

// A finished job whose run was killed between its manifest and its
// tidying, its marker locked by the sweep: the run's scratch folder goes,
// then the marker (while it is still this one). When the scratch folder
// cannot go whole the marker stays, so that a later sweep tries again.
void finish_tidying(int folder, const RunRecord& record, int marker,
                    const std::string& marker_file, const std::string& name) {
  if (auto removed = remove_run_scratch(folder, name, record); !removed.ok()) {
    kLog("could not remove the scratch folder of a finished job: {}", removed.describe());
    return;
  }
  unlink_marker(folder, marker_file, marker);
  kLog("tidied the finished job {}", name);
}

// Removes the open job folder `folder`, named `name` in `root`, once it
// holds nothing but its marker (`marker_file`, the file `marker_id`): the
// folder is moved out of sight with the marker in it, in one step, and
// both go (util::remove_proven_at), so that whatever moment this is cut at,
// no folder is left empty or without its marker. With anything else in it
// the marker alone goes and the folder stays (ENOTEMPTY). The marker must
// be closed by then: a FUSE file system keeps a removed file that is still
// open as a hidden one (".fuse_hidden…"), which the folder would hold.
util::RemoveResult remove_with_marker(int root, const std::string& name, int folder, const std::string& marker_file,
                                      const util::FileId& marker_id) {
  int error = 0;
  auto names = util::entry_names(folder, error);
  for (int wait = 0; names && names->size() > 1 && wait < kHiddenWaits &&
                     std::all_of(names->begin(), names->end(),
                                 [&](const std::string& n) { return n == marker_file || n.starts_with(kFuseHidden); });
       ++wait) {
    std::this_thread::sleep_for(kHiddenWait);
    names = util::entry_names(folder, error);
  }
  const auto folder_id = util::file_id_at(folder, "");
  if (!names || !folder_id) return util::RemoveResult{names ? errno : error, name};
  if (names->size() != 1 || names->front() != marker_file) {
    (void)util::remove_proven_at(folder, marker_file, marker_file, util::Proof::file(marker_id));
    return util::RemoveResult{ENOTEMPTY, name};
  }
  util::Proof whole = util::Proof::folder(*folder_id);
  whole.whole = true;
  whole.inside.push_back(util::Proof::Inside{0, marker_file, util::Proof::file(marker_id).any.front(), false});
  return util::remove_proven_at(root, name, name, whole);
}

// ".trako-job-<16 hexadecimal digits>.lock": a marker's name, and the
// folder inode it names.
std::optional<std::uint64_t> marker_inode(std::string_view file) {
  constexpr std::string_view kPrefix = ".trako-job-";
  constexpr std::string_view kSuffix = ".lock";
  if (!file.starts_with(kPrefix) || !file.ends_with(kSuffix)) return std::nullopt;
  const std::string_view hex = file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size());
  if (hex.size() != 16 || hex.find_first_not_of(kHexDigits) != std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(hex), nullptr, 16);
}

// The line of the record that names the job folder itself (what take()
// writes first): the folder's identity when the run began, and its name.
const RunRecord::Named* folder_line(const RunRecord& record, std::uint64_t inode) {
  for (const RunRecord::Named& n : record.named)
    if (n.id.ino == inode && !n.size && record.made_kind(n.id) == std::nullopt) return &n;
  return nullptr;
}

// Whether the open folder may be the very folder `was` (the record's line
// that names it) on another mount, and not a copy of it, which keeps its
// names, sizes and times (cp -a, a file manager): the same birth time and
// handle where both are known, and the same inode number unless the file
// system is one that numbers its files anew at each mount.
bool may_be_mounted_again(int folder, const util::FileId& was) {
  const auto now = util::file_id_at(folder, "");
  if (!now) return false;
  if (was.born_ns != 0 && now->born_ns != 0 && was.born_ns != now->born_ns) return false;
  if (!was.handle.empty() && !now->handle.empty() && was.handle != now->handle) return false;
  return now->ino == was.ino || maybe_without_links(folder);
}

// The record of a run whose job folder came back on another mount (a stick
// mounted again: its device is another, and FUSE file systems number their
// files anew): each entry the record names is looked for by its name where
// the run made it, and taken for the run's only when it is as the run left
// it (a file of the same size and modification time, a folder of the run's
// making); the record then holds the identities it has now, and the usual
// proofs (RunRecord::made) apply. What no line names, or names otherwise,
// keeps no line, and stays.
void relocate_level(RunRecord& record, int dir, int depth) {
  int error = 0;
  const auto names = util::entry_names(dir, error);
  if (!names) return;
  for (const std::string& name : *names) {
    const auto look = util::look_entry_at(dir, name.c_str());
    if (!look) continue;
    const bool folder = S_ISDIR(look->mode);
    std::optional<util::FileId> was;
    for (const RunRecord::Named& n : record.named) {
      if (n.name != name || folder == n.size.has_value() || !record.made_kind(n.id)) continue;
      if (!folder && (n.size != look->size || n.modified_ns != look->modified_ns)) continue;
      was = n.id;
      break;
    }
    // A file cut short under a hidden name of the run's making.
    if (!was && !folder && name.starts_with('.')) {
      for (const RunRecord::Named& p : record.placed)
        if (p.name == name && record.made_kind(p.id) == RunRecord::Kind::file) was = p.id;
    }
    if (!was) continue;
    const util::FileId old = *was;
    const auto moved = [&](util::FileId& id) {
      if (id.dev == old.dev && id.ino == old.ino && id.born_ns == old.born_ns && id.handle == old.handle) id = look->id;
    };
    for (auto& e : record.entries) moved(e.id);
    for (auto& n : record.named) moved(n.id);
    for (auto& p : record.placed) moved(p.id);
    // The run's own folders hold its files (its stems folder); its scratch
    // folder goes whole.
    if (folder && depth == 0 && record.made_kind(look->id) == RunRecord::Kind::folder)
      if (util::UniqueFd sub = util::open_folder_at(dir, name.c_str())) relocate_level(record, sub.get(), depth + 1);
  }
}

}  // namespace

std::optional<RunRecord::Kind> RunRecord::made_kind(const util::FileId& id) const {
  std::optional<Kind> kind;
  for (const Entry& e : entries) {
    if (!(e.id.dev == id.dev && e.id.ino == id.ino && e.id.born_ns == id.born_ns && e.id.handle == id.handle))
      continue;
    if (e.kind == Kind::gone) kind.reset();
    else kind = e.kind;
  }
  return kind;
}

std::optional<RunRecord::Kind> RunRecord::made(const util::EntryLook& look, std::string_view name) const {
  const auto proves = [&](const Entry& e) {
    if (e.id.surely_same(look.id)) return true;
    // A line of an earlier version: its identity with a birth time, as it
    // was then.
    if (e.earlier_line) return e.id.born_ns != 0 && e.id.born_ns == look.id.born_ns;
    // Without handles: what the run left under this very name.
    if (!e.id.handle.empty() && !look.id.handle.empty()) return false;
    if (std::any_of(named.begin(), named.end(), [&](const Named& n) {
          if (!n.id.same(look.id) || n.name != name) return false;
          if (S_ISDIR(look.mode)) return !n.size.has_value();
          // A FUSE daemon may give a file a new change time at its last
          // close (ntfs-3g, after a link): there it proves nothing.
          return n.size == look.size && n.modified_ns == look.modified_ns &&
                 (look.fuse || n.changed_ns == look.changed_ns);
        }))
      return true;
    // Or a file still where the run made it: under a hidden name of its
    // own making; under any other, only for the run itself (its inode
    // numbers are the file system's for as long as it runs).
    if (S_ISDIR(look.mode) || !(live || name.starts_with('.'))) return false;
    return std::any_of(placed.begin(), placed.end(),
                       [&](const Named& p) { return p.id.same(look.id) && p.name == name; });
  };
  std::optional<Kind> kind;
  for (const Entry& e : entries) {
    if (!e.id.same(look.id)) continue;
    if (e.kind == Kind::gone) kind.reset();
    else if (proves(e)) kind = e.kind;
  }
  // Made under a name the run announced, and cut off by a power cut or a
  // kill before its line reached the disk: still empty, nothing anybody
  // keeps is in it, and given the stamp the name was announced with (an
  // entry another program made under a name the run only tried, or put in
  // its place since, lacks it).
  if (!kind && (S_ISDIR(look.mode) || (S_ISREG(look.mode) && look.size == 0)) && look.owner == ::geteuid() &&
      std::any_of(announced.begin(), announced.end(), [&](const Announced& a) {
        return a.name == name && (!a.stamp || util::carries_stamp(look, *a.stamp));
      }))
    kind = Kind::announced;
  return kind;
}

namespace {

// One whole line of a record into `record`; false for a line that is none
// of a record's.
bool parse_line(std::string_view line, RunRecord& record) {
  using Kind = RunRecord::Kind;
  std::array<std::string_view, kNamedFields> parts;
  std::size_t n = 0;
  std::string_view rest = line;
  while (n < parts.size() && !rest.empty()) {
    const auto space = rest.find(' ');
    parts[n++] = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  if (!rest.empty() || n == 0 || parts[0].size() != 1) return false;
  const char k = parts[0][0];
  if (k == 'a') {
    const auto name = n == kAnnouncedFields || n == kEarlierAnnouncedFields ? from_hex(parts[1]) : std::nullopt;
    if (!name || name->empty()) return false;
    // An earlier version's announcement names no stamp: it proves nothing.
    if (n == kEarlierAnnouncedFields) return true;
    RunRecord::Announced announced{*name, std::nullopt};
    if (parts[2] != "-") {
      const auto stamp = util::parse_decimal<std::int64_t>(parts[2]);
      if (!stamp || *stamp <= 0) return false;
      announced.stamp = *stamp;
    }
    record.announced.push_back(std::move(announced));
    return true;
  }
  const bool named_line = k == 'n';
  const bool placed_line = k == 'p';
  if (named_line ? n != kNamedFields
                 : placed_line ? n != kPlacedFields : (n != kEarlierLineFields && n != kLineFields))
    return false;
  if (!named_line && !placed_line && k != 'f' && k != 'd' && k != 's' && k != 'x') return false;
  const auto dev = util::parse_decimal<std::uint64_t>(parts[1]);
  const auto ino = util::parse_decimal<std::uint64_t>(parts[2]);
  const auto born = util::parse_decimal<std::uint64_t>(parts[3]);
  if (!dev || !ino || !born) return false;
  util::FileId id{*dev, *ino, *born};
  if (n > kEarlierLineFields) {
    const auto handle = handle_field(parts[4]);
    if (!handle) return false;
    id.handle = *handle;
  }
  if (placed_line) {
    const auto name = from_hex(parts[5]);
    if (!name || name->empty()) return false;
    record.placed.push_back(RunRecord::Named{std::move(id), *name, {}, {}, {}});
    return true;
  }
  if (!named_line) {
    record.entries.push_back(RunRecord::Entry{static_cast<Kind>(k), std::move(id), n == kEarlierLineFields});
    return true;
  }
  RunRecord::Named named{std::move(id), {}, {}, {}, {}};
  const auto name = from_hex(parts[8]);
  if (!name || name->empty()) return false;
  named.name = *name;
  if (parts[5] != "-" || parts[6] != "-" || parts[7] != "-") {
    named.size = util::parse_decimal<std::uint64_t>(parts[5]);
    named.modified_ns = util::parse_decimal<std::uint64_t>(parts[6]);
    named.changed_ns = util::parse_decimal<std::uint64_t>(parts[7]);
    if (!named.size || !named.modified_ns || !named.changed_ns) return false;
  }
  record.named.push_back(std::move(named));
  return true;
}

}  // namespace

std::optional<RunRecord> RunRecord::parse(std::string_view text) {
  if (!text.starts_with(kRecordHeader)) return parse_earlier(text);
  text.remove_prefix(kRecordHeader.size());
  RunRecord record;
  // Each line reached the disk before the next was written: only the last
  // may be cut short by a crash, or lost to a power cut (as a hole of zeros,
  // on some file systems). What follows the first line that is none of a
  // record's is left out.
  for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    if (!parse_line(text.substr(0, end), record)) break;
    text.remove_prefix(end + 1);
  }
  return record;
}

std::string record_line(RunRecord::Kind kind, const util::FileId& id) {
  return fmt::format("{} {} {} {} {}\n", static_cast<char>(kind), id.dev, id.ino, id.born_ns,
                     id.handle.empty() ? std::string_view("-") : std::string_view(id.handle));
}

std::string announced_line(std::string_view name, std::optional<std::int64_t> stamp) {
  std::string hex;
  for (const char c : name) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return stamp ? fmt::format("a {} {}\n", hex, *stamp) : fmt::format("a {} -\n", hex);
}

std::string named_line(const util::EntryLook& look, std::string_view name) {
  std::string hex;
  for (const char c : name) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  const util::FileId& id = look.id;
  const std::string_view handle = id.handle.empty() ? std::string_view("-") : std::string_view(id.handle);
  if (S_ISDIR(look.mode)) return fmt::format("n {} {} {} {} - - - {}\n", id.dev, id.ino, id.born_ns, handle, hex);
  return fmt::format("n {} {} {} {} {} {} {} {}\n", id.dev, id.ino, id.born_ns, handle, look.size, look.modified_ns,
                     look.changed_ns, hex);
}

util::RemoveResult remove_run_scratch(int folder, const fs::path& shown, const RunRecord& record) {
  if (record.earlier) {
    if (record.earlier_scratch.empty()) return {};
    const auto look = util::look_entry_at(folder, record.earlier_scratch.c_str());
    if (!look || !S_ISDIR(look->mode) || look->id.ino != record.earlier_scratch_inode) return {};
    return util::remove_entry_at(folder, record.earlier_scratch, shown / record.earlier_scratch,
                                 {.expected = look->id});
  }
  // The worker's own removal of its scratch folder, cut short by a stop
  // after its result: finished (or put back) first, its note with it.
  (void)util::resolve_private_names(folder, shown);
  return for_each_listed(folder, shown, record, [&](const std::string& name, const util::EntryLook& look,
                                                    RunRecord::Kind kind) {
    if (kind != RunRecord::Kind::scratch || !S_ISDIR(look.mode)) return util::RemoveResult{};
    return util::remove_entry_at(folder, name, shown / name, {.expected = look.id});
  });
}

util::RemoveResult remove_run_files(int folder, const fs::path& shown, const RunRecord& record) {
  // An earlier version's marker proves no file the run's.
  if (record.earlier) return remove_run_scratch(folder, shown, record);
  return remove_listed(folder, shown, record);
}

bool remove_empty_job_folder(int parent, const std::string& name, int folder) {
  const auto opened = util::file_id_at(folder, "");
  if (!opened) return false;
  // Mostly it holds the user's files: then it is not moved at all.
  int error = 0;
  auto names = util::entry_names(folder, error);
  // A FUSE library keeps a removed file that is still open under a hidden
  // name until its last close, which reaches the daemon a moment after the
  // close returns: that is no file of anybody's.
  for (int wait = 0; names && !names->empty() && wait < kHiddenWaits &&
                     std::all_of(names->begin(), names->end(),
                                 [](const std::string& n) { return n.starts_with(kFuseHidden); });
       ++wait) {
    std::this_thread::sleep_for(kHiddenWait);
    names = util::entry_names(folder, error);
  }
  if (!names || !names->empty()) {
    errno = names ? ENOTEMPTY : error;
    return false;
  }
  const util::RemoveResult removed = util::remove_proven_at(parent, name, name, util::Proof::folder(*opened));
  errno = removed.error;
  return removed.ok();
}

bool holds_runs_manifest(int folder, const RunRecord& record) {
  const std::string name(kManifest);
  if (record.earlier) {
    // Any entry under the name counts, an unreadable one included: a folder
    // that may hold a manifest is the user's.
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  }
  const auto look = util::look_entry_at(folder, name.c_str());
  return look && S_ISREG(look->mode) && record.made(*look, name) == RunRecord::Kind::file;
}

namespace {

// A marker of the open folder `folder` whose name names another inode than
// the folder's own (`info`): the folder mounted again with other numbers.
// Only in a folder without a manifest (an interrupted run's); the caller
// takes it only when its record names this very folder, by its name, so
// that a copy of a job folder under another name is never taken for the
// original.
std::optional<std::pair<std::string, std::uint64_t>> moved_marker(int folder, const struct stat& info) {
  struct stat manifest {};
  if (::fstatat(folder, std::string(kManifest).c_str(), &manifest, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return std::nullopt;
  int error = 0;
  const auto names = util::entry_names(folder, error);
  if (!names) return std::nullopt;
  for (const std::string& file : *names) {
    const auto inode = marker_inode(file);
    if (!inode || *inode == static_cast<std::uint64_t>(info.st_ino)) continue;
    return std::pair{file, *inode};
  }
  return std::nullopt;
}

}  // namespace

bool remove_stale_job_folder(int root, const std::string& name) {
  // Most folders carry no marker: two lookups by name say so before anything
  // is opened (the History reads every job folder this way). What follows
  // checks again on descriptors.
  struct stat named_folder {};
  if (::fstatat(root, name.c_str(), &named_folder, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named_folder.st_mode))
    return false;
  struct stat named_marker {};
  const bool own_name = ::fstatat(root, fmt::format("{}/{}", name, marker_name(named_folder.st_ino)).c_str(),
                                  &named_marker, AT_SYMLINK_NOFOLLOW) == 0;
  // Without its own marker, a folder of an interrupted run may still hold
  // one named after the inode it had on an earlier mount.
  if (!own_name && errno != ENOENT) return false;
  util::UniqueFd folder = util::open_folder_at(root, name.c_str());
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0) return false;
  std::string marker_file = marker_name(info.st_ino);
  std::uint64_t marked_inode = info.st_ino;
  if (!own_name) {
    const auto moved = moved_marker(folder.get(), info);
    if (!moved) return false;
    marker_file = moved->first;
    marked_inode = moved->second;
  }
  util::UniqueFd marker(::openat(folder.get(), marker_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat marker_info {};
  if (!marker || ::fstat(marker.get(), &marker_info) != 0 || !is_marker(marker_info, info)) return false;
  // Held by a run of ours (this process's or another's, or an orphaned worker).
  if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Under the lock, look again: a job that ended as finished unlinks its
  // marker before it lets the lock go, and a worker that was still writing
  // may have left its manifest.
  if (::fstat(marker.get(), &marker_info) != 0 || !is_marker(marker_info, info)) return false;
  if (in_the_making(folder.get(), marker.get(), marker_info)) return false;
  auto record = read_record(marker.get());
  if (!record) return false;
  // The folder back on another mount (a stick mounted again): known by the
  // record's line that names it, and its entries looked for by name.
  const RunRecord::Named* own = record->earlier ? nullptr : folder_line(*record, marked_inode);
  // Compared as the record counts a device (statx's major and minor), never
  // with st_dev: the same folder on the same mount is not "elsewhere".
  const auto here = own ? util::file_id_at(folder.get(), "") : std::nullopt;
  if (own && !here) return false;
  const bool elsewhere = own && (own->id.dev != here->dev || own->id.ino != here->ino);
  if (!own_name && (!own || own->name != name || !elsewhere)) return false;
  if (elsewhere) {
    // Proofs by name direct a removal only from a record of this user's own,
    // in the folder the run made.
    if (own->name != name || marker_info.st_uid != ::geteuid() || !may_be_mounted_again(folder.get(), own->id))
      return false;
    relocate_level(*record, folder.get(), 0);
    kLog("the folder of an interrupted job {} came back on another mount; its run's files are looked for by name",
         name);
  }
  if (holds_runs_manifest(folder.get(), *record)) {
    finish_tidying(folder.get(), *record, marker.get(), marker_file, name);
    return false;
  }
  if (record->earlier) {
    // A run of an earlier version, or one a power cut stopped before its
    // record's first line reached the disk, cut short: nothing but the
    // scratch folder it names is proven its own. The folder goes when
    // nothing else is left in it; with anything else, the marker alone.
    if (auto removed = remove_run_scratch(folder.get(), name, *record); !removed.ok()) {
      kLog("kept the folder of an interrupted job: {}", removed.describe());
      return false;
    }
    const auto marker_id = util::file_id_at(marker.get(), "");
    if (!marker_id) return false;
    marker.reset();  // see remove_with_marker
    if (remove_with_marker(root, name, folder.get(), marker_file, *marker_id).ok()) return true;
    kLog("kept the folder of an interrupted job {}: its record names nothing else in it", name);
    return false;
  }
  // A file system mounted at the folder is never emptied, whatever marker it holds.
  if (!util::same_mount(root, folder.get())) {
    kLog("kept {}: another file system is mounted there", name);
    return false;
  }
  if (auto removed = remove_run_files(folder.get(), name, *record); !removed.ok()) {
    kLog("kept the folder of an interrupted job: {}", removed.describe());
    return false;
  }
  const auto marker_id = util::file_id_at(marker.get(), "");
  if (!marker_id) return false;
  marker.reset();  // see remove_with_marker
  const util::RemoveResult removed = remove_with_marker(root, name, folder.get(), marker_file, *marker_id);
  if (removed.ok()) return true;
  if (removed.error == ENOTEMPTY || removed.error == ESTALE)
    kLog("kept the folder of an interrupted job {}: it holds other files", name);
  else
    kLog("kept the folder of an interrupted job: {}", removed.describe());
  return false;
}

util::Result<JobLock> JobLock::take(int folder, std::string_view folder_name) {
  util::UniqueFd dir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  struct stat info {};
  if (!dir || ::fstat(dir.get(), &info) != 0) return failure(errno);
  const auto salt = util::random_hex(4);
  if (!salt) return salt.error();
  const std::string name = marker_name(info.st_ino);
  // The record's first line after its header names the job folder itself:
  // the folder mounted again with other numbers is still known by it.
  std::string header(kRecordHeader);
  if (!folder_name.empty()) {
    if (const auto look = util::look_entry_at(dir.get(), "")) header += named_line(*look, folder_name);
  }
  // Made, written and locked under a name the sweep ignores, then linked
  // under its own: the sweep never sees it unlocked or unwritten while this
  // run lives. (A power cut before the link leaves the new job folder
  // without a marker, holding at most this file: nothing names it, and it
  // stays. Nothing of the run is made before.)
  const std::string temp = fmt::format("{}.{}", name, *salt);
  util::UniqueFd marker(::openat(dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker) return failure(errno);
  int error = 0;
  if (!util::write_all(marker.get(), header)) error = errno;
  // On the disk before it has its name: a power cut never leaves the
  // marker empty, which would name nothing the run made.
  else if (!flushed(marker.get())) error = errno;
  else if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) error = errno;
  // Every line, this process's and the worker's, goes at the end.
  else if (::fcntl(marker.get(), F_SETFL, O_APPEND) != 0) error = errno;
  // A marker already there (linkat never replaces one) is not this run's.
  else if (::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) != 0) error = errno;
  ::unlinkat(dir.get(), temp.c_str(), 0);
  // A file system without links (FAT, exFAT): the marker is made under its
  // own name at once, exclusively, and locked before it is written; the
  // sweep leaves a marker that is young and still empty.
  if (error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS) {
    marker.reset(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    error = marker ? 0 : errno;
    // A sweep that looked at it in between lets go at once.
    while (error == 0 && ::flock(marker.get(), LOCK_EX) != 0)
      if (errno != EINTR) error = errno;
    if (error == 0 && !util::write_all(marker.get(), header)) error = errno;
    if (error == 0 && !flushed(marker.get())) error = errno;
    if (error == 0 && ::fcntl(marker.get(), F_SETFL, O_APPEND) != 0) error = errno;
    if (error != 0 && marker) {
      const auto made = util::file_id_at(marker.get(), "");
      marker.reset();
      if (made)
        (void)util::remove_proven_at(dir.get(), name, name, util::Proof::file(*made));
    }
  }
  if (error != 0) return failure(error);
  // The marker's name, before anything the worker makes relies on it.
  (void)flushed(dir.get());

  JobLock lock;
  lock.folder_ = std::move(dir);
  lock.marker_ = std::move(marker);
  lock.name_ = name;
  return lock;
}

util::Result<std::string> JobLock::make_scratch_folder() {
  if (!marker_) return failure(EBADF);
  for (int attempt = 0; attempt < kScratchAttempts; ++attempt) {
    std::array<std::byte, kScratchTail> bytes{};
    if (auto filled = util::fill_random(bytes); !filled) return filled.error();
    std::string name(kScratchPrefix);
    for (std::byte b : bytes) name.push_back(kScratchAlphabet[std::to_integer<unsigned>(b) % kScratchAlphabet.size()]);
    // Announced first, while free: a power cut between the folder and its
    // line leaves it proven the run's all the same (a name drawn at random
    // needs no stamp).
    struct stat taken {};
    if (::fstatat(folder_.get(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (!append_line(marker_.get(), announced_line(name, std::nullopt))) return failure(errno != 0 ? errno : EIO);
    // Private: nobody else may put anything into it, or swap what is in it.
    auto made = util::make_folder_at(folder_.get(), name, 0700);
    if (!made) {
      if (made.error().errnum == EEXIST) continue;
      return made.error();
    }
    const auto look = util::look_entry_at(made->get(), "");
    // One write: the record never holds the first line without the second.
    if (!look ||
        !append_line(marker_.get(), record_line(RunRecord::Kind::scratch, look->id) + named_line(*look, name))) {
      const int e = errno != 0 ? errno : EIO;
      // Unlisted, it could never be told from a folder of the user's.
      ::unlinkat(folder_.get(), name.c_str(), AT_REMOVEDIR);
      return failure(e);
    }
    return name;
  }
  return failure(EEXIST);
}

std::optional<RunRecord> JobLock::record() const {
  if (!marker_) return std::nullopt;
  auto record = read_record(marker_.get());
  if (record) record->live = true;
  return record;
}

util::RemoveResult JobLock::release_with_folder(int parent, const std::string& name) {
  if (!marker_) return util::RemoveResult{EBADF, name};
  const auto marker_id = util::file_id_at(marker_.get(), "");
  if (!marker_id) {
    const int e = errno;
    release();
    return util::RemoveResult{e, name};
  }
  marker_.reset();  // closed first, see remove_with_marker
  util::UniqueFd folder = std::move(folder_);
  return remove_with_marker(parent, name, folder.get(), name_, *marker_id);
}

void JobLock::release() {
  if (!marker_) return;
  unlink_marker(folder_.get(), name_, marker_.get());
  marker_.reset();
  folder_.reset();
}

void remove_stale_job_folders(const fs::path& root) {
  util::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  // Job folders on their way out when a delete or a sweep was cut short.
  (void)util::resolve_private_names(dir.get(), root);
  int error = 0;
  const auto names = util::entry_names(dir.get(), error);
  if (!names) return;
  std::size_t removed = 0;
  for (const std::string& name : *names)
    if (remove_stale_job_folder(dir.get(), name)) ++removed;
  if (removed > 0) kLog("removed {} folder(s) of interrupted jobs in {}", removed, root.string());
}

}  // namespace engine
