// SPDX-License-Identifier: MIT
#include "engine/job_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/job_prep.h"
#include "history/job_folders.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/random.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"jobs"};

constexpr std::string_view kScratchPrefix = "trako-kovi-";
constexpr std::size_t kScratchTail = 8;
constexpr std::string_view kScratchAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr int kScratchAttempts = 16;  // fresh names tried before giving up on EEXIST
// What the worker first puts in its scratch folder: the decoded song; and
// the rest of what its pipelines put there.
constexpr std::string_view kScratchFirstFile = "input.wav";
constexpr std::array<std::string_view, 5> kScratchEntries = {"_roformer_raw", "_kitdj_raw", "_sing_raw",
                                                             "premium-vocals.wav", "premium-instrumental.wav"};
constexpr std::string_view kStemsFolder = "stems";
// The first line of a marker that names its run; the fields follow, each
// ended by a NUL (the stem may hold any byte but "/" and NUL).
constexpr std::string_view kMarkerHeader = "trako-job 2\n";
constexpr std::size_t kMarkerFields = 4;
constexpr std::size_t kMaxMarkerBytes = 4096;

// ".trako-job-<inode>.lock": the folder's inode in 16 hexadecimal digits, so
// that a copy of the folder (a new inode) is never taken for the original.
std::string marker_name(ino_t inode) {
  return fmt::format(".trako-job-{:016x}.lock", static_cast<std::uint64_t>(inode));
}

