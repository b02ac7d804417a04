// SPDX-License-Identifier: MIT
#include "history/job_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "lib/requester_label.h"
#include "mix/track_check.h"
#include "history/saved_roots.h"
#include "util/atomic_file.h"
#include "util/child_process.h"
#include "util/disk_error.h"
#include "util/drive_answer.h"
#include "util/text.h"

namespace lib {
namespace fs = std::filesystem;
namespace {

util::Error not_a_job() { return util::Error{util::ErrorCode::invalid_input, std::string(kNotAJob)}; }
util::Error stems_missing() { return util::Error{util::ErrorCode::not_found, std::string(kStemsMissing)}; }

struct SmallFile {
  std::string bytes;
  struct stat info {};
};

// A regular file of at most `max_bytes`, opened once and judged on what was
// opened: a FIFO or a device put in its place is never read (O_NONBLOCK
// keeps the open itself from waiting for a writer), and a file that grew
// after the check is refused rather than read beyond its limit. `error`,
// where given, receives the errno of a look that failed (0 when the file
// was read, or was found to be no file to read).
std::optional<SmallFile> read_small_file_at(int dir, const char* name, std::size_t max_bytes, bool follow_links,
                                            int* error = nullptr) {
  const auto failed = [&] {
    if (error) *error = errno != 0 ? errno : EIO;
    return std::nullopt;
  };
  if (error) *error = 0;
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  util::UniqueFd fd(::openat(dir, name, flags));
  if (!fd) {
    // A link where none is followed is an answer, as is what is not there.
    if (errno == ELOOP && !follow_links) return std::nullopt;
    return failed();
  }
  SmallFile file;
  if (::fstat(fd.get(), &file.info) != 0) return failed();
  if (!S_ISREG(file.info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(file.info.st_size) > max_bytes) return std::nullopt;
  file.bytes.resize(static_cast<std::size_t>(file.info.st_size) + 1);
  std::size_t got = 0;
  while (got < file.bytes.size()) {
    const ssize_t n = ::read(fd.get(), file.bytes.data() + got, file.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::nullopt;
  file.bytes.resize(got);
  return file;
}

std::optional<SmallFile> read_small_file(const fs::path& path, std::size_t max_bytes, bool follow_links) {
  return read_small_file_at(AT_FDCWD, path.c_str(), max_bytes, follow_links);
}

std::optional<util::Json> json_object(std::string_view bytes, bool drop_bom) {
  auto value = util::read_json_sorted(bytes, {.drop_bom = drop_bom, .reject_duplicate_keys = true});
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::uint64_t millis_since_epoch(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000u;
}

bool is_member_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A stem of `size` bytes the job no longer holds whole: empty, or shorter
// than the size the worker recorded for it (manifests of earlier versions
// record none). A power cut takes the bytes a file system had not written
// yet, and leaves the name.
bool short_of(std::uint64_t size, const util::Json* sizes, const std::string& name) {
  if (size == 0) return true;
  if (sizes == nullptr) return false;
  const auto recorded = sizes->find(name);
  return recorded != sizes->end() && recorded->is_number_unsigned() && size < recorded->get<std::uint64_t>();
}

bool has_dotdot_component(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string path_text(const fs::path& p) { return util::utf8_lossy(p.native()); }

std::string root_drive_key(const fs::path& root) { return "history root " + root.lexically_normal().string(); }

std::optional<std::string_view> trimmed(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return util::trim_unicode_space(text);
}

std::vector<fs::path> job_roots(const fs::path& jobs_dir, const std::vector<std::string>& extra_dirs) {
  std::vector<fs::path> roots;
  roots.reserve(extra_dirs.size() + 1);
  if (!jobs_dir.empty()) roots.push_back(jobs_dir);
  for (const std::string& extra : extra_dirs) {
    const auto t = trimmed(extra);
    // One with a NUL names no folder: read cut short, it would name another.
    if (t && !t->empty() && !util::has_nul(*t)) roots.emplace_back(std::string(*t));
  }
  return roots;
}

namespace {

std::optional<ManifestRead> manifest_with_time(std::optional<SmallFile> file) {
  if (!file) return std::nullopt;
  auto manifest = json_object(file->bytes, true);
  if (!manifest) return std::nullopt;
  return ManifestRead{std::move(*manifest), millis_since_epoch(file->info.st_mtim)};
}

}  // namespace

std::optional<ManifestRead> read_manifest_with_time(const fs::path& folder) {
  return manifest_with_time(read_small_file(folder / "manifest.json", kManifestMaxBytes, true));
}

std::optional<std::uint64_t> manifest_time(int root, const std::string& name, int* error) {
  if (error) *error = 0;
  struct stat info {};
  if (::fstatat(root, (name + "/manifest.json").c_str(), &info, 0) != 0) {
    if (error && !util::is_absence(errno)) *error = errno;
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return millis_since_epoch(info.st_mtim);
}

std::optional<util::Json> read_manifest_at(int folder, int& error) {
  auto file = read_small_file_at(folder, "manifest.json", kManifestMaxBytes, true, &error);
  if (!util::is_drive_failure(error)) error = 0;
  if (!file) return std::nullopt;
  return json_object(file->bytes, true);
}

std::optional<util::Json> read_manifest(const fs::path& folder) {
  auto read = read_manifest_with_time(folder);
  if (!read) return std::nullopt;
  return std::move(read->manifest);
}

std::optional<std::string> manifest_string(const util::Json& manifest, std::string_view key) {
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> job_params(const util::Json& manifest) {
  if (auto profile = manifest_string(manifest, "profile"); profile && is_member_of(*profile, kKnownProfiles))
    return profile;
  bool many_shifts = false;
  if (auto it = manifest.find("shifts"); it != manifest.end()) {
    // Integers only: 10.0 is a float and does not count.
    if (it->is_number_unsigned()) many_shifts = it->get<std::uint64_t>() >= 10;
    else if (it->is_number_integer()) many_shifts = it->get<std::int64_t>() >= 10;
  }
  const auto model = manifest_string(manifest, "model");
  if (!model) return std::nullopt;
  if (*model == "htdemucs") return "fast";
  if (*model == "htdemucs_ft") return many_shifts ? "max" : "quality";
  if (*model == "htdemucs_6s") return many_shifts ? "six_max" : "six";
  if (*model == "bs_roformer") return "roformer";
  if (*model == "hybrid_roformer") return "hybrid";
  if (*model == "hybrid_roformer_6s") return "six_premium";
  if (*model == "kit_dj") return "kit_dj";
  if (*model == "sing") return "sing";
  return std::nullopt;
}

std::optional<util::Json> manifest_analysis(const util::Json& manifest) {
  auto it = manifest.find("analysis");
  if (it == manifest.end() || !it->is_object()) return std::nullopt;
  return *it;
}

namespace {

bool describes_job(const util::Json& manifest) {
  const auto input = manifest_string(manifest, "input");
  if (!input || util::trim_unicode_space(*input).empty()) return false;
  auto stems = manifest.find("stems");
  return stems != manifest.end() && stems->is_object();
}

}  // namespace

bool is_job_manifest(const fs::path& folder) {
  auto manifest = read_manifest(folder);
  return manifest && describes_job(*manifest);
}

util::Result<CheckedJobFolder> check_job_folder(std::string_view folder_text, const std::vector<fs::path>& roots) {
  const auto text = trimmed(folder_text);
  if (!text || text->empty() || text->front() != '/') return not_a_job();
  if (has_dotdot_component(*text)) return not_a_job();
  const fs::path folder{std::string(*text)};
  const fs::path named_parent = folder.lexically_normal().parent_path();
  // A look the drive failed is told as such, naming the folder, never as
  // a folder that is no job's.
  const auto refused = [&](int errnum, const fs::path& where) -> util::Error {
    if (auto e = util::drive_failure_error(errnum, where)) return *e;
    return not_a_job();
  };

  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return refused(errno, named_parent);
  if (!S_ISDIR(info.st_mode)) return not_a_job();
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return refused(ec.value(), named_parent);
  if (!canonical.has_relative_path()) return not_a_job();
  const fs::path parent = canonical.parent_path();

  bool in_a_root = false;
  std::optional<util::Error> silent;
  for (const fs::path& root : roots) {
    // A root on a drive that does not answer (a saved folder on a hung
    // share) holds up no check of a folder elsewhere: it is passed by.
    const auto c = util::answer_within<std::pair<fs::path, int>>(root_drive_key(root), kRootLookQuiet,
                                                                  [root](util::Progress&) {
                                                                    std::error_code error;
                                                                    fs::path resolved = fs::canonical(root, error);
                                                                    return std::pair{error ? fs::path() : resolved,
                                                                                     error.value()};
                                                                  });
    // The folder lies in this root by name, but the root could not be
    // looked at: the drive that holds both is what failed.
    const bool named_here = root.lexically_normal() == named_parent ||
                            fs::path(saved_root_key(root)) == named_parent;
    if (!c) {
      if (named_here && !silent) silent = util::folder_write_error(EIO, root, "no answer from the drive");
      continue;
    }
    if (c->first.empty()) {
      if (named_here && !silent) silent = util::drive_failure_error(c->second, root);
      continue;
    }
    if (!c->first.has_relative_path()) continue;  // "/" is never a root
    if (c->first == parent) {
      in_a_root = true;
      break;
    }
  }
  if (!in_a_root) return silent ? *silent : not_a_job();

  if (::lstat(canonical.c_str(), &info) != 0) return refused(errno, parent);
  if (!S_ISDIR(info.st_mode)) return not_a_job();
  struct stat manifest {};
  if (::lstat((canonical / "manifest.json").c_str(), &manifest) != 0) return refused(errno, parent);
  if (!S_ISREG(manifest.st_mode)) return not_a_job();
  // Read without following a link: the file just judged is the one read.
  int failed = 0;
  auto file = read_small_file_at(AT_FDCWD, (canonical / "manifest.json").c_str(), kManifestMaxBytes, false, &failed);
  if (!file) return refused(failed, parent);
  auto parsed = json_object(file->bytes, true);
  if (!parsed || !describes_job(*parsed)) return not_a_job();
  return CheckedJobFolder{canonical, info.st_dev, info.st_ino};
}

util::Result<fs::path> validate_job_folder(std::string_view folder_text, const std::vector<fs::path>& roots) {
  auto checked = check_job_folder(folder_text, roots);
  if (!checked) return checked.error();
  return std::move(checked->canonical);
}

namespace {

// Where a file of the job lies now when the path the manifest holds leads
// nowhere: a job folder that came back at another path (a stick mounted
// again elsewhere, a folder moved whole) holds it at the same place inside
// itself. Tried in order: the part of the path after the folder's own name,
// then its last two parts, then its last one.
std::vector<std::string> moved_places(const fs::path& canonical_folder, const fs::path& recorded) {
  std::vector<fs::path> parts(recorded.begin(), recorded.end());
  std::vector<fs::path> tails;
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != canonical_folder.filename()) continue;
    fs::path tail;
    for (std::size_t k = i + 1; k < parts.size(); ++k) tail /= parts[k];
    if (!tail.empty()) tails.push_back(tail);
    break;
  }
  if (parts.size() >= 2) tails.push_back(parts[parts.size() - 2] / parts.back());
  if (!parts.empty()) tails.push_back(parts.back());
  std::vector<std::string> places;
  for (const fs::path& tail : tails) {
    if (tail.empty() || tail.is_absolute()) continue;
    const std::string place = (canonical_folder / tail).string();
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  }
  return places;
}

}  // namespace

util::Result<JobFile> find_job_file(const fs::path& canonical_folder, const std::string& recorded) {
  auto file = mix::check_track_in_job(canonical_folder, recorded);
  if (file) return JobFile{recorded, std::move(*file)};
  // Only a path that leads nowhere is looked for elsewhere; one that leads
  // out of the job folder stays refused.
  struct stat info {};
  if (recorded.empty() || recorded.front() != '/' || ::lstat(recorded.c_str(), &info) == 0 ||
      (errno != ENOENT && errno != ENOTDIR))
    return file.error();
  for (const std::string& place : moved_places(canonical_folder, fs::path(recorded)))
    if (auto moved = mix::check_track_in_job(canonical_folder, place)) return JobFile{place, std::move(*moved)};
  return file.error();
}

namespace {

// The path below the job folder that `recorded` names, when it begins with
// one of the folder's own paths and takes none of the ways a path text can
// leave it ("." or ".." components, empty ones).
std::optional<std::string> inside_named(const std::string& recorded, std::initializer_list<std::string> folders) {
  for (const std::string& folder : folders) {
    if (folder.empty() || recorded.size() <= folder.size() + 1 || !recorded.starts_with(folder) ||
        recorded[folder.size()] != '/')
      continue;
    const std::string rel = recorded.substr(folder.size() + 1);
    bool plain = true;
    for (std::size_t start = 0; start <= rel.size() && plain;) {
      const std::size_t end = std::min(rel.find('/', start), rel.size());
      const std::string_view part = std::string_view(rel).substr(start, end - start);
      plain = !part.empty() && part != "." && part != "..";
      start = end + 1;
    }
    if (plain) return rel;
  }
  return std::nullopt;
}

// The files of one job looked at through its open folder, each folder on
// the way opened once, never through a link.
class JobFolderLooks {
 public:
  explicit JobFolderLooks(int folder) : folder_(folder) {}

  // The regular file `rel` below the folder, reached without a link: its
  // size; none with `error` 0 when it is not that (not there, a link on the
  // way, something else), none with the errno of a look that failed.
  std::optional<std::uint64_t> file_size(const std::string& rel, int& error) {
    error = 0;
    const auto slash = rel.rfind('/');
    int dir = folder_;
    if (slash != std::string::npos) {
      dir = folder_at(rel.substr(0, slash), error);
      if (dir < 0) return std::nullopt;
    }
    struct stat info {};
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (util::is_drive_failure(errno)) error = errno;
      return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
  }

 private:
  int folder_at(const std::string& rel, int& error) {
    if (auto found = opened_.find(rel); found != opened_.end()) {
      error = found->second.second;
      return found->second.first ? found->second.first.get() : -1;
    }
    const auto slash = rel.rfind('/');
    int parent = folder_;
    if (slash != std::string::npos) {
      parent = folder_at(rel.substr(0, slash), error);
      if (parent < 0) return -1;
    }
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    util::UniqueFd fd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    error = !fd && util::is_drive_failure(errno) ? errno : 0;
    const auto& kept = opened_.emplace(rel, std::pair{std::move(fd), error}).first->second;
    return kept.first ? kept.first.get() : -1;
  }

  int folder_;
  std::map<std::string, std::pair<util::UniqueFd, int>> opened_;
};

}  // namespace

util::Result<JobSession> load_session_at(const fs::path& canonical_folder, int folder, const std::string& listed,
                                         const util::Json& manifest, int& error) {
  error = 0;
  // A stem surely missing settles it, whatever other looks failed.
  const auto surely_missing = [&error] {
    error = 0;
    return stems_missing();
  };
  auto stems = manifest.find("stems");
  if (stems == manifest.end() || !stems->is_object() || stems->empty()) return surely_missing();
  const auto sizes_member = manifest.find("stem_sizes");
  const util::Json* sizes =
      sizes_member != manifest.end() && sizes_member->is_object() ? &*sizes_member : nullptr;
  JobFolderLooks looks(folder);
  JobSession session;
  for (const auto& [name, value] : stems->items()) {
    if (!value.is_string()) return surely_missing();
    const std::string& text = value.get_ref<const std::string&>();
    std::optional<JobFile> file;
    bool whole = false;
    // Where the manifest names the file inside this very folder, it is
    // looked at through the folder held; what the path text alone cannot
    // settle (a link on the way, a file not where it is recorded, a folder
    // back at another path) takes the track check's own road.
    if (const auto rel = folder < 0 ? std::nullopt : inside_named(text, {canonical_folder.string(), listed})) {
      int failed = 0;
      if (const auto size = looks.file_size(*rel, failed)) {
        file = JobFile{text, canonical_folder / *rel};
        whole = !short_of(*size, sizes, name);
      } else if (failed != 0) {
        error = failed;
        continue;
      }
    }
    if (!file) {
      auto found = find_job_file(canonical_folder, text);
      if (!found) {
        // A path that could not be looked at says nothing of the file.
        struct stat info {};
        if (::lstat(text.c_str(), &info) != 0 && util::is_drive_failure(errno) && !text.empty() && text.front() == '/') {
          error = errno;
          continue;
        }
        return surely_missing();
      }
      file = std::move(*found);
      struct stat info {};
      if (::stat(file->canonical.c_str(), &info) != 0) {
        if (util::is_drive_failure(errno)) {
          error = errno;
          continue;
        }
        return surely_missing();
      }
      whole = info.st_size > 0 && !short_of(static_cast<std::uint64_t>(info.st_size), sizes, name);
    }
    if (!whole) return surely_missing();
    // Checked first, so a missing file of another name still fails.
    if (!is_member_of(name, kSessionStemNames)) continue;
    session.stems.emplace(name, std::move(file->shown));
    session.files.push_back(std::move(file->canonical));
  }
  if (error != 0) return util::Error{util::ErrorCode::io, std::string(kStemsMissing), error};
  if (session.stems.empty()) return surely_missing();
  return session;
}

util::Result<JobSession> load_session_in(const fs::path& canonical_folder, const util::Json& manifest) {
  // Its files looked at through the folder held, as the History looks at them.
  const util::UniqueFd folder(::open(canonical_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  int error = 0;
  return load_session_at(canonical_folder, folder.get(), {}, manifest, error);
}

util::Result<JobSession> load_session(const fs::path& folder, const util::Json& manifest) {
  auto stems = manifest.find("stems");
  if (stems == manifest.end() || !stems->is_object() || stems->empty()) return stems_missing();
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return util::Error{util::ErrorCode::not_found, std::string(kNoSession)};
  return load_session_in(canonical, manifest);
}

namespace {

std::optional<std::string> requester_of(const std::optional<SmallFile>& file) {
  if (!file) return std::nullopt;
  auto doc = json_object(file->bytes, false);
  if (!doc) return std::nullopt;
  const auto requester = manifest_string(*doc, "requester");
  if (!requester || util::trim_unicode_space(*requester).empty()) return std::nullopt;
  return requester_label(*requester);
}

}  // namespace

std::optional<std::string> read_requester(const fs::path& folder) {
  return requester_of(read_small_file(folder / "requested-by.json", kRequesterMaxBytes, false));
}

std::optional<std::string> read_requester_at(int folder, int& error) {
  auto file = read_small_file_at(folder, "requested-by.json", kRequesterMaxBytes, false, &error);
  if (!util::is_drive_failure(error)) error = 0;
  return requester_of(file);
}

}  // namespace lib
