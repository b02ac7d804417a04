// SPDX-License-Identifier: MIT
// Finding the separation engine at start-up: the engine folder, the worker's
// interpreter and launcher script, FFmpeg and the jobs folder; and the
// environment that every worker inherits from the application.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "util/error.h"

namespace platform {

inline constexpr std::string_view kEngineNotFound =
    "No se encontró el motor incluido. Vuelve a ejecutar el instalador completo de TRAKO KOVI DJ.";

// trako-kovi.config.json in an engine folder, written by the installer.
// Values that do not begin with "/" are relative to that folder.
struct InstallConfig {
  std::optional<std::string> python;
  std::optional<std::string> ffmpeg_bin;  // the executable, or a folder holding it
  std::optional<std::string> jobs_dir;
};

// The configuration in `text` (one leading U+FEFF allowed): an object whose
// members "python", "ffmpeg_bin" and "jobs_dir" are each a string or null
// (other keys ignored, one of those three twice refused), or an array of exactly those
// three values. None when the text is anything else.
std::optional<InstallConfig> parse_install_config(std::string_view text);
// The same for a file; none when it cannot be read or parsed.
std::optional<InstallConfig> read_install_config(const std::filesystem::path& file);

// <folder>/bin/python3 then <folder>/bin/python; the other way round when
// the folder's name begins with ".venv". Does not look at the disk.
std::array<std::filesystem::path, 2> find_python(const std::filesystem::path& folder);

// The first of <engine>/tools/ffmpeg/bin, <engine>/tools/ffmpeg and
// <engine>/ffmpeg/bin that holds a file named "ffmpeg".
std::optional<std::filesystem::path> engine_ffmpeg_dir(const std::filesystem::path& engine_folder);

inline constexpr std::string_view kDataHomeNotOwn =
    "No se puede usar la carpeta «{}»: no es solo tuya. Elige otra carpeta de destino.";

struct EnginePaths {
  std::filesystem::path engine_folder;  // holds worker/separate.py
  std::filesystem::path worker_script;
  std::filesystem::path python;
  std::filesystem::path jobs_dir;
  std::optional<std::filesystem::path> ffmpeg;  // the executable or its folder
  bool python_override = false;                 // the interpreter came from TRAKO_KOVI_PYTHON
  // Why the jobs folder could not be made, for the log; none when it was.
  std::optional<std::string> jobs_dir_error = std::nullopt;
  // When the jobs folder may not be used at all (its data home was
  // refused): the Spanish sentence, naming the folder, that a job meant
  // for it answers.
  std::optional<std::string> jobs_dir_problem = std::nullopt;
};

// What the resolution reads besides the file system.
struct EngineInputs {
  Environment env;
  std::optional<std::filesystem::path> executable;  // none when the system cannot tell
  static EngineInputs from_process();
};

// Folders that may hold the engine, in the order they are tried:
// TRAKO_KOVI_HOME (not empty, valid UTF-8); the bundle's resources folder
// (<bundle>/Contents/Resources beside a "MacOS" folder holding the program,
// and the "engine" folder beside the program, where the build and the Linux
// install put it); then the program's folder and its ancestors, ten in all.
// The working folder is not searched: whoever controls it could otherwise
// have the application run an interpreter of their choosing.
std::vector<std::filesystem::path> engine_candidates(const EngineInputs& in);

// The engine, or kEngineNotFound. Creates the jobs folder. A jobs folder
// that cannot be made (a read-only home) or whose data home is refused
// does not fail the resolution: the engine is the one beside the program
// whatever the home allows, and the job start names the folder (the
// reasons are in jobs_dir_error and jobs_dir_problem).
util::Result<EnginePaths> resolve_engine(const EngineInputs& in);

// What the application runs with when the engine is not found: the first
// candidate folder (else "."), its script, worker/.venv/bin/python in it,
// the data home's jobs folder (not created), no FFmpeg.
EnginePaths degraded_engine_paths(const EngineInputs& in);

// The variables start-up sets for every worker, given the process's
// environment: FFmpeg's folder first on PATH; HF_HOME,
// HUGGINGFACE_HUB_CACHE and (unless set) HF_HUB_OFFLINE=1 when the engine's
// worker folder holds a model cache (hf-home/hub); TRAKO_KOVI_HOME unless set.
EnvChanges worker_environment(const EnginePaths& paths, const Environment& env);

}  // namespace platform
