// SPDX-License-Identifier: MIT
#include "history/job_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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
#include "util/drive_answer.h"
#include "util/folder_fd.h"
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
// nothing.
void measure(int dirfd, std::uint64_t& total) {
  int error = 0;
  auto names = util::entry_names(dirfd, error);
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) {
      if (auto sub = util::open_folder_at(dirfd, name.c_str())) measure(sub.get(), total);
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

std::optional<OpenedFolder> open_checked(const CheckedJobFolder& checked) {
  OpenedFolder opened;
  opened.name = checked.canonical.filename().string();
  opened.parent.reset(::open(checked.canonical.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.parent) return std::nullopt;
  opened.folder = util::open_folder_at(opened.parent.get(), opened.name.c_str());
  if (!opened.folder) return std::nullopt;
  struct stat info {};
  if (::fstat(opened.folder.get(), &info) != 0 || info.st_dev != checked.device || info.st_ino != checked.inode)
    return std::nullopt;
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

// How long a root's drive may say nothing before the History goes on
// without it: it is listed at once with what answers, and names that folder.
constexpr auto kRootQuiet = kRootLookQuiet;
// Roots read at the same time, each on a thread of its own.
constexpr std::size_t kRootsAtOnce = 16;
// The same for the sweep at start-up, which nobody waits for but a test
// runner's exit.
constexpr auto kTidyQuiet = std::chrono::seconds(10);

std::string root_key(const fs::path& root) { return root_drive_key(root); }

// One root read: its job folders (those that hold a finished job), after
// the folders of interrupted runs in it are removed.
struct RootScan {
  bool listed = false;
  bool read_whole = false;
  bool holds_jobs = false;
  fs::path canonical;
  std::vector<Candidate> found;
};

RootScan scan_root(const fs::path& root, util::Progress& progress) {
  RootScan scan;
  std::error_code ec;
  scan.canonical = fs::canonical(root, ec);
  if (ec) return scan;
  util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return scan;
  progress.step();
  // A delete cut short is finished (or undone) before anything is listed.
  (void)util::resolve_private_names(root_fd.get(), root);
  progress.step();
  DIR* listing = ::fdopendir(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return scan;
  scan.listed = true;
  // The copy shares the position the look above left at the end.
  ::rewinddir(listing);
  std::size_t removed = 0;
  scan.read_whole = true;

  // A library of weeks of jobs costs one look at each folder's manifest
  // here; only the entries given are read.
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(listing);
    progress.step();
    if (d == nullptr) {
      scan.read_whole = errno == 0;
      break;
    }
    const std::string name = d->d_name;
    // A folder on its way out (a delete running, or one a look left aside) is no job.
    if (name == "." || name == ".." || util::is_removal_name(name)) continue;
    bool link = d->d_type == DT_LNK;
    if (d->d_type == DT_UNKNOWN) {
      struct stat own {};
      if (::fstatat(root_fd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      link = S_ISLNK(own.st_mode);
      if (!link && !S_ISDIR(own.st_mode)) continue;
    } else if (d->d_type != DT_DIR && !link) {
      continue;
    }
    if (link) {
      struct stat target {};
      if (::fstatat(root_fd.get(), name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode)) continue;
    }
    const auto created_at = manifest_time(root_fd.get(), name);
    if (!created_at) {
      // No finished job in it: the folder of an interrupted run goes.
      if (!link && engine::remove_stale_job_folder(root_fd.get(), name)) ++removed;
      continue;
    }
    scan.holds_jobs = true;
    // A folder that is no link resolves to its name under the resolved root.
    fs::path canonical = link ? fs::canonical(root / name, ec) : scan.canonical / name;
    if (link && ec) continue;
    scan.found.push_back(Candidate{*created_at, path_text(root / name), std::move(canonical), path_text(name)});
  }
  ::closedir(listing);
  if (removed > 0) kLog("removed {} folder(s) of interrupted jobs in {}", removed, root.string());
  return scan;
}

// The History's entry of one job folder; none when its manifest cannot be read.
std::optional<util::OrderedJson> history_entry(const Candidate& c) {
  // A job killed after its result was complete loses what its run had no
  // time to tidy (its scratch folder) when it is listed, wherever it lies.
  if (util::UniqueFd parent{::open(c.canonical.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)})
    (void)engine::remove_stale_job_folder(parent.get(), c.canonical.filename().string());
  // A manifest that is no JSON object leaves the folder out, as it would
  // have been without its time.
  auto manifest = read_manifest(c.canonical);
  if (!manifest) return std::nullopt;
  // Listing otherwise only reads; a crashed export's files would stay
  // (and count in the folder's size) until the job itself is deleted.
  mix::remove_stale_exports(c.canonical);
  const auto input = manifest_string(*manifest, "input");
  std::string song_name;
  if (auto name = input ? final_name(*input) : std::nullopt) song_name = std::string(without_extension(*name));
  else song_name = c.folder_name;
  const auto stems = manifest->find("stems");
  const std::size_t stem_count = stems != manifest->end() && stems->is_object() ? stems->size() : 0;

  util::OrderedJson e = util::OrderedJson::object();
  e["dir"] = c.dir;
  e["input"] = input.value_or("");
  e["songName"] = std::move(song_name);
  e["profile"] = text_or_null(job_params(*manifest));
  e["format"] = text_or_null(manifest_string(*manifest, "format"));
  e["createdAt"] = c.created_at;
  e["analysis"] = json_or_null(manifest_analysis(*manifest));
  e["stemCount"] = stem_count;
  e["available"] = load_session_in(c.canonical, *manifest).ok();
  e["requestedBy"] = text_or_null(read_requester(c.canonical));
  // A job of another user's in a shared folder shows as theirs.
  e["owner"] = text_or_null(job_owner(c.canonical));
  return e;
}

}  // namespace

util::OrderedJson list_jobs_blocking(const std::vector<fs::path>& roots, RootsFound* roots_found,
                                     const HistoryPage& page) {
  // Every root is read at once, each on a thread of its own: a drive that
  // does not answer holds up none of the others, and the listing goes on
  // without it once it has said nothing for kRootQuiet.
  std::vector<util::Asked<RootScan>> asked(roots.size());
  const auto start_scan = [&](std::size_t i) {
    if (i < roots.size())
      asked[i] = util::ask<RootScan>(root_key(roots[i]), kRootQuiet,
                                     [root = roots[i]](util::Progress& p) { return scan_root(root, p); });
  };
  for (std::size_t i = 0; i < kRootsAtOnce; ++i) start_scan(i);

  RootsFound local;
  RootsFound& out = roots_found ? *roots_found : local;
  std::vector<Candidate> found;
  // Of each candidate, the root whose drive it is read from.
  std::vector<std::size_t> root_of;
  std::unordered_set<std::string> seen;
  std::set<fs::path> listed_roots;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    auto scan = asked[i].wait(kRootQuiet);
    start_scan(i + kRootsAtOnce);
    if (!scan) {
      kLog("the folder {} does not answer; listed without it", roots[i].string());
      out.not_answering.push_back(roots[i]);
      continue;
    }
    // Two roots that resolve to the same folder reach the same job folders,
    // which the first one has listed already.
    if (scan->canonical.empty() || !listed_roots.insert(scan->canonical).second || !scan->listed) continue;
    for (Candidate& c : scan->found) {
      if (!seen.insert(c.canonical.native()).second) continue;
      found.push_back(std::move(c));
      root_of.push_back(i);
    }
    if (scan->holds_jobs) out.holding_jobs.push_back(roots[i]);
    // Read to its end: a root that could not be is not known to be empty.
    else if (scan->read_whole) out.empty.push_back(roots[i]);
  }

  std::vector<std::size_t> order(found.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (found[a].created_at != found[b].created_at) return found[a].created_at > found[b].created_at;
    return found[a].dir < found[b].dir;
  });

  // The manifest, the session check and the requester only for the entries
  // given, each read on its root's drive as the roots were.
  std::set<std::size_t> silent;
  util::OrderedJson entries = util::OrderedJson::array();
  for (const std::size_t k : order) {
    const Candidate& c = found[k];
    if (entries.size() >= page.limit) break;
    if (page.after && !comes_after(c, *page.after)) continue;
    if (!page.hidden.empty() && page.hidden.contains(session_folder_key(c.dir))) continue;
    if (silent.contains(root_of[k])) continue;
    auto entry = util::answer_within<std::optional<util::OrderedJson>>(
        root_key(roots[root_of[k]]), kRootQuiet, [c](util::Progress&) { return history_entry(c); });
    if (!entry) {
      kLog("the folder {} stopped answering; listed without it", roots[root_of[k]].string());
      silent.insert(root_of[k]);
      out.not_answering.push_back(roots[root_of[k]]);
      continue;
    }
    if (*entry) entries.push_back(std::move(**entry));
  }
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
  if (!opened) return not_a_job();
  std::uint64_t total = 0;
  measure(opened->folder.get(), total);
  return total;
}

util::Result<void> delete_job_folder(std::string_view folder_text, const std::vector<fs::path>& roots) {
  auto checked = check_job_folder(folder_text, roots);
  if (!checked) return checked.error();
  auto opened = open_checked(*checked);
  if (!opened) return not_a_job();
  const fs::path shown = checked->canonical;
  // A job another user saved stays theirs.
  struct stat info {};
  if (::fstat(opened->folder.get(), &info) != 0)
    return util::Error{util::ErrorCode::io, std::string(kDeleteFailedPrefix) + util::system_error_text(errno)};
  if (info.st_uid != ::geteuid())
    return util::Error{util::ErrorCode::io,
                       fmt::format(fmt::runtime(kDeleteOthersJob), path_text(shown), owner_name(info.st_uid))};
  // Only what a settled look found goes, manifest.json last, so that a
  // folder that keeps anything (something another program put there) keeps
  // its manifest and stays in the History, and a delete cut short is
  // finished by the next look at the root.
  const util::RemoveResult r = util::remove_tree_at(opened->parent.get(), opened->name, std::move(opened->folder), shown,
                                                    kManifestName);
  if (r.ok()) return {};
  if (r.refused) {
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
  const std::string reason =
      r.error == EXDEV ? fmt::format("otro sistema de archivos está montado en {}; no se ha tocado.", path_text(r.where))
                       : util::system_error_text(r.error);
  return util::Error{util::ErrorCode::io, std::string(kDeleteFailedPrefix) + reason};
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