util::Error failure(int errnum) { return util::Error{util::ErrorCode::io, util::system_error_text(errnum)}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_hex(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The marker as this module makes it: a small regular file with one name,
// on the folder's own file system.
bool is_marker(const struct stat& marker, const struct stat& folder) {
  return S_ISREG(marker.st_mode) && marker.st_size >= 0 && static_cast<std::size_t>(marker.st_size) <= kMaxMarkerBytes &&
         marker.st_nlink == 1 && marker.st_dev == folder.st_dev;
}

// Any entry under the name counts, an unreadable one included: a folder
// that may hold a manifest is the user's.
bool may_hold_manifest(int folder) {
  struct stat info {};
  return ::fstatat(folder, "manifest.json", &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Named like the worker's scratch folder: "trako-kovi-" and the eight
// characters of Python's mkdtemp (lower-case letters, digits and "_").
bool is_scratch_name(std::string_view name) {
  if (!name.starts_with(kScratchPrefix)) return false;
  name.remove_prefix(kScratchPrefix.size());
  return name.size() == kScratchTail &&
         std::all_of(name.begin(), name.end(), [](char c) { return kScratchAlphabet.find(c) != std::string_view::npos; });
}

std::string marker_text(const RunFiles& files) {
  std::string text(kMarkerHeader);
  for (const std::string& field : {files.stem, files.format, files.scratch,
                                   files.scratch.empty() ? std::string() : std::to_string(files.scratch_inode)}) {
    text += field;
    text.push_back('\0');
  }
  return text;
}

// The run a marker names: an empty marker (an earlier version's) names no
// stem, format or scratch folder; anything but the two forms is no marker
// of ours.
std::optional<RunFiles> parse_marker(std::string_view text) {
  if (text.empty()) return RunFiles{};
  if (!text.starts_with(kMarkerHeader)) return std::nullopt;
  text.remove_prefix(kMarkerHeader.size());
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.size() != kMarkerFields) return std::nullopt;
  RunFiles files;
  files.stem = std::string(fields[0]);
  files.format = std::string(fields[1]);
  if (files.stem.empty() || files.stem.find('/') != std::string::npos ||
      std::find(kOutputFormats.begin(), kOutputFormats.end(), files.format) == kOutputFormats.end())
    return std::nullopt;
  if (!fields[2].empty()) {
    if (!is_scratch_name(fields[2])) return std::nullopt;
    const auto inode = fields[3];
    if (std::from_chars(inode.data(), inode.data() + inode.size(), files.scratch_inode).ptr !=
        inode.data() + inode.size())
      return std::nullopt;
    files.scratch = std::string(fields[2]);
  } else if (!fields[3].empty()) {
    return std::nullopt;
  }
  return files;
}

std::optional<RunFiles> read_marker(int marker, const struct stat& info) {
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  if (!util::read_at(marker, 0, text.data(), text.size())) return std::nullopt;
  return parse_marker(text);
}

// The job name a folder "<job name>-<stamp>" was made for; none for any
// other name.
std::optional<std::string_view> job_name_of_folder(std::string_view folder) {
  const auto dash = folder.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == folder.size()) return std::nullopt;
  const std::string_view stamp = folder.substr(dash + 1);
  if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return folder.substr(0, dash);
}

// A copy of the song the run made: exactly its name when the marker names
// the stem and format; for an earlier marker, one in any format whose stem
// makes the job name the folder was made for.
bool is_song_copy(std::string_view name, const RunFiles& files, std::string_view folder_name) {
  for (std::string_view kind : kSongCopyKinds) {
    if (!files.stem.empty()) {
      if (name == files.stem + std::string(kind) + files.format) return true;
      continue;
    }
    const auto job = job_name_of_folder(folder_name);
    if (!job) return false;
    for (std::string_view format : kOutputFormats) {
      const std::string suffix = std::string(kind) + std::string(format);
      if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
      const std::string stem(name.substr(0, name.size() - suffix.size()));
      if (job_name(stem + ".wav") == *job) return true;
    }
  }
  return false;
}

// A stem file the run made in "stems/": a stem name in the job's format, or
// as the WAV the pipelines keep there before they convert it.
bool is_stem_file(std::string_view name, const RunFiles& files) {
  for (std::string_view stem : lib::kSessionStemNames) {
    if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '.') continue;
    const std::string_view format = name.substr(stem.size() + 1);
    if (format == "wav" || format == files.format) return true;
    if (files.format.empty() && std::find(kOutputFormats.begin(), kOutputFormats.end(), format) != kOutputFormats.end())
      return true;
  }
  return false;
}

// The worker's hidden temporary file of its manifest
// (".manifest.json.<hex>.tmp"), and the marker's own before it got its name
// (".trako-job-<inode>.lock.<hex>"): a crash between their making and their
// rename leaves them.
bool is_temporary_file(std::string_view name) {
  constexpr std::string_view kManifestTemp = ".manifest.json.";
  constexpr std::string_view kTmp = ".tmp";
  if (name.starts_with(kManifestTemp) && name.ends_with(kTmp))
    return is_hex(name.substr(kManifestTemp.size(), name.size() - kManifestTemp.size() - kTmp.size()), 1, 8);
  constexpr std::string_view kMarker = ".trako-job-";
  constexpr std::string_view kLock = ".lock.";
  if (!name.starts_with(kMarker) || name.size() != kMarker.size() + 16 + kLock.size() + 8) return false;
  return is_hex(name.substr(kMarker.size(), 16), 16, 16) && name.substr(kMarker.size() + 16, kLock.size()) == kLock &&
         is_hex(name.substr(kMarker.size() + 16 + kLock.size()), 8, 8);
}

// The run's scratch folder: the very folder made for it when the marker
// names one. An earlier marker names none: a folder named like one that is
// empty, or holds the decoded song, which the worker writes first, and
// nothing but what the worker puts there, is taken for it; a folder of that
// name with anything else in it is the user's.
bool is_run_scratch(int folder, const std::string& name, const struct stat& info, const RunFiles& files) {
  if (!S_ISDIR(info.st_mode)) return false;
  if (!files.scratch.empty()) return name == files.scratch && static_cast<std::uint64_t>(info.st_ino) == files.scratch_inode;
  if (!files.stem.empty() || !is_scratch_name(name)) return false;
  util::UniqueFd scratch = util::open_folder_at(folder, name.c_str());
  int error = 0;
  const auto names = scratch ? util::entry_names(scratch.get(), error) : std::nullopt;
  if (!names) return false;
  if (names->empty()) return true;
  struct stat first {};
  if (::fstatat(scratch.get(), std::string(kScratchFirstFile).c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(first.st_mode))
    return false;
  return std::all_of(names->begin(), names->end(), [](const std::string& entry) {
    return entry == kScratchFirstFile || std::find(kScratchEntries.begin(), kScratchEntries.end(), entry) != kScratchEntries.end();
  });
}

void keep_first(util::RemoveResult& first, util::RemoveResult r) {
  if (!r.ok() && first.ok()) first = std::move(r);
}

// The run's stems, then "stems/" itself when nothing else is left in it.
util::RemoveResult remove_stems(int folder, const fs::path& shown, const RunFiles& files) {
  const std::string name(kStemsFolder);
  if (util::is_mount_point_at(folder, name.c_str())) return util::RemoveResult{EXDEV, shown};
  util::UniqueFd stems = util::open_folder_at(folder, name.c_str());
  if (!stems) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? util::RemoveResult{} : util::RemoveResult{errno, shown};
  int error = 0;
  const auto names = util::entry_names(stems.get(), error);
  if (!names) return util::RemoveResult{error, shown};
  util::RemoveResult first;
  for (const std::string& entry : *names) {
    struct stat info {};
    if (!is_stem_file(entry, files) || ::fstatat(stems.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(info.st_mode))
      continue;
    keep_first(first, util::remove_entry_at(stems.get(), entry, shown / entry));
  }
  stems.reset();
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    keep_first(first, util::RemoveResult{errno, shown});
  return first;
}

void unlink_marker(int folder, const std::string& marker_file, const struct stat& marker_info) {
  struct stat named {};
  if (::fstatat(folder, marker_file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, marker_info))
    ::unlinkat(folder, marker_file.c_str(), 0);
}

// A finished job whose run was killed between its manifest and its
// tidying, its marker locked by the sweep: the run's scratch folder goes,
// then the marker (while it is still this one). When the scratch folder
// cannot go whole the marker stays, so that a later sweep tries again.
void finish_tidying(int folder, const RunFiles& files, const struct stat& marker_info, const std::string& marker_file,
                    const std::string& name) {
  if (auto removed = remove_run_scratch(folder, name, files); !removed.ok()) {
    kLog("could not remove the scratch folder of a finished job: {}", removed.describe());
    return;
  }
  unlink_marker(folder, marker_file, marker_info);
  kLog("tidied the finished job {}", name);
}

}  // namespace

RunFiles run_files(std::string_view input, std::string_view format) {
  // The worker's own rule (Python's PurePath.stem): the name up to its last
  // dot, unless the dot begins or ends the name.
  const std::string name = fs::path(std::string(input)).filename().string();
  const auto dot = name.rfind('.');
  RunFiles files;
  files.stem = dot != std::string::npos && dot > 0 && dot + 1 < name.size() ? name.substr(0, dot) : name;
  files.format = std::string(format);
  return files;
}

util::Result<void> make_scratch_folder(const fs::path& folder, RunFiles& files) {
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failure(errno);
  for (int attempt = 0; attempt < kScratchAttempts; ++attempt) {
    std::array<std::byte, kScratchTail> bytes{};
    if (auto filled = util::fill_random(bytes); !filled) return filled.error();
    std::string name(kScratchPrefix);
    for (std::byte b : bytes) name.push_back(kScratchAlphabet[std::to_integer<unsigned>(b) % kScratchAlphabet.size()]);
    if (::mkdirat(dir.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return failure(errno);
    }
    struct stat info {};
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
    files.scratch = std::move(name);
    files.scratch_inode = static_cast<std::uint64_t>(info.st_ino);
    return {};
  }
  return failure(EEXIST);
}

util::RemoveResult remove_run_scratch(int folder, const fs::path& shown, const RunFiles& files) {
  int error = 0;
  const auto names = files.scratch.empty() ? util::entry_names(folder, error)
                                           : std::optional<std::vector<std::string>>({files.scratch});
  if (!names) return util::RemoveResult{error, shown};
  util::RemoveResult first;
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !is_run_scratch(folder, name, info, files))
      continue;
    keep_first(first, util::remove_entry_at(folder, name, shown / name));
  }
  return first;
}

util::RemoveResult remove_run_files(int folder, const fs::path& shown, const RunFiles& files) {
  int error = 0;
  const auto names = util::entry_names(folder, error);
  if (!names) return util::RemoveResult{error, shown};
  const std::string folder_name = shown.filename().string();
  util::RemoveResult first;
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (name == kStemsFolder) keep_first(first, remove_stems(folder, shown / name, files));
      else if (is_run_scratch(folder, name, info, files))
        keep_first(first, util::remove_entry_at(folder, name, shown / name));
    } else if (is_song_copy(name, files, folder_name) || is_temporary_file(name)) {
      keep_first(first, util::remove_entry_at(folder, name, shown / name));
    }
  }
  return first;
}

