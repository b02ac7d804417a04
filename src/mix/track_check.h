// SPDX-License-Identifier: MIT
// The check that keeps every track a command reads or exports inside its
// job folder: a path named by a manifest or by the page is resolved first,
// so ".." and links cannot lead it out.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace mix {

inline constexpr std::string_view kTrackOutsideJob = "La pista no pertenece a la carpeta de este trabajo.";
inline constexpr std::string_view kTrackMissingPrefix = "No se encuentra la pista: ";

// The canonical path of `track` when it is an absolute path whose canonical
// form lies strictly inside `job_folder` (itself canonical), compared
// component by component, and is a regular file. Else "No se encuentra la
// pista: <track>" when it cannot be resolved, or kTrackOutsideJob.
util::Result<std::filesystem::path> check_track_in_job(const std::filesystem::path& job_folder,
                                                       std::string_view track);

// Whether `inner` lies strictly inside `outer`, component by component.
bool is_strictly_inside(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace mix
