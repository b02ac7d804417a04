// SPDX-License-Identifier: MIT
// Job folders: what the history commands share. Which folders may hold job
// folders (the roots), the strict check that a folder named by the page is
// a job folder before it is measured or deleted, the manifest reader and
// what is derived from it, loading a job as a player session, and the
// requester of an assistant's job.
//
// Nothing here keeps state or writes: every call reads the file system
// afresh. The readers never fail: an unreadable, oversized or malformed
// file (not UTF-8, a key twice, the wrong types) counts as absent.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_read.h"

namespace lib {

inline constexpr std::size_t kManifestMaxBytes = 1'048'576;
inline constexpr std::size_t kRequesterMaxBytes = 4'096;

inline constexpr std::array<std::string_view, 10> kKnownProfiles = {
    "fast", "quality", "max", "six", "six_max", "six_premium", "roformer", "hybrid", "kit_dj", "sing"};
inline constexpr std::array<std::string_view, 12> kSessionStemNames = {
    "vocals", "instrumental", "lead", "backing", "drums", "bass",
    "kick",   "snare",        "drums_rest", "guitar", "piano", "other"};

inline constexpr std::string_view kNotAJob = "Esta carpeta no es un trabajo del historial.";
inline constexpr std::string_view kNoSession = "Esta carpeta no contiene una sesión válida.";
inline constexpr std::string_view kStemsMissing = "Esta sesión ya no tiene todas sus pistas en disco.";

// A path's bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// How long a look at a root's drive may say nothing before the History goes
// on without that root (util/drive_answer.h), and the key of the work on it.
inline constexpr std::chrono::milliseconds kRootLookQuiet{1000};
std::string root_drive_key(const std::filesystem::path& root);

// The text without surrounding Unicode white space; none when it is not
// valid UTF-8 (such a text names no folder the page can reach).
std::optional<std::string_view> trimmed(std::string_view text);

// The jobs folder, then each extra folder trimmed, blank ones and those
// holding a NUL skipped.
std::vector<std::filesystem::path> job_roots(const std::filesystem::path& jobs_dir,
                                             const std::vector<std::string>& extra_dirs);

// The folder's manifest.json as an object (members sorted by name), read
// following links: none when it is not a regular file, is larger than
// kManifestMaxBytes, is not UTF-8, has one byte-order mark too many, has a
// key twice or is not a JSON object.
std::optional<util::Json> read_manifest(const std::filesystem::path& folder);

// The manifest and its modification time in milliseconds since 1970 (0
// when earlier): one open for both.
struct ManifestRead {
  util::Json manifest;
  std::uint64_t modified_ms = 0;
};
std::optional<ManifestRead> read_manifest_with_time(const std::filesystem::path& folder);

// The modification time of the manifest.json of the folder `name` in the
// open folder `root`, in milliseconds since 1970 (0 when earlier), when it
// is a regular file, links followed: what the history sorts by before it
// reads any manifest, sparing the walk of the whole path for each job.
// `error`, where given, receives the errno of a look that failed otherwise
// than by the file not being there (0 when it did not): such a look says
// nothing of the job.
std::optional<std::uint64_t> manifest_time(int root, const std::string& name, int* error = nullptr);

// The manifest.json of the open job folder `folder`, as read_manifest reads
// it; `error` receives the errno of a look that failed otherwise than by
// the file not being there (0 when none did).
std::optional<util::Json> read_manifest_at(int folder, int& error);

// The member when it is a JSON string.
std::optional<std::string> manifest_string(const util::Json& manifest, std::string_view key);
// The job's profile: a known `profile`, else one derived from `model` (and
// `shifts` of at least 10, as an integer, for the many-pass profiles).
std::optional<std::string> job_params(const util::Json& manifest);
// A copy of `analysis` when it is an object.
std::optional<util::Json> manifest_analysis(const util::Json& manifest);
// A manifest whose `input` is a non-blank string and whose `stems` is an object.
bool is_job_manifest(const std::filesystem::path& folder);

// A folder that passed the strict check, with the identity it had then:
// whoever works on it afterwards opens it and confirms the identity, so a
// folder swapped in after the check is refused rather than followed.
struct CheckedJobFolder {
  std::filesystem::path canonical;
  dev_t device = 0;
  ino_t inode = 0;
};

// The strict check of a folder named by the page: an absolute path without
// ".." components, a real folder (not a link) directly inside one of the
// roots once links are resolved on both sides, holding a regular
// manifest.json (not a link) that describes a job. Every refusal is
// kNotAJob.
util::Result<CheckedJobFolder> check_job_folder(std::string_view folder_text,
                                                const std::vector<std::filesystem::path>& roots);
util::Result<std::filesystem::path> validate_job_folder(std::string_view folder_text,
                                                        const std::vector<std::filesystem::path>& roots);

// A file of a job as the manifest names it (`recorded`, an absolute path):
// where it lies (the path as recorded, or, when that leads nowhere, its
// place inside the job folder: a job folder that came back at another path
// holds its files where they were inside it) and its canonical path, which
// must pass the track check (mix::check_track_in_job); else the check's
// refusal of the recorded path. The manifest is never rewritten.
struct JobFile {
  std::string shown;
  std::filesystem::path canonical;
};
util::Result<JobFile> find_job_file(const std::filesystem::path& canonical_folder, const std::string& recorded);

// A job folder loaded for playback: the stems of the session's names, by
// name in byte order, with the path text as the manifest writes it (or
// where the file lies now, see find_job_file), and their canonical files in
// the same order.
struct JobSession {
  std::map<std::string, std::string> stems;
  std::vector<std::filesystem::path> files;
};

// kStemsMissing unless `stems` is a non-empty object whose every value is a
// file of the job (the track check) that is not empty nor shorter than the
// size `stem_sizes` records for it, and one of them has a session name;
// kNoSession when the folder cannot be resolved.
util::Result<JobSession> load_session(const std::filesystem::path& folder, const util::Json& manifest);
// The same for a folder already resolved to its canonical path.
util::Result<JobSession> load_session_in(const std::filesystem::path& canonical_folder, const util::Json& manifest);

// load_session_in for the job folder open as `folder` (its canonical path,
// and `listed`, the path it was listed under): the files the manifest
// names inside it are looked at through the folder held, each folder on
// the way opened once; the result is the same. `error` receives the errno
// of a look that failed otherwise than by the file not being there: the
// result is then kStemsMissing (with that errno) unless a stem surely is.
util::Result<JobSession> load_session_at(const std::filesystem::path& canonical_folder, int folder,
                                         const std::string& listed, const util::Json& manifest, int& error);

// The label of the assistant named in requested-by.json (a regular file,
// not a link, of at most kRequesterMaxBytes); none when there is none.
std::optional<std::string> read_requester(const std::filesystem::path& folder);
// The same in the open job folder `folder`; `error` as for read_manifest_at.
std::optional<std::string> read_requester_at(int folder, int& error);

}  // namespace lib
