// SPDX-License-Identifier: MIT
#include "engine/program_files.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "engine/installed.h"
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

namespace {

std::mutex g_seen_mutex;
// The engine data homes whose downloaded engine this run has used.
std::set<fs::path>& seen_engines() {
  static std::set<fs::path> seen;
  return seen;
}

// Only a file that is not there: one that cannot be looked at is no sign.
bool gone(const fs::path& file) {
  std::error_code ec;
  return !fs::exists(file, ec) && !ec;
}

}  // namespace

void note_downloaded_engine(const fs::path& engine_home) {
  std::lock_guard lock(g_seen_mutex);
  seen_engines().insert(engine_home);
}

bool program_files_gone(const lib::AppState& state) {
  if (std::any_of(state.program_files.begin(), state.program_files.end(), gone)) return true;
  if (state.python_override || engine_python(state.engine_home)) return false;
  {
    std::lock_guard lock(g_seen_mutex);
    if (!seen_engines().contains(state.engine_home)) return false;
  }
  return gone(state.python);
}

}  // namespace engine
