// SPDX-License-Identifier: MIT
#include "engine/job_prep.h"

#include <fmt/format.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "engine/job_lock.h"
#include "history/saved_roots.h"
#include "lib/shell_hooks.h"
#include "util/atomic_file.h"
#include "util/disk_error.h"
#include "util/folder_fd.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

using util::is_file;

constexpr util::Logger kLog{"job"};

constexpr std::array<std::string_view, 5> kDevices = {"auto", "cuda", "directml", "mps", "cpu"};
constexpr std::size_t kMaxNameBytes = 64;
// New names tried for the job folder before giving up when each is taken.
constexpr int kFolderAttempts = 8;

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A model or profile name: 1 to 64 ASCII letters, digits, "-" or "_".
bool is_well_formed(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && std::all_of(name.begin(), name.end(), [](char c) {
           return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

util::Error failure(std::string text) { return util::Error{util::ErrorCode::invalid_input, std::move(text)}; }

// The stamp of a job folder's name: nanoseconds since 1970, at most the 20
// digits of the largest 64-bit value.
constexpr std::size_t kMaxStampDigits = 20;
// What a job writes in its folder besides the song's copies, longest of
// each kind: the marker's temporary name, the manifest's, the note of who
// asked, a stem (the longest name, in the longest format), and the deepest
// file of the worker's scratch folder.
constexpr std::array<std::string_view, 6> kLongestJobFiles = {
    ".trako-job-0000000000000000.lock.00000000", ".manifest.json.00000000.tmp", "requested-by.json",
    "stems/instrumental.flac", "trako-kovi-00000000/_kitdj_raw/karaoke/instrumental.wav",
    "trako-kovi-00000000/premium-instrumental.wav"};

// Whether the job's files fit with a job folder named after `name` and
// copies named after `stem`.
bool job_files_fit(const fs::path& base, std::string_view name, std::string_view stem, std::string_view format) {
  const fs::path folder = base / fmt::format("{}-{}", name, std::string(kMaxStampDigits, '0'));
  for (std::string_view rel : kLongestJobFiles)
    if (!fits_file_system(folder / rel)) return false;
  for (std::string_view kind : kSongCopyKinds)
    if (!fits_file_system(folder / fmt::format("{}{}{}", stem, kind, format))) return false;
  return true;
}

// Whether the open folder `dir` takes a new file named `name`: made
// exclusively, then removed again (only the very file made). 0, or the
// errno of the refusal.
int takes_name(int dir, const std::string& name) {
  util::UniqueFd made(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made) return errno;
  const auto id = util::file_id_at(made.get(), "");
  made.reset();
  if (id)
    (void)util::remove_proven_at(dir, name, name, util::Proof::file(*id));
  return 0;
}

// The name of a copy of the song that the new job folder `dir` (in `base`)
// refuses while it takes another, in Spanish; none when it takes them all.
// FAT and exFAT refuse ? : " * < > | and more, which would otherwise fail
// the job half-way with words that blame the folder.
std::optional<std::string> refused_copy_name(int dir, const fs::path& base, std::string_view input,
                                             std::string_view format) {
  for (std::string_view kind : kSongCopyKinds) {
    const std::string name = fmt::format("{}{}{}", song_stem(input), kind, format);
    const int refused = takes_name(dir, name);
    if (refused == 0 || refused == EEXIST) continue;
    // A folder that takes no file at all is not told here: the worker's
    // first write says why, with the folder's own sentence.
    auto probe = util::random_hex(8);
    if (!probe || takes_name(dir, ".trako-nombre-" + *probe) != 0) return std::nullopt;
    return util::refused_name_sentence(base, name);
  }
  return std::nullopt;
}

std::uint64_t stamp_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::string song_stem(std::string_view input) {
  // Python's PurePath.stem, as the worker has it.
  const std::string name = fs::path(std::string(input)).filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < name.size() ? name.substr(0, dot) : name;
}

std::string job_name(std::string_view input) {
  const fs::path file = fs::path(std::string(input)).filename();
  const std::string last = file.string();
  // "." and ".." name no file; a name whose only dot leads keeps it.
  if (last.empty() || last == "." || last == "..") return "job";
  const std::string stem = file.stem().string();
  if (stem.empty() || !util::is_valid_utf8(stem)) return "job";
  std::string name;
  for (char32_t c : util::to_code_points(stem)) name.push_back(is_ascii_alnum(c) ? static_cast<char>(c) : '-');
  return name;
}

bool fits_file_system(const fs::path& path) {
  if (path.native().size() >= PATH_MAX) return false;
  // New components are made on the file system of the nearest folder that
  // exists; those that exist fit already.
  fs::path existing = path;
  std::error_code ec;
  while (existing.has_relative_path() && !fs::is_directory(existing, ec)) existing = existing.parent_path();
  long name_max = ::pathconf(existing.empty() ? "/" : existing.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  for (const auto& part : path)
    if (part.native().size() > static_cast<std::size_t>(name_max)) return false;
  return true;
}

std::optional<std::string_view> job_paths_problem(const fs::path& base, std::string_view input,
                                                  std::string_view format) {
  if (job_files_fit(base, job_name(input), song_stem(input), format)) return std::nullopt;
  if (!job_files_fit(base, "x", "x", format)) return kOutputDirTooLong;
  return kSongNameTooLong;
}

std::optional<fs::path> chosen_output_folder(const lib::SeparateRequest& request) {
  // A request read from JSON is valid UTF-8; only a folder made of blanks is ignored.
  if (request.output_dir && util::is_valid_utf8(*request.output_dir)) {
    const std::string_view trimmed = util::trim_unicode_space(*request.output_dir);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  return std::nullopt;
}

util::Result<PreparedJob> prepare_job(const lib::ManagedState& app, const lib::AppState& state,
                                      const lib::SeparateRequest& request) {
  if (!is_file(request.input)) return failure("Archivo no encontrado: " + request.input);
  const lib::JobSettings settings = lib::fill_job_defaults(request);
  if (!is_one_of(settings.format, kOutputFormats)) return failure("Formato de salida no válido: " + settings.format);
  if (!is_one_of(settings.device, kDevices)) return failure("Dispositivo no válido: " + settings.device);
  if (!is_well_formed(settings.model) || !is_well_formed(settings.profile))
    return failure("Tipo de separación no válido.");

  const auto chosen = chosen_output_folder(request);
  const fs::path base = chosen.value_or(state.jobs_dir);
  const bool default_folder = !chosen;
  if (default_folder && state.jobs_dir_problem) return failure(*state.jobs_dir_problem);
  // Nothing is ever made relative to the working folder, which is whatever
  // folder the application was started in.
  if (!base.is_absolute()) return failure(fmt::format(fmt::runtime(kRelativeOutput), base.string()));

  // Met here rather than by the worker once the job has started: a path
  // the system cannot take would fail it half-way, untranslated.
  if (auto problem = job_paths_problem(base, request.input, settings.format)) return failure(std::string(*problem));

  PreparedJob job;
  job.input = request.input;
  job.name = job_name(request.input);
  job.model = settings.model;
  job.format = settings.format;
  job.device = settings.device;
  job.profile = settings.profile;
  job.shifts = settings.shifts;

  // A saved folder on a drive that is not connected now: its path leads to
  // whatever lies there without it (a mount point left empty, on the
  // internal disk), where nothing of the job may go.
  if (!default_folder)
    if (auto saved = app.try_get<lib::SavedJobRoots>())
      if (auto refused = saved->drive_not_connected(base)) return *refused;

  // The output folder is the user's, made when missing; the job folder in
  // it is made new for the job.
  std::error_code ec;
  fs::create_directories(base, ec);
  util::UniqueFd base_fd;
  if (!ec) {
    base_fd.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base_fd) ec = std::error_code(errno, std::generic_category());
  }
  // The next separation is one of the times the folders of interrupted runs go.
  if (base_fd) remove_stale_job_folders(base);
  for (int attempt = 0; !ec && attempt < kFolderAttempts && !job.folder; ++attempt) {
    job.folder_name = fmt::format("{}-{}", job.name, stamp_nanos());
    auto made = util::make_folder_at(base_fd.get(), job.folder_name, 0777);
    if (made) job.folder = std::make_shared<util::UniqueFd>(std::move(*made));
    else if (made.error().errnum != EEXIST) ec = std::error_code(made.error().errnum, std::generic_category());
  }
  if (!ec && !job.folder) ec = std::error_code(EEXIST, std::generic_category());
  if (ec) {
    std::string text = "No se pudo crear la carpeta de destino: " + ec.message();
    // Something other than a folder on the way (a file, a link that leads
    // nowhere) is what ENOTDIR says.
    const int errnum = ec.value() == EEXIST ? ENOTDIR : ec.value();
    if (auto e = util::folder_write_error(errnum, base, text)) return *e;
    return util::Error{util::ErrorCode::io,
                       "No se pudo crear la carpeta de destino: " + util::failure_reason(errnum, base), ec.value(),
                       std::move(text)};
  }
  job.output_dir = base / job.folder_name;
  // The job folder's name on the disk before anything of the job is: a job
  // said finished must survive a power cut with the folder that holds it.
  (void)util::flush_to_disk(base_fd.get());
  if (auto refused = refused_copy_name(job.folder->get(), base, request.input, settings.format)) {
    job.folder.reset();
    discard_job_folder(job.output_dir);
    return util::Error{util::ErrorCode::invalid_input, std::move(*refused)};
  }

  if (auto scope = app.try_get<lib::AssetScope>()) {
    if (auto allowed = scope->allow_directory(job.output_dir); !allowed) {
      // The folder made above goes with the failed start: a separation
      // that cannot start leaves nothing for the user to find.
      discard_job_folder(job.output_dir);
      return util::Error{util::ErrorCode::io, "No se pudo habilitar la carpeta de audio: " + allowed.error().message};
    }
  }
  return job;
}

void discard_job_folder(const fs::path& folder) {
  // rmdir only: an empty folder goes, anything in it (a mount included) stays.
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT)
    kLog("could not remove the unused job folder: {}", util::system_error_text(errno));
}

}  // namespace engine
