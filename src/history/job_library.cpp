// SPDX-License-Identifier: MIT
#include "history/job_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/job_lock.h"
#include "mix/output_file.h"
#include "mix/track_check.h"
#include "util/atomic_file.h"
#include "util/child_process.h"
#include "history/saved_roots.h"
#include "util/disk_error.h"
#include "util/drive_answer.h"
#include "util/folder_fd.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/text.h"

namespace lib {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"jobs"};
constexpr std::string_view kManifestName = "manifest.json";

util::Error not_a_job() { return util::Error{util::ErrorCode::invalid_input, std::string(kNotAJob)}; }
util::Error no_session() { return util::Error{util::ErrorCode::invalid_input, std::string(kNoSession)}; }

util::OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? util::OrderedJson(*text) : util::OrderedJson();
}

util::OrderedJson json_or_null(const std::optional<util::Json>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson();
}

// The last component of a path text, "." components and trailing slashes
// ignored; none for "/", "" and a path ending in "..".
std::optional<std::string_view> final_name(std::string_view path) {
  std::optional<std::string_view> last;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

// The name without its extension; a name whose only "." is its first
// character has no extension.
std::string_view without_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

struct Candidate {
  std::uint64_t created_at = 0;
  std::string dir;
  fs::path canonical;
  std::string folder_name;
  // Its name in its root, as the root's listing gave it.
  std::string name;
};

// Whether `c` comes after `entry` in the history's order: newest first,
// equal times by `dir` in byte order.
bool comes_after(const Candidate& c, const HistoryPage::Entry& entry) {
  return c.created_at != entry.created_at ? c.created_at < entry.created_at : c.dir > entry.dir;
}

// --- walking a folder through descriptors ---------------------------------

void add_saturating(std::uint64_t& total, std::uint64_t bytes) {
  total = bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + bytes;
}

// Depth first, holding one descriptor per level; what cannot be read adds
// nothing. `failed` receives the errno of a look the drive failed (a worn
// stick's EIO): the total then says nothing of the folder.
void measure(int dirfd, std::uint64_t& total, int& failed) {
  const auto note = [&failed](int errnum) {
    if (failed == 0 && util::is_drive_failure(errnum)) failed = errnum;
  };
  int error = 0;
  auto names = util::entry_names(dirfd, error);
  if (!names) return note(error);
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      note(errno);
      continue;
    }
    if (S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) {
      if (auto sub = util::open_folder_at(dirfd, name.c_str())) measure(sub.get(), total, failed);
      else note(errno);
      continue;
    }
    add_saturating(total, static_cast<std::uint64_t>(info.st_size));
  }
}

// The checked job folder opened, with its parent, and confirmed to be the
// folder the check judged; none when it was replaced meanwhile.
struct OpenedFolder {
  util::UniqueFd parent;
  util::UniqueFd folder;
  std::string name;
};

// A look at it that its drive failed is told as such.
util::Result<OpenedFolder> open_checked(const CheckedJobFolder& checked) {
  const fs::path holder = checked.canonical.parent_path();
  const auto failed = [&](int errnum) -> util::Error {
    if (auto e = util::drive_failure_error(errnum, holder)) return *e;
    return not_a_job();
  };
  OpenedFolder opened;
  opened.name = checked.canonical.filename().string();
  opened.parent.reset(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.parent) return failed(errno);
  opened.folder = util::open_folder_at(opened.parent.get(), opened.name.c_str());
  if (!opened.folder) return failed(errno);
  struct stat info {};
  if (::fstat(opened.folder.get(), &info) != 0) return failed(errno);
  if (info.st_dev != checked.device || info.st_ino != checked.inode) return not_a_job();
  return opened;
}

// The account's name for the History: the full name (the first field of
// its comment), else the login name.
std::optional<std::string> account_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  std::string full = found->pw_gecos ? std::string(found->pw_gecos) : std::string();
  full = full.substr(0, full.find(','));
  if (!full.empty() && util::is_valid_utf8(full)) return full;
  std::string login = found->pw_name ? std::string(found->pw_name) : std::string();
  if (!login.empty() && util::is_valid_utf8(login)) return login;
  return std::nullopt;
}

