// SPDX-License-Identifier: MIT
#include "engine/locations.h"

#include <system_error>

#include "engine/installed.h"
#include "engine/program_files.h"
#include "util/fs.h"
#include "util/text.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

using util::is_file;
using util::is_dir;


// Environment values are text, so the path's native bytes go through util::utf8_lossy on their way
// into a variable.
std::string env_text(const fs::path& p) { return util::utf8_lossy(p.native()); }

}  // namespace

fs::path python_path(const lib::AppState& state) {
  // A user-named interpreter skips the downloaded engine; otherwise the engine's interpreter, when
  // engine_python finds one, is chosen over the one found at start-up.
  if (!state.python_override) {
    if (auto python = engine_python(state.engine_home)) {
      // Remembered: should it go under the open app, the app says so.
      note_downloaded_engine(state.engine_home);
      return *python;
    }
  }
  return state.python;
}

platform::EnvChanges worker_env(const lib::AppState& state) {
  platform::EnvChanges env;
  // The same test as python_path, so the engine's variables go only with the engine's own
  // interpreter.
  if (state.python_override || !engine_python(state.engine_home)) return env;
  if (const fs::path models = state.engine_home / "models"; is_dir(models))
    env.emplace_back("TRAKO_MODELS_DIR", env_text(models));
  // The test is on hf-home/hub, yet HF_HOME names hf-home itself and the hub cache names the
  // folder inside it.
  if (const fs::path hf = state.engine_home / "hf-home"; is_dir(hf / "hub")) {
    env.emplace_back("HF_HOME", env_text(hf));
    env.emplace_back("HUGGINGFACE_HUB_CACHE", env_text(hf / "hub"));
    env.emplace_back("HF_HUB_OFFLINE", "1");
  }
  return env;
}

std::optional<fs::path> find_ffmpeg_on_path(const platform::Environment& env) {
  auto path = env.get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    // An empty PATH entry gives the bare relative path "ffmpeg": for "/usr/bin::/bin" the
    // candidates are /usr/bin/ffmpeg, ffmpeg, then /bin/ffmpeg.
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "ffmpeg";
    if (is_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> ffmpeg_path(const lib::AppState& state, const platform::Environment& env) {
  if (state.ffmpeg) {
    if (is_file(*state.ffmpeg)) return *state.ffmpeg;
    if (is_file(*state.ffmpeg / "ffmpeg")) return *state.ffmpeg / "ffmpeg";
  }
  return find_ffmpeg_on_path(env);
}

}  // namespace engine
