// SPDX-License-Identifier: MIT
#include "engine/program_files.h"

#include <algorithm>
#include <optional>

#include "util/fs.h"

namespace engine {
namespace fs = std::filesystem;

std::vector<fs::path> program_files_of(const platform::EnginePaths& paths) {
  std::optional<fs::path> ffmpeg;
  if (paths.ffmpeg) ffmpeg = util::is_file(*paths.ffmpeg) ? *paths.ffmpeg : *paths.ffmpeg / "ffmpeg";
  std::vector<fs::path> files;
  for (const auto& file : {std::optional(paths.worker_script), std::optional(paths.python), ffmpeg})
    if (file && util::lies_in(*file, paths.engine_folder) && util::is_file(*file)) files.push_back(*file);
  return files;
}

bool program_files_gone(const lib::AppState& state) {
  return std::any_of(state.program_files.begin(), state.program_files.end(), [](const fs::path& file) {
    // Only a file that is not there: one that cannot be looked at is no sign.
    std::error_code ec;
    return !fs::exists(file, ec) && !ec;
  });
}

}  // namespace engine
