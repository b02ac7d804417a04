// SPDX-License-Identifier: MIT
#include "engine/preflight.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "engine/installed.h"
#include "engine/locations.h"
#include "engine/program_files.h"
#include "util/fs.h"
#include "util/text.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

using util::is_file;


// A configured file counts as FFmpeg only if its name is at least this many bytes and starts with
// "ffmpeg". For example, "ffmpeg.exe" passes and "ffmp" does not.
constexpr std::size_t kMinFfmpegNameBytes = 6;  // "ffmpeg" itself

// A result without a usable answer: only the application's own checks.
ToolCheck without_answer(std::string message, bool python, bool worker, bool ffmpeg) {
  // Only the application's own three checks are set here. Every flag the worker would report
  // (cuda, directml, the models) stays false, and device reads "unknown".
  ToolCheck check;
  check.device = "unknown";
  check.message = std::move(message);
  check.python = python;
  check.worker = worker;
  check.ffmpeg = ffmpeg;
  return check;
}

// Gives nullopt both for a missing key and for one of the wrong type, so the callers' value_or
// default covers both. For example, "cuda_available": "yes" reads as false.
std::optional<bool> bool_member(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> text_member(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Stores a copy under the cache's guard and returns the check unchanged. Each call replaces the
// previous result, so the cache only ever holds the latest run.
ToolCheck remember(ToolCheck check) {
  preflight_cache().with([&](std::optional<ToolCheck>& slot) { slot = check; });
  return check;
}

// An absent optional becomes JSON null, so the snapshot carries the key either way.
util::Json text_or_null(const std::optional<std::string>& text) { return text ? util::Json(*text) : util::Json(); }

}  // namespace

// Tried in order: PATH first, then the configured path as a folder holding "ffmpeg", then the
// configured path as the file itself. In the last case its name must also be valid UTF-8.
bool preflight_ffmpeg_found(const lib::AppState& state, const platform::Environment& env) {
  if (find_ffmpeg_on_path(env)) return true;
  if (!state.ffmpeg) return false;
  if (is_file(*state.ffmpeg / "ffmpeg")) return true;
  const std::string name = state.ffmpeg->filename().string();
  return is_file(*state.ffmpeg) && util::is_valid_utf8(name) && name.size() >= kMinFfmpegNameBytes &&
         name.starts_with("ffmpeg");
}

ToolCheck tool_check_from_answer(std::string_view stdout_bytes, const util::ExitStatus& status, bool ffmpeg_found,
                                 bool models_installed) {
  // Each output line is parsed on its own, and lines that are not JSON are skipped. The lossy
  // conversion keeps invalid bytes from stopping the parse.
  std::vector<util::Json> values;
  const std::string text = util::utf8_lossy(stdout_bytes);
  for (std::string_view piece : util::split_lines(text)) {
    auto value = util::read_json_sorted(util::trim_unicode_space(piece), {.reject_duplicate_keys = false});
    if (value) values.push_back(std::move(*value));
  }
  // Scanning from the end, the last object with a string "error" wins. The loop stops at the first
  // one found.
  std::optional<std::string> error;
  for (auto it = values.rbegin(); it != values.rend() && !error; ++it)
    if (it->is_object()) error = text_member(*it, "error");

  // The first object whose "stage" is "preflight" is the answer, and any later ones are ignored. A
  // missing or non-string "stage" compares unequal.
  const util::Json* answer = nullptr;
  for (const util::Json& v : values) {
    if (v.is_object() && text_member(v, "stage") == "preflight") {
      answer = &v;
      break;
    }
  }
  // The worker did run, so python and worker are reported true. A trailing {"error":"x"} gives the
  // message "El motor no pasó la comprobación: x".
  if (!answer) {
    std::string message = error ? fmt::format("El motor no pasó la comprobación: {}", *error) : std::string(kNoAnswer);
    return without_answer(std::move(message), true, true, ffmpeg_found);
  }

  ToolCheck check;
  check.cuda = bool_member(*answer, "cuda_available").value_or(false);
  check.directml = bool_member(*answer, "directml_available").value_or(false);
  check.device = text_member(*answer, "device").value_or("cpu");
  check.device_label = text_member(*answer, "device_label");
  check.gpu_name = text_member(*answer, "gpu_name");
  check.torch = text_member(*answer, "torch");
  if (auto it = answer->find("backends"); it != answer->end()) check.backends = *it;
  check.audio_separator = bool_member(*answer, "audio_separator").value_or(false);
  // The application's finding is used only when the worker omits the key. A worker's explicit
  // false wins even when FFmpeg was found.
  check.ffmpeg = bool_member(*answer, "ffmpeg").value_or(ffmpeg_found);

  const std::string gpu = check.gpu_name.value_or("GPU");
  // Missing FFmpeg comes first. An error line counts only with a failed exit, so with exit 0 the
  // message still reads ready. "mps" or any other device falls through to the CPU sentence.
  if (!check.ffmpeg) check.message = kNoFfmpeg;
  else if (error && !status.success()) check.message = fmt::format("El motor no pasó la comprobación: {}", *error);
  else if (check.device == "directml") check.message = fmt::format("Listo · DirectML (AMD/Intel) · {}", gpu);
  else if (check.device == "cuda") check.message = fmt::format("Listo · NVIDIA CUDA · {}", gpu);
  else check.message = kReadyCpu;

  // When the downloaded engine counts as installed, all three models read true whatever the worker
  // says.
  check.roformer_model = models_installed || bool_member(*answer, "roformer_model").value_or(false);
  check.karaoke_model = models_installed || bool_member(*answer, "karaoke_model").value_or(false);
  check.drumsep_model = models_installed || bool_member(*answer, "drumsep_model").value_or(false);
  check.python = true;
  check.worker = true;
  return check;
}

ToolCheck preflight(const lib::AppState& state, const PreflightOptions& options) {
  // The same environment serves the PATH lookup for FFmpeg and, once the worker's variables are
  // added, the spawned worker.
  platform::Environment env = platform::Environment::for_children();
  const bool ffmpeg = preflight_ffmpeg_found(state, env);
  const fs::path python = python_path(state);
  const bool python_ok = is_file(python);
  const bool worker_ok = is_file(state.worker_script);
  // Files that were there at start and are gone now (before the check or
  // while it ran) mean the program was removed or updated under the app.
  const auto answered = [&](ToolCheck check) {
    // Runs after the result is known, so files that vanished during the run also replace it. The
    // interpreter and script are checked again at that moment.
    if (program_files_gone(state))
      check = without_answer(std::string(kProgramFilesGone), is_file(python), is_file(state.worker_script), ffmpeg);
    return remember(std::move(check));
  };
  // With a missing interpreter or script nothing is spawned, but the result is still stored.
  if (!python_ok || !worker_ok)
    return answered(without_answer(std::string(kMissingComponents), python_ok, worker_ok, ffmpeg));

  // Variables from worker_env replace inherited ones of the same name.
  for (auto& [name, value] : worker_env(state)) env.set(name, value);
  util::SpawnOptions spawn;
  spawn.env = env.entries();
  spawn.in = util::Stdio::null;
  // A group of its own, so that the deadline ends the interpreter together
  // with whatever it started (probes, helpers), not the interpreter alone.
  spawn.new_process_group = true;
  const std::vector<std::string> argv = {python.string(), "-X", "utf8", state.worker_script.string(),
                                         "--preflight", "--device", "auto"};
  // Known to the exit, which ends the check with the worker.
  auto ran = state.preflights->run_captured(argv, spawn, options.deadline);
  if (!ran) {
    std::string error = ran.error().message;
    // Only the text after the last ": " is kept. For example, "spawn: python: No such file"
    // becomes "No such file".
    if (auto colon = error.rfind(": "); colon != std::string::npos) error.erase(0, colon + 2);
    return answered(without_answer(fmt::format("No se pudo ejecutar preflight: {}", error), true, true, ffmpeg));
  }
  // This path stores the result through remember alone, without the program-files check. With the
  // default deadline, 120000 ms shows as "120 s".
  if (ran->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count();
    return remember(without_answer(fmt::format("El motor no respondió a la comprobación en {} s. Vuelve a ejecutar "
                                               "el instalador para repararlo.",
                                               seconds),
                                   true, true, ffmpeg));
  }
  // The separation start fetches the on-demand models whenever the engine
  // package is in place, a package of the engine still missing or not.
  const bool models = !state.python_override && engine_installed(state.engine_home);
  return answered(tool_check_from_answer(ran->out, ran->status, ffmpeg, models));
}

util::Guarded<std::optional<ToolCheck>>& preflight_cache() {
  // Never destroyed: a preflight still running at exit may store into it.
  static auto* cache = new util::Guarded<std::optional<ToolCheck>>();
  return *cache;
}

util::Json tools_snapshot_json(const ToolCheck& c) {
  // The snapshot carries neither the message nor backends, and the model flags are nested under
  // "models".
  return util::Json{
      {"device", c.device},
      {"device_label", text_or_null(c.device_label)},
      {"gpu_name", text_or_null(c.gpu_name)},
      {"torch", text_or_null(c.torch)},
      {"cuda", c.cuda},
      {"directml", c.directml},
      {"ffmpeg", c.ffmpeg},
      {"python", c.python},
      {"worker", c.worker},
      {"models",
       {{"audio_separator", c.audio_separator},
        {"roformer", c.roformer_model},
        {"karaoke", c.karaoke_model},
        {"drumsep", c.drumsep_model}}},
  };
}

}  // namespace engine