bool remove_stale_job_folder(int root, const std::string& name) {
  // Most folders carry no marker: two lookups by name say so before anything
  // is opened (the History reads every job folder this way). What follows
  // checks again on descriptors.
  struct stat named_folder {};
  if (::fstatat(root, name.c_str(), &named_folder, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named_folder.st_mode))
    return false;
  struct stat named_marker {};
  if (::fstatat(root, fmt::format("{}/{}", name, marker_name(named_folder.st_ino)).c_str(), &named_marker,
                AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  util::UniqueFd folder = util::open_folder_at(root, name.c_str());
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0) return false;
  const std::string marker_file = marker_name(info.st_ino);
  util::UniqueFd marker(::openat(folder.get(), marker_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat marker_info {};
  if (!marker || ::fstat(marker.get(), &marker_info) != 0 || !is_marker(marker_info, info)) return false;
  // Held by a run of ours (this process's or another's, or an orphaned worker).
  if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Under the lock, look again: a job that ended as finished unlinks its
  // marker before it lets the lock go, and a worker that was still writing
  // may have left its manifest.
  if (::fstat(marker.get(), &marker_info) != 0 || !is_marker(marker_info, info)) return false;
  const auto files = read_marker(marker.get(), marker_info);
  if (!files) return false;
  if (may_hold_manifest(folder.get())) {
    finish_tidying(folder.get(), *files, marker_info, marker_file, name);
    return false;
  }
  // A file system mounted at the folder is never emptied, whatever marker it holds.
  if (!util::same_mount(root, folder.get())) {
    kLog("kept {}: another file system is mounted there", name);
    return false;
  }
  if (auto removed = remove_run_files(folder.get(), name, *files); !removed.ok()) {
    kLog("kept the folder of an interrupted job: {}", removed.describe());
    return false;
  }
  unlink_marker(folder.get(), marker_file, marker_info);
  folder.reset();
  struct stat named {};
  if (::fstatat(root, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, info)) return false;
  if (::unlinkat(root, name.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno == ENOTEMPTY || errno == EEXIST) kLog("kept the folder of an interrupted job {}: it holds other files", name);
  return false;
}

util::Result<JobLock> JobLock::take(const fs::path& folder, const RunFiles& files) {
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!dir || ::fstat(dir.get(), &info) != 0) return failure(errno);
  const auto salt = util::random_hex(4);
  if (!salt) return salt.error();
  const std::string name = marker_name(info.st_ino);
  // Made, written and locked under a name the sweep ignores, then linked
  // under its own: the sweep never sees it unlocked or unwritten while this
  // run lives.
  const std::string temp = fmt::format("{}.{}", name, *salt);
  util::UniqueFd marker(::openat(dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker) return failure(errno);
  int error = 0;
  const std::string text = marker_text(files);
  if (!util::write_all(marker.get(), text)) error = errno;
  else if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) error = errno;
  // A marker already there (linkat never replaces one) is not this run's.
  else if (::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) != 0) error = errno;
  ::unlinkat(dir.get(), temp.c_str(), 0);
  if (error != 0) return failure(error);

  JobLock lock;
  lock.folder_ = std::move(dir);
  lock.marker_ = std::move(marker);
  lock.name_ = name;
  return lock;
}

void JobLock::release() {
  if (!marker_) return;
  struct stat mine {};
  if (::fstat(marker_.get(), &mine) == 0) unlink_marker(folder_.get(), name_, mine);
  marker_.reset();
  folder_.reset();
}

void remove_stale_job_folders(const fs::path& root) {
  util::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  int error = 0;
  const auto names = util::entry_names(dir.get(), error);
  if (!names) return;
  std::size_t removed = 0;
  for (const std::string& name : *names)
    if (remove_stale_job_folder(dir.get(), name)) ++removed;
  if (removed > 0) kLog("removed {} folder(s) of interrupted jobs in {}", removed, root.string());
}

}  // namespace engine
