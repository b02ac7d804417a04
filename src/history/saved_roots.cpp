// SPDX-License-Identifier: MIT
#include "history/saved_roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/disk_error.h"
#include "util/drive_answer.h"
#include "util/fs.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/text.h"

namespace lib {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"history"};
// kMaxSavedRoots folders of the longest path the system takes, as JSON.
constexpr std::size_t kMaxFileBytes = 16 << 20;
// The file is a JSON array whose string elements are the saved roots in order; one object element,
// under this key, maps each root to the drive text drive_of_folder gave for it.
constexpr std::string_view kDrivesKey = "drives";
// How long a look at a folder's drive may stay silent before it counts as
// one that does not answer.
constexpr auto kDriveQuiet = std::chrono::milliseconds(1000);

// `roots` with `first` in front, each once, at most kMaxSavedRoots.
std::vector<std::string> merged(const std::vector<std::string>& first, const std::vector<std::string>& roots) {
  // `first` is walked before `roots`, so its entries lead; a root seen earlier is skipped and the
  // list stops growing at kMaxSavedRoots. Example: first {"/a"}, roots {"/b", "/a"} gives {"/a",
  // "/b"}.
  std::vector<std::string> out;
  for (const auto* list : {&first, &roots})
    for (const std::string& root : *list)
      if (out.size() < kMaxSavedRoots && std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
  return out;
}

// A field of /proc/self/mountinfo with its escapes (\040 for a space, and
// the like) undone.
std::string unescaped(std::string_view field) {
  // A backslash counts as an escape only when three octal digits follow it; any other backslash is
  // copied as it stands. Example: "my\040disk" reads "040" as 0*64 + 4*8 + 0 = 32, a space, and
  // skips the three digits.
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct MountOf {
  std::string type;
  std::string source;
  std::string at;
};

// The mount whose id is `mount_id` (or, without one, whose device is
// major:minor) in this process's table.
std::optional<MountOf> mount_of(std::optional<std::uint64_t> mount_id, unsigned major, unsigned minor) {
  // Each mountinfo line begins with the mount id, the parent id, major:minor, the root and the
  // mount point. The first line whose id (or device) equals `wanted` decides the result, even when
  // it turns out malformed.
  const bool by_id = mount_id.has_value();
  const std::string wanted = by_id ? std::to_string(mount_id.value_or(0)) : fmt::format("{}:{}", major, minor);
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, at;
    if (!(fields >> id >> parent >> device >> root >> at)) continue;
    if ((by_id ? id : device) != wanted) continue;
    // The optional fields between the mount point and " - " vary in number, so the file system
    // type and source are read after that separator rather than by position.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(dash + 3));
    MountOf m;
    if (!(rest >> m.type >> m.source)) return std::nullopt;
    m.source = unescaped(m.source);
    m.at = unescaped(at);
    return m;
  }
  return std::nullopt;
}

// The UUID under which /dev/disk/by-uuid names the device `source`.
std::optional<std::string> uuid_of(const std::string& source) {
  // Both the source and each by-uuid link are resolved with canonical, so a source given through a
  // link such as a mapper name still matches. Without the directory the loop reads nothing and no
  // UUID is found.
  std::error_code ec;
  const fs::path device = fs::canonical(source, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : fs::directory_iterator("/dev/disk/by-uuid", ec)) {
    std::error_code ec2;
    // An entry whose link cannot be resolved yields an empty path and an error, and is passed
    // over.
    if (fs::canonical(entry.path(), ec2) == device && !ec2) return entry.path().filename().string();
  }
  return std::nullopt;
}

}  // namespace