std::string owner_name(uid_t uid) { return account_name(uid).value_or(fmt::format("el usuario {}", uid)); }

// The message of a refusal found before the removal.
util::Error refused(std::string_view text, const fs::path& folder) {
  return util::Error{util::ErrorCode::io, fmt::format(fmt::runtime(text), path_text(folder))};
}

}  // namespace

std::optional<std::string> job_owner(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || info.st_uid == ::geteuid()) return std::nullopt;
  return owner_name(info.st_uid);
}

std::string session_folder_key(std::string_view path) {
  const std::string_view text = trimmed(path).value_or(path);
  std::string key;
  key.reserve(text.size());
  for (char c : text) {
    const bool separator = c == '/' || c == '\\';
    if (separator && !key.empty() && key.back() == '/') continue;
    key.push_back(separator ? '/' : c);
  }
  if (key.ends_with('/')) key.pop_back();
  return util::ascii_lower(key);
}

namespace {

// How long a call on a root's drive may go unanswered before the History
// goes on without that root: it is listed at once with what answers, and
// names that folder.
constexpr auto kRootQuiet = kRootLookQuiet;
// Roots read at the same time, each by a reader of its own.
constexpr std::size_t kRootsAtOnce = 16;
// The same for the sweep at start-up, which nobody waits for but a test
// runner's exit.
constexpr auto kTidyQuiet = std::chrono::seconds(10);
// What every private name of the app's in a job folder begins with: a run's
// marker, an export's record or part, an entry on its way out.
constexpr std::string_view kPrivatePrefix = ".trako-";
constexpr std::string_view kMarkerPrefix = ".trako-job-";

std::string root_key(const fs::path& root) { return root_drive_key(root); }

bool has_name_starting(const std::vector<std::string>& names, std::string_view prefix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

// An entry of a folder as its listing gives it: its name and, where the
// file system tells it, its kind (DT_UNKNOWN otherwise).
struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of the open folder `dir` ("." and ".." left out), read from
// its start through the descriptor itself (no second look at the folder);
// none with `error` set when the listing failed.
std::optional<std::vector<Listed>> listing_of(int dir, int& error) {
  error = 0;
  if (::lseek(dir, 0, SEEK_SET) < 0) {
    error = errno;
    return std::nullopt;
  }
  std::vector<Listed> out;
  alignas(8) char buf[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return std::nullopt;
    }
    if (n == 0) return out;
    for (long at = 0; at < n;) {
      struct Raw {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* d = reinterpret_cast<const Raw*>(buf + at);
      const std::string name(d->name);
      if (name != "." && name != "..") out.push_back(Listed{name, d->type});
      at += d->reclen;
    }
  }
}

std::vector<std::string> names_in(const std::vector<Listed>& listed) {
  std::vector<std::string> out;
  out.reserve(listed.size());
  for (const Listed& l : listed) out.push_back(l.name);
  return out;
}

// One root read: its job folders (those that hold a finished job), after
// the folders of interrupted runs in it are removed.
struct RootScan {
  // Its drive is not the one it was saved on (a drive taken away, its
  // mount point left): not read.
  bool missing = false;
  // Not there to read (ENOENT): nothing to list, and nothing proven.
  bool absent = false;
  bool listed = false;
  // Every look in it answered and its listing was read to its end.
  bool read_whole = false;
  bool holds_jobs = false;
  // A look in it that its drive failed: what it says of the jobs there is
  // not known.
  int error = 0;
  // Some look in it failed (any way but an absence).
  bool unreadable = false;
  // The entries whose look failed.
  std::set<std::string> unsure;
  fs::path canonical;
  std::vector<Candidate> found;
  std::optional<std::string> drive;
  // The root held open for the reads of its entries.
  std::shared_ptr<util::UniqueFd> fd;
};

// A look in the root that failed otherwise than by what it looked at not
// being there: a drive that errs makes the root one that does not answer
// (its jobs kept as last seen); any other refusal (no right to look) leaves
// that entry out, as ever. Either way the root is not known to be empty.
void note_error(RootScan& scan, const std::string& name, int errnum) {
  scan.unreadable = true;
  if (!util::is_drive_failure(errnum)) return;
  if (scan.error == 0) scan.error = errnum;
  if (!name.empty()) scan.unsure.insert(name);
}

// Whether the folder `name` of the open root, which holds no finished job,
// is one of the app's (a run's marker in it): then the root holds a job of
// the app's still, and is no empty one. A look that fails counts as one.
bool holds_app_run(int root, const std::string& name) {
  util::UniqueFd folder = util::open_folder_at(root, name.c_str());
  if (!folder) return !util::is_absence(errno) && errno != ELOOP;
  int error = 0;
  const auto names = util::entry_names(folder.get(), error);
  return !names || has_name_starting(*names, kMarkerPrefix);
}

// What the reader of a saved folder knows of its drive: that it looks at
// it, and the drive it was noted on, if any. Its own copy: a reader that
// outlives its listing (a drive that hangs) keeps nothing of the listing's.
struct DriveToLook {
  bool look = false;
  std::optional<std::string> noted;
};

RootScan scan_root(const fs::path& root, const DriveToLook& drive, util::Progress& progress) {
  RootScan scan;
  if (drive.look) {
    scan.drive = drive_of_folder(root);
    progress.step();
    if (scan.drive && drive.noted && !drive_is_there(*drive.noted, *scan.drive)) {
      scan.missing = true;
      return scan;
    }
  }
  std::error_code ec;
  scan.canonical = fs::canonical(root, ec);
  progress.step();
  if (ec) {
    if (util::is_absence(ec.value())) scan.absent = true;
    else note_error(scan, {}, ec.value());
    return scan;
  }
  auto root_fd = std::make_shared<util::UniqueFd>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*root_fd) {
    if (util::is_absence(errno)) scan.absent = true;
    else note_error(scan, {}, errno);
    return scan;
  }
  progress.step();
  int error = 0;
  auto entries = listing_of(root_fd->get(), error);
  if (entries && has_name_starting(names_in(*entries), util::kRemovingPrefix)) {
    // A delete cut short is finished (or undone) before anything is listed.
    (void)util::resolve_private_names(root_fd->get(), root);
    entries = listing_of(root_fd->get(), error);
  }
  progress.step();
  if (!entries) {
    note_error(scan, {}, error != 0 ? error : EIO);
    return scan;
  }
  scan.listed = true;
  scan.fd = root_fd;
  std::size_t removed = 0;
  std::vector<std::string> others;

  // A library of weeks of jobs costs one look at each folder's manifest
  // here; only the entries given are read.
  for (const Listed& entry : *entries) {
    const std::string& name = entry.name;
    progress.step();
    // A folder on its way out (a delete running, or one a look left aside) is no job.
    if (util::is_removal_name(name)) continue;
    bool link = entry.type == DT_LNK;
    if (entry.type == DT_UNKNOWN) {
      struct stat own {};
      if (::fstatat(root_fd->get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!util::is_absence(errno)) note_error(scan, name, errno);
        continue;
      }
      link = S_ISLNK(own.st_mode);
      if (!link && !S_ISDIR(own.st_mode)) continue;
    } else if (entry.type != DT_DIR && !link) {
      continue;
    }
    if (link) {
      struct stat target {};
      if (::fstatat(root_fd->get(), name.c_str(), &target, 0) != 0) {
        if (!util::is_absence(errno) && errno != ELOOP) note_error(scan, name, errno);
        continue;
      }
      if (!S_ISDIR(target.st_mode)) continue;
    }
    int failed = 0;
    const auto created_at = manifest_time(root_fd->get(), name, &failed);
    if (failed != 0) {
      note_error(scan, name, failed);
      continue;
    }
    if (!created_at) {
      // No finished job in it: the folder of an interrupted run goes.
      if (!link && engine::remove_stale_job_folder(root_fd->get(), name)) ++removed;
      else if (!link) others.push_back(name);
      continue;
    }
    scan.holds_jobs = true;
    // A folder that is no link resolves to its name under the resolved root.
    fs::path canonical = link ? fs::canonical(root / name, ec) : scan.canonical / name;
    if (link && ec) {
      if (!util::is_absence(ec.value()) && ec.value() != ELOOP) note_error(scan, name, ec.value());
      continue;
    }
    scan.found.push_back(Candidate{*created_at, path_text(root / name), std::move(canonical), path_text(name), name});
  }
  if (removed > 0) kLog("removed {} folder(s) of interrupted jobs in {}", removed, root.string());
  // A root that seems to hold no finished job holds none of the app's only
  // when no folder of a run is left in it either.
  if (!scan.holds_jobs && !scan.unreadable)
    for (const std::string& name : others)
      if (holds_app_run(root_fd->get(), name)) {
        scan.holds_jobs = true;
        break;
      }
  scan.read_whole = !scan.unreadable;
  return scan;
}

// One History entry read.
struct EntryRead {
  // None when the folder holds no job to list (no manifest, or one that is
  // no JSON object).
  std::optional<util::OrderedJson> entry;
  // A look failed otherwise than by a file not being there: the entry, if
  // any, holds what answered.
  int error = 0;
};

// The History's entry of one job folder, read through its open root.
EntryRead read_entry(const Candidate& c, int root) {
  EntryRead read;
  // A look the drive failed; any other refusal leaves the folder out, as
  // one that cannot be read.
  const auto failed = [&read](int errnum) {
    if (util::is_drive_failure(errnum)) read.error = errnum;
    return read;
  };
  // The folder as listed: a linked job folder is followed.
  util::UniqueFd folder(::openat(root, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return failed(errno);
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return failed(errno);
  int error = 0;
  const auto listed = listing_of(folder.get(), error);
  if (!listed) return failed(error);
  const auto names = std::optional(names_in(*listed));
  // A job killed after its result was complete loses what its run had no
  // time to tidy (its scratch folder) when it is listed, wherever it lies.
  if (has_name_starting(*names, kMarkerPrefix))
    if (util::UniqueFd parent{::open(c.canonical.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)})
      (void)engine::remove_stale_job_folder(parent.get(), c.canonical.filename().string());
  if (std::find(names->begin(), names->end(), kManifestName) == names->end()) return read;
  // A manifest that is no JSON object leaves the folder out, as it would
  // have been without its time.
  auto manifest = read_manifest_at(folder.get(), error);
  if (error != 0) return failed(error);
  if (!manifest) return read;
  // Listing otherwise only reads; a crashed export's files would stay
  // (and count in the folder's size) until the job itself is deleted.
  if (has_name_starting(*names, kPrivatePrefix)) mix::remove_stale_exports(c.canonical);
  const auto input = manifest_string(*manifest, "input");
  std::string song_name;
  if (auto name = input ? final_name(*input) : std::nullopt) song_name = std::string(without_extension(*name));
  else song_name = c.folder_name;
  const auto stems = manifest->find("stems");
  const std::size_t stem_count = stems != manifest->end() && stems->is_object() ? stems->size() : 0;
  int stems_error = 0;
  const bool available = load_session_at(c.canonical, folder.get(), c.dir, *manifest, stems_error).ok();
  int requester_error = 0;
  const auto requester = std::find(names->begin(), names->end(), "requested-by.json") != names->end()
                             ? read_requester_at(folder.get(), requester_error)
                             : std::nullopt;

  util::OrderedJson e = util::OrderedJson::object();
  e["dir"] = c.dir;
  e["input"] = input.value_or("");
  e["songName"] = std::move(song_name);
  e["profile"] = text_or_null(job_params(*manifest));
  e["format"] = text_or_null(manifest_string(*manifest, "format"));
  e["createdAt"] = c.created_at;
  e["analysis"] = json_or_null(manifest_analysis(*manifest));
  e["stemCount"] = stem_count;
  e["available"] = available;
  e["requestedBy"] = text_or_null(requester);
  // A job of another user's in a shared folder shows as theirs.
  e["owner"] = text_or_null(info.st_uid == ::geteuid() ? std::nullopt : std::optional(owner_name(info.st_uid)));
  read.entry = std::move(e);
  read.error = stems_error != 0 ? stems_error : requester_error;
  return read;
}

// What the History last found in each root: a root whose drive errs or
// does not answer keeps its jobs as they were last seen, rather than losing
// them from the list (an error is never an absence).
struct Seen {
  std::vector<Candidate> found;
  // Each entry read, by its folder's canonical path.
  std::map<std::string, util::OrderedJson> entries;
};

util::Guarded<std::map<std::string, Seen>>& last_seen() {
  // Never destroyed: a reader still blocked on a drive may end after statics are torn down.
  static auto* seen = new util::Guarded<std::map<std::string, Seen>>;
  return *seen;
}

// The root's jobs the last listing found, those of `names` only when given.
std::vector<Candidate> seen_candidates(const std::string& key, const std::set<std::string>* names,
                                       const std::set<std::string>& found_now) {
  return last_seen().with([&](std::map<std::string, Seen>& all) {
    std::vector<Candidate> out;
    const auto it = all.find(key);
    if (it == all.end()) return out;
    for (const Candidate& c : it->second.found)
      if ((!names || names->contains(c.name)) && !found_now.contains(c.name)) out.push_back(c);
    return out;
  });
}

std::optional<util::OrderedJson> seen_entry(const std::string& key, const Candidate& c) {
  return last_seen().with([&](std::map<std::string, Seen>& all) -> std::optional<util::OrderedJson> {
    const auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    const auto entry = it->second.entries.find(c.canonical.native());
    if (entry == it->second.entries.end()) return std::nullopt;
    return entry->second;
  });
}

// A root read whole: what it holds now is what is seen of it.
void keep_seen(const std::string& key, const std::vector<Candidate>& found) {
  last_seen().with([&](std::map<std::string, Seen>& all) {
    Seen& seen = all[key];
    std::set<std::string> now;
    for (const Candidate& c : found) now.insert(c.canonical.native());
    std::erase_if(seen.entries, [&](const auto& e) { return !now.contains(e.first); });
    seen.found = found;
  });
}

void keep_seen_entry(const std::string& key, const Candidate& c, const util::OrderedJson& entry) {
  last_seen().with([&](std::map<std::string, Seen>& all) {
    Seen& seen = all[key];
    seen.entries[c.canonical.native()] = entry;
    if (std::none_of(seen.found.begin(), seen.found.end(), [&](const Candidate& k) { return k.canonical == c.canonical; }))
      seen.found.push_back(c);
  });
}

// A root as the listing reads it: its reader, its scan, and whether it
// still answers.
struct RootRead {
  std::shared_ptr<util::DriveReader> reader;
  util::Asked<RootScan> asked;
  std::optional<RootScan> scan;
  bool silent = false;
  bool named = false;
};

}  // namespace

void forget_seen_job(const fs::path& canonical) {
  last_seen().with([&](std::map<std::string, Seen>& all) {
    for (auto& [key, seen] : all) {
      seen.entries.erase(canonical.native());
      std::erase_if(seen.found, [&](const Candidate& c) { return c.canonical == canonical; });
    }
  });
}

util::OrderedJson list_jobs_blocking(const std::vector<fs::path>& roots, RootsFound* roots_found,
                                     const HistoryPage& page, const RootDrives* drives) {
  // Every root is read at once, each by a watched reader of its own: a
  // drive that does not answer holds up none of the others, and the
  // listing goes on without it once one of its calls has had no answer
  // for kRootQuiet; one that answers slowly is read to its end.
  std::vector<RootRead> reads(roots.size());
  const auto start_scan = [&](std::size_t i) {
    if (i >= roots.size()) return;
    reads[i].reader = util::DriveReader::open(root_key(roots[i]), kRootQuiet);
    DriveToLook drive;
    if (drives) {
      const std::string key = saved_root_key(roots[i]);
      drive.look = drives->look.contains(key);
      if (const auto noted = drives->noted.find(key); noted != drives->noted.end()) drive.noted = noted->second;
    }
    if (reads[i].reader)
      reads[i].asked = reads[i].reader->post<RootScan>(
          [root = roots[i], drive](util::Progress& p) { return scan_root(root, drive, p); });
  };
  for (std::size_t i = 0; i < kRootsAtOnce; ++i) start_scan(i);

  RootsFound local;
  RootsFound& out = roots_found ? *roots_found : local;
  const auto not_answering = [&](std::size_t i) {
    if (reads[i].named) return;
    reads[i].named = true;
    out.not_answering.push_back(roots[i]);
  };
  std::vector<Candidate> found;
  // Of each candidate, the root whose drive it is read from.
  std::vector<std::size_t> root_of;
  std::unordered_set<std::string> seen;
  std::set<fs::path> listed_roots;
  const auto add = [&](std::vector<Candidate> candidates, std::size_t i) {
    for (Candidate& c : candidates) {
      if (!seen.insert(c.canonical.native()).second) continue;
      found.push_back(std::move(c));
      root_of.push_back(i);
    }
  };
  for (std::size_t i = 0; i < roots.size(); ++i) {
    RootRead& r = reads[i];
    const std::string key = root_key(roots[i]);
    r.scan = r.asked.wait(kRootQuiet);
    start_scan(i + kRootsAtOnce);
    if (!r.scan) {
      kLog("the folder {} does not answer; listed with its jobs as last seen", roots[i].string());
      r.silent = true;
      if (r.reader) r.reader->close();
      r.reader.reset();
      not_answering(i);
      add(seen_candidates(key, nullptr, {}), i);
      continue;
    }
    if (drives && r.scan->drive) out.drives[saved_root_key(roots[i])] = *r.scan->drive;
    if (r.scan->missing) {
      kLog("the drive of the folder {} is not connected; its jobs are not looked for", roots[i].string());
      out.missing.push_back(roots[i]);
      r.reader.reset();
      continue;
    }
    // Two roots that resolve to the same folder reach the same job folders,
    // which the first one has listed already.
    const bool first = !r.scan->canonical.empty() && listed_roots.insert(r.scan->canonical).second;
    if (r.scan->error != 0) {
      kLog("a look in the folder {} failed ({}); listed with its jobs as last seen", roots[i].string(),
           util::system_error_text(r.scan->error));
      not_answering(i);
      std::set<std::string> now;
      for (const Candidate& c : r.scan->found) now.insert(c.name);
      if (r.scan->canonical.empty() || first)
        add(seen_candidates(key, r.scan->listed ? &r.scan->unsure : nullptr, now), i);
    } else if (r.scan->listed && first) {
      keep_seen(key, r.scan->found);
    }
    if (!first || !r.scan->listed) {
      r.reader.reset();
      continue;
    }
    if (r.scan->found.empty()) r.reader.reset();
    add(std::move(r.scan->found), i);
    if (r.scan->holds_jobs) out.holding_jobs.push_back(roots[i]);
    // Read to its end: a root that could not be is not known to be empty.
    else if (r.scan->read_whole) out.empty.push_back(roots[i]);
  }

  std::vector<std::size_t> order(found.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (found[a].created_at != found[b].created_at) return found[a].created_at > found[b].created_at;
    return found[a].dir < found[b].dir;
  });
  std::erase_if(order, [&](std::size_t k) {
    const Candidate& c = found[k];
    if (page.after && !comes_after(c, *page.after)) return true;
    return !page.hidden.empty() && page.hidden.contains(session_folder_key(c.dir));
  });

  // The manifest, the session check and the requester only for the entries
  // given, each read by its root's reader in the History's order, as many
  // asked for ahead as are still wanted.
  util::OrderedJson entries = util::OrderedJson::array();
  std::vector<util::Asked<EntryRead>> asked(order.size());
  std::size_t posted = 0;
  const auto post_up_to = [&](std::size_t end) {
    for (; posted < std::min(end, order.size()); ++posted) {
      const std::size_t k = order[posted];
      RootRead& r = reads[root_of[k]];
      if (r.silent || !r.reader || !r.scan || !r.scan->fd) continue;
      asked[posted] = r.reader->post<EntryRead>(
          [c = found[k], fd = r.scan->fd](util::Progress&) { return read_entry(c, fd->get()); });
    }
  };
  post_up_to(page.limit);
  for (std::size_t n = 0; n < order.size() && entries.size() < page.limit; ++n) {
    const std::size_t k = order[n];
    const std::size_t i = root_of[k];
    const Candidate& c = found[k];
    const std::string key = root_key(roots[i]);
    std::optional<util::OrderedJson> entry;
    if (asked[n].started() && !reads[i].silent) {
      auto read = asked[n].wait(kRootQuiet);
      if (!read) {
        kLog("the folder {} stopped answering; listed with its jobs as last seen", roots[i].string());
        reads[i].silent = true;
        if (reads[i].reader) reads[i].reader->close();
        reads[i].reader.reset();
        not_answering(i);
        entry = seen_entry(key, c);
      } else if (read->error != 0) {
        not_answering(i);
        entry = seen_entry(key, c);
        if (!entry) entry = std::move(read->entry);
      } else {
        entry = std::move(read->entry);
        if (entry) keep_seen_entry(key, c, *entry);
      }
    } else {
      entry = seen_entry(key, c);
    }
    if (entry) entries.push_back(std::move(*entry));
    const std::size_t wanted = page.limit - std::min(page.limit, entries.size());
    post_up_to(wanted >= order.size() ? order.size() : n + 1 + wanted);
  }
  for (RootRead& r : reads)
    if (r.reader) r.reader->close();
  return entries;
}

void tidy_job_roots(const std::vector<fs::path>& roots) {
  // Each root on a thread of its own, as the History reads them: a drive
  // that does not answer is left to the next look.
  for (const fs::path& root : roots) {
    const auto tidied = util::answer_within<bool>(root_key(root), kTidyQuiet, [root](util::Progress& progress) {
      engine::remove_stale_job_folders(root);
      progress.step();
      util::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      int error = 0;
      const auto names = dir ? util::entry_names(dir.get(), error) : std::nullopt;
      if (!names) return true;
      for (const std::string& name : *names) {
        progress.step();
        struct stat info {};
        if (util::is_removal_name(name) || ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(info.st_mode))
          continue;
        for (const util::PutBack& p : mix::remove_stale_exports(root / name))
          kLog("{} was on its way out and is now {}", p.was.string(), p.now.string());
      }
      return true;
    });
    if (!tidied) kLog("the folder {} does not answer; what runs left in it is tidied at the next look", root.string());
  }
}

util::Result<std::uint64_t> job_disk_usage_blocking(std::string_view folder_text, const std::vector<fs::path>& roots) {
  auto checked = check_job_folder(folder_text, roots);
  if (!checked) return checked.error();
  auto opened = open_checked(*checked);
  if (!opened) return opened.error();
  std::uint64_t total = 0;
  int failed = 0;
  measure(opened->folder.get(), total, failed);
  if (auto e = util::drive_failure_error(failed, checked->canonical.parent_path())) return *e;
  return total;
}

util::Result<void> delete_job_folder(std::string_view folder_text, const std::vector<fs::path>& roots) {
  auto checked = check_job_folder(folder_text, roots);
  if (!checked) return checked.error();
  auto opened = open_checked(*checked);
  if (!opened) return opened.error();
  const fs::path shown = checked->canonical;
  // A job another user saved stays theirs.
  struct stat info {};
  if (::fstat(opened->folder.get(), &info) != 0)
    return util::Error{util::ErrorCode::io, std::string(kDeleteFailedPrefix) + util::failure_reason(errno, shown),
                       errno, util::system_error_text(errno)};
  if (info.st_uid != ::geteuid())
    return util::Error{util::ErrorCode::io,
                       fmt::format(fmt::runtime(kDeleteOthersJob), path_text(shown), owner_name(info.st_uid))};
  // Only what a settled look found goes, manifest.json last, so that a
  // folder that keeps anything (something another program put there) keeps
  // its manifest and stays in the History, and a delete cut short is
  // finished by the next look at the root.
  const util::RemoveResult r = util::remove_tree_at(opened->parent.get(), opened->name, std::move(opened->folder), shown,
                                                    kManifestName);
  if (r.ok()) {
    forget_seen_job(shown);
    return {};
  }
  if (r.refused) {
    // A look the drive failed is said as such, never as a refusal of rights.
    if (r.error != EXDEV && r.error != EROFS && r.error != EBUSY && r.error != EACCES)
      return util::Error{util::ErrorCode::io,
                         fmt::format(fmt::runtime(kDeleteLookFailed), util::failure_reason(r.error, r.where)), r.error,
                         r.describe()};
    const std::string_view text = r.error == EXDEV    ? kDeleteMounted
                                  : r.error == EROFS   ? kDeleteReadOnly
                                  : r.error == EBUSY   ? kDeleteChanging
                                                       : kDeleteNotAllowed;
    return refused(text, r.where);
  }
  // Something not met by the look before the removal: another program's.
  // Told in a sentence of its own, not in the system's words ("Stale file
  // handle", "Directory not empty"), which say nothing to the user.
  if (r.error == ESTALE || r.error == ENOTEMPTY || r.error == EEXIST) {
    if (!r.kept_as.empty())
      return util::Error{util::ErrorCode::io, fmt::format(fmt::runtime(kDeleteKeptElsewhere), path_text(r.where),
                                                          path_text(r.kept_as))};
    return refused(kDeleteChangedMeanwhile, r.where);
  }
  // Its files all went, the manifest last, and the emptied folder came back
  // under its name: the job is no more, and is not said to stay.
  struct stat back {}, manifest {};
  if (r.kept_as.empty() && r.error != EXDEV &&
      ::fstatat(opened->parent.get(), opened->name.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(back.st_mode) &&
      ::fstatat(opened->parent.get(), (opened->name + "/" + std::string(kManifestName)).c_str(), &manifest,
                AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    forget_seen_job(shown);
    return util::Error{util::ErrorCode::io,
                       fmt::format(fmt::runtime(kDeleteFolderLeft), path_text(shown),
                                   util::failure_reason(r.error, r.where)),
                       r.error, r.describe()};
  }
  const std::string reason =
      r.error == EXDEV ? fmt::format("otro sistema de archivos está montado en {}; no se ha tocado.", path_text(r.where))
                       : util::failure_reason(r.error, r.where);
  return util::Error{util::ErrorCode::io, std::string(kDeleteFailedPrefix) + reason, r.error, r.describe()};
}

util::Result<OpenedJob> open_job_blocking(std::string_view folder_text) {
  // The page names job folders by absolute path; a relative one would be
  // read against whatever the working folder happens to be.
  if (folder_text.empty() || folder_text.front() != '/') return no_session();
  const fs::path folder{std::string(folder_text)};
  for (const fs::path& part : folder)
    if (part == "..") return no_session();

  struct stat info {};
  if (::stat((folder / "manifest.json").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return no_session();
  auto manifest = read_manifest(folder);
  if (!manifest) return no_session();
  // As the listing: a crashed export's files go when the job is opened.
  mix::remove_stale_exports(folder);
  auto session = load_session(folder, *manifest);
  if (!session) return session.error();

  std::optional<std::string> sing_track;
  if (auto s = manifest_string(*manifest, "sing_track")) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (!ec)
      if (auto found = find_job_file(canonical, *s)) sing_track = std::move(found->shown);
  }

  util::OrderedJson stems = util::OrderedJson::object();
  for (const auto& [name, path] : session->stems) stems[name] = path;
  OpenedJob opened;
  opened.reply = util::OrderedJson::object();
  opened.reply["dir"] = path_text(folder);
  opened.reply["input"] = manifest_string(*manifest, "input").value_or("");
  opened.reply["profile"] = text_or_null(job_params(*manifest));
  opened.reply["format"] = text_or_null(manifest_string(*manifest, "format"));
  opened.reply["stems"] = std::move(stems);
  opened.reply["analysis"] = json_or_null(manifest_analysis(*manifest));
  opened.reply["singTrack"] = text_or_null(sing_track);
  opened.files = std::move(session->files);
  return opened;
}

}  // namespace lib
