// SPDX-License-Identifier: MIT
// The output reader of a separation worker and the end of its job. It reads
// the worker's JSON lines into the job record and the progress events,
// collects the job's history, and when the worker has ended decides the
// outcome: finished (exit status 0 and manifest.json written, or stopped on
// a cancel after the manifest was written), failed, or cancelled (stopped
// before the manifest; what the run made in the job folder is then removed,
// and the folder when nothing else is left in it).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_file.h"
#include "account/redaction.h"
#include "engine/worker_run.h"
#include "util/child_process.h"
#include "util/json_read.h"

namespace engine {

// A worker's line longer than this is no progress line: it is dropped.
inline constexpr std::size_t kMaxWorkerLineBytes = 1u << 20;
// A worker still running this long after a cancel asked it to stop is killed.
inline constexpr std::chrono::milliseconds kStopGrace{5000};

inline constexpr std::string_view kJobFinishedMessage = "Trabajo finalizado";
inline constexpr std::string_view kJobCancelledMessage = "Separación cancelada";
// Added to a failed or cancelled job's end when its folder stays because it
// holds files the run did not make.
inline constexpr std::string_view kFolderKept = "Se ha conservado la carpeta «{}» porque contiene otros archivos.";
// A worker the system ended for want of memory, and what the user can do;
// the system's own account follows as the detail.
inline constexpr std::string_view kOutOfMemory =
    "El sistema detuvo la separación porque el equipo se quedó sin memoria. Cierra otros programas, elige un modo "
    "más ligero o prueba con una canción más corta.";
inline constexpr std::string_view kNoManifest =
    "El motor terminó sin guardar el resultado de la separación (falta manifest.json).";
// The Spanish words before the worker's own in the recent errors: its error
// event's text, its words on a write a folder refused, and the standard
// error of a worker that sent no error ({} how it ended: engine_ended_text).
inline constexpr std::string_view kWorkerFailedLead = "La separación no pudo completarse: ";
inline constexpr std::string_view kWorkerWriteRefusedLead = "El motor no pudo escribir un archivo: ";
// The same for a file its words name (the song, or one of the job's).
inline constexpr std::string_view kWorkerFileFailedLead = "El motor no pudo leer o escribir un archivo: ";
inline constexpr std::string_view kWorkerStderrLead = "{} Su salida de errores: ";

// How a worker that failed ended, in a Spanish sentence: "El motor terminó
// con el código de error 1." for an exit status, "El motor se detuvo de
// golpe: lo terminó la señal 9 (SIGKILL)." for a signal.
std::string engine_ended_text(const util::ExitStatus& status);

// Splits a byte stream into lines at line feeds (kept in the line); the
// bytes after the last line feed are one more line at the end. A line
// longer than `max_bytes` is dropped whole, so a runaway writer cannot fill
// the memory.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view line)>;
  explicit LineSplitter(std::size_t max_bytes = kMaxWorkerLineBytes) : max_(max_bytes) {}
  void feed(std::string_view bytes, const OnLine& on_line);
  void finish(const OnLine& on_line);
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t max_;
  std::string line_;
  bool overlong_ = false;
  std::size_t dropped_ = 0;
};

// What one JSON object line of the worker adds to the run's facts.
void observe_line(RunFacts& facts, const util::Json& line, std::uint64_t elapsed_ms);

// The job as the account file's recent jobs keep it.
account::RecentJob build_recent_job(const RunFacts& facts, const RunInfo& info, bool ok,
                                    std::optional<std::string> error_code, std::optional<std::string> detail);

// duration_ms, and device_used, device_name and device_fallback when known.
void add_run_details(const RunFacts& facts, util::Json& details);

// A failed run: the recent error and the recent job in the account file
// (when the account exists), and the "separation_failed" telemetry event.
// `detail` is the application's own sentence and the words it quotes (the
// worker's, the system's); `lead`, Spanish words before the recent error's
// detail; the job and the event keep the detail alone.
void report_job_failure(const WorkerRun& run, const account::ErrorWords& detail, const RunFacts& facts,
                        std::string_view lead = {});

// Reads the worker to its end and ends the job. Runs on a thread of its own.
void monitor_worker(WorkerRun& run);

}  // namespace engine
