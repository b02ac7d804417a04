// SPDX-License-Identifier: MIT
// The application's own files going away while it runs: its package removed
// or updated under it. The engine folder's launcher, interpreter and FFmpeg
// found at start are noted then; one that is gone later means the running
// program no longer matches what is installed, and the user must start it
// again rather than read an interpreter's complaint about a missing file.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "lib/state.h"
#include "platform/engine.h"

namespace engine {

inline constexpr std::string_view kProgramFilesGone =
    "TRAKO se desinstaló o se actualizó mientras estaba abierta. Ciérrala y vuelve a abrirla.";

// The files of the engine folder that the resolved engine names and that
// exist now: the launcher, and the interpreter and FFmpeg when they lie in
// that folder.
std::vector<std::filesystem::path> program_files_of(const platform::EnginePaths& paths);

// Notes that the downloaded engine of `engine_home` (its interpreter) was
// found and used.
void note_downloaded_engine(const std::filesystem::path& engine_home);

// Whether one of the files noted at start is gone, or the downloaded engine
// used earlier in this run has gone with its interpreter (the engine data
// home emptied under the open app, wherever that folder is) and no other
// interpreter is there to take its place.
bool program_files_gone(const lib::AppState& state);

}  // namespace engine
