// SPDX-License-Identifier: MIT
// The worker's preflight: the application asks the worker itself whether it
// can run (--preflight) and combines its answer with what it checks on its
// own (FFmpeg, the interpreter, the launcher script, the downloaded engine).
// The result is what detect_tools shows, what the diagnostic prints and, as
// the tool snapshot, what the system report carries; the last one is kept.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/state.h"
#include "platform/environment.h"
#include "util/child_process.h"
#include "util/guarded.h"
#include "util/json_read.h"

namespace engine {

// One preflight run. Field names follow the detect_tools reply.
struct ToolCheck {
  std::string device;   // "cuda", "directml", "mps", "cpu"; "unknown" without a usable answer
  std::string message;  // one Spanish status sentence
  std::optional<std::string> device_label;
  std::optional<std::string> gpu_name;
  std::optional<std::string> torch;
  std::optional<util::Json> backends;  // the worker's, unread
  bool ffmpeg = false;
  bool python = false;
  bool worker = false;
  bool cuda = false;
  bool directml = false;
  bool audio_separator = false;
  bool roformer_model = false;
  bool karaoke_model = false;
  bool drumsep_model = false;
  bool operator==(const ToolCheck&) const = default;
};

inline constexpr std::string_view kMissingComponents =
    "Faltan componentes de la aplicación. Vuelve a ejecutar el instalador completo para repararla.";
inline constexpr std::string_view kNoAnswer =
    "El motor no respondió como se esperaba. Vuelve a ejecutar el instalador para repararlo.";
inline constexpr std::string_view kNoFfmpeg =
    "No se encuentra FFmpeg, que hace falta para leer el audio. Vuelve a ejecutar el instalador para repararlo.";
inline constexpr std::string_view kReadyCpu = "Listo · Procesamiento local en CPU. No necesitas configurar nada.";

// A worker that has not answered by then is killed: a hung interpreter must
// not hang detect_tools, the diagnostic or the system report.
inline constexpr std::chrono::milliseconds kPreflightDeadline{120'000};

struct PreflightOptions {
  std::chrono::milliseconds deadline = kPreflightDeadline;
};

// The application's own FFmpeg finding: "ffmpeg" on PATH, else the
// configured FFmpeg folder holding "ffmpeg", else a configured file whose
// name begins with "ffmpeg".
bool preflight_ffmpeg_found(const lib::AppState& state, const platform::Environment& env);

// The ToolCheck of a worker that ran: its standard output and exit status,
// the application's FFmpeg finding, and whether the downloaded engine's
// models count as present whatever the answer says.
ToolCheck tool_check_from_answer(std::string_view stdout_bytes, const util::ExitStatus& status, bool ffmpeg_found,
                                 bool models_installed);

// Runs the worker's preflight and waits for it (at most the deadline); never
// fails: every problem becomes the message and the flags. Stores a copy of
// the result in the preflight cache. Blocks: run it off the main thread.
ToolCheck preflight(const lib::AppState& state, const PreflightOptions& options = {});

// The last preflight's result; empty until the first run ends.
util::Guarded<std::optional<ToolCheck>>& preflight_cache();

// The tool snapshot of the system report; keys in ascending byte order.
util::Json tools_snapshot_json(const ToolCheck& check);

}  // namespace engine
