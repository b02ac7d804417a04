// SPDX-License-Identifier: MIT
// Putting downloaded, verified packages into the engine data home: SHA-256
// of a file, unpacking a ZIP package into a fresh staging folder and moving
// the result into its place ("engine", "models" or "hf-home"), installing
// the two pieces of a two-piece model download, and the file operations the
// installer shares (removal, renames with retries, atomic writes).
//
// Unpacking never writes outside the staging folder: every entry's name and
// every link's target is checked before anything is written, entry names
// that climb out or hold a NUL are refused, every parent folder is opened
// without following links, symbolic links are created only after every
// file, and a link whose target holds a NUL, leaves the package or passes
// through another link is refused. A package that fails leaves the engine
// data home as it was: no staging folder, no half-moved items.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace engine {

inline constexpr std::string_view kInstallFailed = "El paquete descargado no se pudo instalar.";

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, or
// the system's error text.
util::Result<std::string> sha256_file(const std::filesystem::path& path);

// Unpacks the package into <engine_home>/.unpack-<32 hex> and puts it in
// place for `target` ("engine": the whole tree replaces the "engine"
// folder; "models", "hf-home": each top-level item replaces the item of the
// same name there, all of them or none). Any failure gives kInstallFailed,
// except a full disk or an engine data home that cannot be written: that
// gives the sentence naming the engine data home (util::folder_write_error),
// the cause as its detail. The cause is logged, and is_bad_package tells
// which kind of failure it was.
util::Result<void> install_package(const std::filesystem::path& package, const std::filesystem::path& engine_home,
                                   std::string_view target);

// Whether a failure of install_package (or of the two-piece install) lies
// in the package itself: not a ZIP archive, an entry or a link that breaks
// the rules, damaged data. Downloading the same verified bytes again would
// not mend it. Any other failure is the engine data home's (the disk full
// or over quota, a folder that cannot be written, a rename refused), after
// which the package is still good.
bool is_bad_package(const util::Error& error);

// A two-piece model download: the configuration package into "models",
// then the checkpoint file moved to models/<checkpoint_name>. Errors: the
// package's text, or the system's error text.
util::Result<void> install_models_package_task(const std::filesystem::path& engine_home,
                                               const std::filesystem::path& config_package,
                                               const std::filesystem::path& checkpoint,
                                               std::string_view checkpoint_name);

// Called on the unpack's thread before each file an unpack writes. Nothing
// sets it in the program; the test builds set it to hold an unpack half way.
using UnpackPause = void (*)();
void set_unpack_pause(UnpackPause pause);

// Removes a file, a link (never what it points at) or a folder with
// everything in it, without following any link inside; errors are ignored.
void remove_path(const std::filesystem::path& path);

// rename(2), tried up to 8 times 150 ms apart; the last try's system error
// text. Blocks the calling thread.
util::Result<void> rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to);

// A file of the engine data home written whole: the bytes go to
// "tmp-<32 hex>" beside it, flushed to the disk, then renamed over `path`.
// The folder must exist. The system's error text on failure.
util::Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace engine
