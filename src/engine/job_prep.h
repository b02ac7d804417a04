// SPDX-License-Identifier: MIT
// Turning a separation request into a job: the input checked, the defaults
// filled, the settings validated, and the job folder named and created.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include "lib/job_types.h"
#include "lib/state.h"
#include "util/child_process.h"
#include "util/error.h"

namespace engine {

struct PreparedJob {
  std::string input;                // the request's, unchanged
  std::filesystem::path output_dir;  // the base folder joined with folder_name
  std::string name;                 // the job name
  std::string folder_name;          // "<name>-<stamp>"
  std::string model;
  std::string format;
  std::string device;
  std::string profile;
  std::uint32_t shifts = 1;
  // The run's scratch folder in output_dir, made by the launch and handed
  // to the worker; empty when none was made.
  std::string scratch;
  // The job folder as made, opened without following links; every write
  // and removal of the run there goes through it. None for a folder the
  // job did not make.
  std::shared_ptr<util::UniqueFd> folder;
};

// The file stem of the input with every character that is not an ASCII
// letter or digit replaced by "-"; "job" when there is no stem or it is not
// valid UTF-8.
std::string job_name(std::string_view input);

// The song's file stem as the worker names its copies: the name up to its
// last dot, unless the dot begins or ends the name.
std::string song_stem(std::string_view input);

// The stems' formats a job may ask for.
inline constexpr std::array<std::string_view, 3> kOutputFormats = {"wav", "mp3", "flac"};
// What follows the song's name in the job's copies of it: "<name>-original.<ext>".
inline constexpr std::array<std::string_view, 2> kSongCopyKinds = {"-original.", "-para-cantar."};

inline constexpr std::string_view kRelativeOutput = "La carpeta de destino debe ser una ruta completa: {}";
inline constexpr std::string_view kOutputDirTooLong =
    "El nombre de la carpeta de destino es demasiado largo para este equipo. Elige una carpeta con un nombre más "
    "corto.";
inline constexpr std::string_view kSongNameTooLong =
    "El nombre de la canción es demasiado largo para guardar sus pistas en esa carpeta. Cámbiale el nombre por uno "
    "más corto o elige otra carpeta.";

// Whether the path fits the file system it would be made on: every
// component at most the longest name of the nearest existing folder's file
// system (255 bytes when it cannot say), the whole shorter than PATH_MAX.
bool fits_file_system(const std::filesystem::path& path);

// Whether every file a job of the song `input` in `format` writes fits
// when its folder is made in `base`: the job folder (the job name and a
// stamp of up to 20 digits) and, inside it, the song's copies, the stems,
// the marker's and the manifest's temporary files and the deepest file of
// the scratch folder. None when they fit; else kOutputDirTooLong when even
// the shortest song name would not fit there, kSongNameTooLong otherwise.
std::optional<std::string_view> job_paths_problem(const std::filesystem::path& base, std::string_view input,
                                                  std::string_view format);

// The folder the request names for its job folder: its outputDir, trimmed;
// none when it names none (the jobs folder is used).
std::optional<std::filesystem::path> chosen_output_folder(const lib::SeparateRequest& request);

// Checks and fills the request and creates its job folder in the request's
// outputDir (trimmed), else in the jobs folder: a new folder, made for the
// job and held open (a name taken, or a folder that holds anything as
// opened, is never used); then opens the folder to the web view when the
// shell registered its asset scope. Failures carry the
// Spanish text for the user as their message: a folder that cannot be
// written is named (util::folder_write_error), the default one refused at
// start-up gives its reason, a folder that is no absolute path, and one in
// which the job's files would not fit (job_paths_problem), are refused
// before anything is made. A failure after the job folder was made removes
// it.
util::Result<PreparedJob> prepare_job(const lib::ManagedState& app, const lib::AppState& state,
                                      const lib::SeparateRequest& request);

// Removes the folder of a job that did not start, while it is empty.
void discard_job_folder(const std::filesystem::path& folder);

}  // namespace engine