// Gives four tab-separated fields: type, source, id and mount point. A folder that is not there
// yet is measured through its nearest existing ancestor. Any error other than ENOENT or ENOTDIR,
// or reaching a path with nothing left to strip, gives no answer.
std::optional<std::string> drive_of_folder(const fs::path& folder) {
  fs::path at = folder;
  struct statx s {};
  while (::statx(AT_FDCWD, at.c_str(), 0, STATX_INO | STATX_MNT_ID, &s) != 0) {
    if ((errno != ENOENT && errno != ENOTDIR) || !at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
  // When the kernel does not fill in STATX_MNT_ID, the mount is found by the device's major:minor
  // instead.
  const auto mount_id = (s.stx_mask & STATX_MNT_ID) != 0 ? std::optional<std::uint64_t>(s.stx_mnt_id) : std::nullopt;
  const auto mount = mount_of(mount_id, s.stx_dev_major, s.stx_dev_minor);
  if (!mount) return std::nullopt;
  std::string which;
  // A source that is not a path, such as a pseudo file system's name, is told apart only by its
  // device numbers. A device path gets its UUID when one is listed, else the statfs id.
  if (!mount->source.starts_with('/')) {
    which = fmt::format("dev={}:{}", s.stx_dev_major, s.stx_dev_minor);
  } else if (auto uuid = uuid_of(mount->source)) {
    which = "uuid=" + *uuid;
  } else {
    struct statfs f {};
    int id[2] = {0, 0};
    // f_fsid is copied as two ints. Example: {0x1234, 0x5} prints "fsid=0000123400000005"; both
    // zero gives "-".
    if (::statfs(at.c_str(), &f) == 0) std::memcpy(id, &f.f_fsid, sizeof id);
    which = id[0] != 0 || id[1] != 0 ? fmt::format("fsid={:08x}{:08x}", static_cast<unsigned>(id[0]),
                                                   static_cast<unsigned>(id[1]))
                                     : "-";
  }
  return fmt::format("{}\t{}\t{}\t{}", mount->type, mount->source, which, mount->at);
}

namespace {

// A drive's text in its fields: type, source, id, and where it was mounted
// (missing from what earlier versions noted).
struct DriveFields {
  std::string_view type, source, id, at;
};

// A text with fewer than three tabs leaves the later fields empty, as in a note without its mount
// point. Anything after a fourth tab is dropped.
DriveFields fields_of(std::string_view drive) {
  DriveFields f;
  std::string_view* parts[] = {&f.type, &f.source, &f.id, &f.at};
  for (std::string_view* part : parts) {
    const auto tab = drive.find('\t');
    *part = drive.substr(0, tab);
    if (tab == std::string_view::npos) break;
    drive.remove_prefix(tab + 1);
  }
  return f;
}

// How the user knows the drive: where it was mounted, else its source.
std::string drive_name(const std::string& drive) {
  const DriveFields f = fields_of(drive);
  return std::string(!f.at.empty() ? f.at : f.source);
}

}  // namespace

// The type must match. The same source is enough; a different source passes only with an equal
// uuid= or fsid= id, so "dev=" ids and "-" never match across sources. Example: an image noted on
// one loop device, now on another with the same UUID, counts as there.
bool drive_is_there(const std::string& noted, const std::string& now) {
  const DriveFields a = fields_of(noted), b = fields_of(now);
  if (a.type != b.type) return false;
  if (a.source == b.source) return true;
  // The same file system on another device: its UUID, or where the system
  // names none (no /dev/disk/by-uuid) the id statfs gives it, which ext4
  // and btrfs draw from their UUID and others from the device (no proof
  // beyond the source's). An image mounted again often comes back on
  // another loop device.
  return (a.id.starts_with("uuid=") || a.id.starts_with("fsid=")) && a.id == b.id;
}

// Stricter than drive_is_there: type, source and id must all be equal, while the mount point is
// ignored.
bool same_drive(const std::string& noted, const std::string& now) {
  const DriveFields a = fields_of(noted), b = fields_of(now);
  return a.type == b.type && a.source == b.source && a.id == b.id;
}

// Example: "/media/x/./jobs/" normalizes to "/media/x/jobs/" and loses its trailing "/"; "/" stays
// as it is.
std::string saved_root_key(const fs::path& root) {
  std::string key = root.lexically_normal().string();
  while (key.size() > 1 && key.ends_with('/')) key.pop_back();
  return key;
}

SavedJobRoots::SavedJobRoots(std::filesystem::path data_dir) : file_(std::move(data_dir) / kSavedRootsFile) {}

// Holds for the caller's lock. A missing, oversized, unreadable or non-array file gives an empty
// Stored. Duplicate roots are not merged here. A later drives object overwrites an earlier one's
// entries for the same root.
SavedJobRoots::Stored SavedJobRoots::read_locked() const {
  Stored stored;
  auto text = util::read_file(file_, kMaxFileBytes);
  if (!text) return stored;
  auto value = util::read_json(*text);
  if (!value || !value->is_array()) return stored;
  for (const auto& item : *value) {
    if (item.is_object()) {
      const auto drives = item.find(kDrivesKey);
      if (drives == item.end() || !drives->is_object()) continue;
      for (const auto& [root, drive] : drives->items())
        if (drive.is_string()) stored.drives[root] = drive.get<std::string>();
      continue;
    }
    if (!item.is_string()) continue;
    const auto& root = item.get_ref<const std::string&>();
    // A damaged or edited file counts only with what remember_job writes:
    // a relative entry would name a folder below the working folder.
    if (!std::filesystem::path(root).is_absolute() || !util::is_valid_utf8(root) || util::has_nul(root)) continue;
    if (stored.roots.size() < kMaxSavedRoots) stored.roots.push_back(root);
  }
  // Only drives of roots that were kept survive, so a drive never outlives its root's entry.
  std::erase_if(stored.drives, [&](const auto& d) {
    return std::find(stored.roots.begin(), stored.roots.end(), d.first) == stored.roots.end();
  });
  return stored;
}

// known_ is what restore_file writes back. An empty read leaves the last non-empty state in place.
void SavedJobRoots::keep_locked(const Stored& stored) {
  if (!stored.roots.empty()) known_ = stored;
}

// Roots still waiting to be written go in front of the file's, and their drives replace the file's
// notes.
SavedJobRoots::Stored SavedJobRoots::current_locked() const {
  Stored stored = read_locked();
  stored.roots = merged(pending_, stored.roots);
  for (const auto& [root, drive] : pending_drives_) stored.drives[root] = drive;
  std::erase_if(stored.drives, [&](const auto& d) {
    return std::find(stored.roots.begin(), stored.roots.end(), d.first) == stored.roots.end();
  });
  return stored;
}

// The drives object is appended only when there is one to write. known_ follows only a successful
// write, so it matches what is on disk.
bool SavedJobRoots::write_locked(const Stored& stored) {
  util::OrderedJson doc = util::OrderedJson::array();
  for (const std::string& root : stored.roots) doc.push_back(root);
  if (!stored.drives.empty()) {
    util::OrderedJson drives = util::OrderedJson::object();
    for (const auto& [root, drive] : stored.drives) drives[root] = drive;
    doc.push_back(util::OrderedJson{{std::string(kDrivesKey), std::move(drives)}});
  }
  util::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = util::write_file_atomic(file_, doc.dump(), options); !written) {
    kLog("could not write {}: {}", std::string(kSavedRootsFile), written.error().message);
    return false;
  }
  known_ = stored;
  return true;
}

// Pending entries are cleared only after a write succeeds; a failure keeps them for the next call.
void SavedJobRoots::retry_locked() {
  if (pending_.empty()) return;
  if (write_locked(current_locked())) {
    kLog("{} now holds the folders it could not take before", std::string(kSavedRootsFile));
    pending_.clear();
    pending_drives_.clear();
  }
}

void SavedJobRoots::retry_pending() {
  std::lock_guard lock(mutex_);
  retry_locked();
}

SavedJobRoots::Listing SavedJobRoots::listing() {
  std::lock_guard lock(mutex_);
  retry_locked();
  Stored stored = current_locked();
  // With nothing pending, the merged state equals the file, so known_ takes only what is on disk.
  if (pending_.empty()) keep_locked(stored);
  // Drives are re-keyed by saved_root_key, so callers can match them against their own root keys.
  // The generation lets forget_empty spare roots noted after this listing.
  Listing out{stored.roots, generation_, {}};
  for (const auto& [root, drive] : stored.drives) out.drives[saved_root_key(root)] = drive;
  return out;
}

// Only the job folder's parent is noted, and never when it is jobs_dir, relative, not valid UTF-8
// or holding a NUL. Each call bumps the generation so that forget_empty with an older listing
// keeps this root.
void SavedJobRoots::remember_job(const std::filesystem::path& job_folder, const std::filesystem::path& jobs_dir) {
  const std::filesystem::path root = job_folder.parent_path();
  const std::string text = root.string();
  if (!root.is_absolute() || root == jobs_dir || !util::is_valid_utf8(text) || util::has_nul(text)) return;
  // Looked at before the lock: the folder's drive has just answered the job.
  const auto drive = drive_of_folder(root);
  std::lock_guard lock(mutex_);
  noted_at_[text] = ++generation_;
  Stored file = read_locked();
  // An unreadable drive counts as already noted, so it alone never causes a rewrite.
  const bool drive_noted = !drive || (file.drives.contains(text) && file.drives[text] == *drive);
  // When the root already leads the file, nothing is pending and the drive is as noted, the file
  // is left untouched.
  if (pending_.empty() && !file.roots.empty() && file.roots.front() == text && drive_noted) return;
  Stored next = current_locked();
  next.roots = merged({text}, next.roots);
  if (drive) next.drives[text] = *drive;
  if (write_locked(next)) {
    pending_.clear();
    pending_drives_.clear();
    return;
  }
  // A failed write still keeps the new drive, to be written with the pending roots later.
  if (drive) pending_drives_[text] = *drive;
  // Only the order is lost when the folder is in the file already.
  if (std::find(file.roots.begin(), file.roots.end(), text) != file.roots.end()) return;
  pending_ = merged({text}, pending_);
  kLog("the folder of a finished job is not in {} yet; it is listed all the same and written with the next "
       "listing or separation: {}",
       std::string(kSavedRootsFile), text);
}

namespace {

// The drive each of `roots` lies on now, each looked at on a thread of its
// own (a drive that does not answer tells nothing).
std::map<std::string, std::string> drives_now(const std::vector<std::string>& roots) {
  // Roots are looked at one after another, each bounded by kDriveQuiet. A root with no drive text
  // in time is absent from the map, which is keyed by saved_root_key.
  std::map<std::string, std::string> now;
  for (const std::string& root : roots) {
    auto drive = util::answer_within<std::optional<std::string>>(
        "drive of " + root, kDriveQuiet, [root](util::Progress&) { return drive_of_folder(root); });
    if (drive && *drive) now[saved_root_key(root)] = **drive;
  }
  return now;
}

}  // namespace

void SavedJobRoots::forget_empty(const std::vector<std::filesystem::path>& empty, std::uint64_t generation) {
  std::vector<std::string> roots;
  for (const fs::path& root : empty) roots.push_back(root.string());
  forget_empty(empty, generation, drives_now(roots));
}

// A root goes only when no job noted it after `generation`, it is in `empty` by exact path, it has
// a noted drive (the pending one first), and the drive found now is same_drive with it. A root
// without a noted drive, or whose drive gave no answer, stays.
void SavedJobRoots::forget_empty(const std::vector<std::filesystem::path>& empty, std::uint64_t generation,
                                 const std::map<std::string, std::string>& now) {
  std::lock_guard lock(mutex_);
  Stored stored = read_locked();
  const auto goes = [&](const std::string& root) {
    const auto noted = noted_at_.find(root);
    if (noted != noted_at_.end() && noted->second > generation) return false;
    if (std::find(empty.begin(), empty.end(), std::filesystem::path(root)) == empty.end()) return false;
    // The very drive it was noted on, and no other: a stick pulled out
    // leaves an empty folder on the drive that held its mount.
    const auto* noted_drive = pending_drives_.contains(root) ? &pending_drives_.at(root)
                              : stored.drives.contains(root) ? &stored.drives.at(root)
                                                             : nullptr;
    const auto found = now.find(saved_root_key(root));
    return noted_drive && found != now.end() && same_drive(*noted_drive, found->second);
  };
  std::erase_if(pending_, goes);
  const std::size_t before = stored.roots.size();
  std::erase_if(stored.roots, goes);
  // Pending roots may have been dropped above, yet the file is rewritten only when one of its own
  // roots went.
  if (stored.roots.size() == before) return;
  std::erase_if(stored.drives, [&](const auto& d) {
    return std::find(stored.roots.begin(), stored.roots.end(), d.first) == stored.roots.end();
  });
  Stored next = stored;
  next.roots = merged(pending_, stored.roots);
  for (const auto& [root, drive] : pending_drives_) next.drives[root] = drive;
  // A failure leaves them for the next listing to drop.
  if (write_locked(next)) {
    pending_.clear();
    pending_drives_.clear();
  }
}

// A drive is added only for a root already saved and not yet noted; an existing note is never
// replaced by what is found now.
void SavedJobRoots::learn_drives(const std::vector<std::filesystem::path>& holding_jobs,
                                 const std::map<std::string, std::string>& now) {
  std::map<std::string, std::string> found;
  for (const fs::path& root : holding_jobs)
    if (const auto drive = now.find(saved_root_key(root)); drive != now.end()) found[root.string()] = drive->second;
  if (found.empty()) return;
  std::lock_guard lock(mutex_);
  Stored next = current_locked();
  bool changed = false;
  for (const auto& [root, drive] : found) {
    if (next.drives.contains(root) || std::find(next.roots.begin(), next.roots.end(), root) == next.roots.end())
      continue;
    next.drives[root] = drive;
    changed = true;
  }
  if (changed && write_locked(next)) {
    pending_.clear();
    pending_drives_.clear();
  }
}

std::optional<util::Error> SavedJobRoots::drive_not_connected(const std::filesystem::path& folder) {
  std::vector<std::pair<std::string, std::string>> noted;
  {
    std::lock_guard lock(mutex_);
    const Stored stored = current_locked();
    for (const std::string& root : stored.roots)
      if (const auto drive = stored.drives.find(root); drive != stored.drives.end() && util::lies_in(folder, root))
        noted.emplace_back(root, drive->second);
  }
  for (const auto& [root, drive] : noted) {
    const auto now = drives_now({root});
    const auto found = now.find(saved_root_key(root));
    // A drive that gave no answer is not reported; the first saved root holding the folder whose
    // drive is missing gives the error.
    if (found == now.end() || drive_is_there(drive, found->second)) continue;
    kLog("the drive of {} is not connected: noted {}, found {}", root, drive, found->second);
    return util::Error{util::ErrorCode::not_found, util::drive_not_connected_sentence(drive_name(drive), root), ENODEV,
                       "the drive noted for the folder is not mounted there"};
  }
  return std::nullopt;
}

bool SavedJobRoots::restore_file() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // Only a file that is wholly absent is rebuilt. A dangling link, any other file there, or a
  // status that cannot be read leaves it alone.
  if (fs::symlink_status(file_, ec).type() != fs::file_type::not_found) return false;
  Stored next = known_;
  next.roots = merged(pending_, next.roots);
  for (const auto& [root, drive] : pending_drives_) next.drives[root] = drive;
  // Without any roots, known_ or pending, nothing is written and the call returns false.
  if (next.roots.empty()) return false;
  if (!write_locked(next)) return false;
  pending_.clear();
  pending_drives_.clear();
  return true;
}

}  // namespace lib
