// SPDX-License-Identifier: MIT
// The front door of a separation: registers the job, refuses a second job
// while one runs, installs the on-demand model packages the profile still
// needs, prepares the job folder and launches the worker. The worker's
// reader ends the job (engine/worker_monitor.h). Used by start_separation
// and by the assistants' job task.
#pragma once

#include <string>
#include <string_view>

#include "lib/job_types.h"
#include "lib/start_slot.h"
#include "lib/state.h"
#include "util/error.h"
#include "util/tasks.h"

namespace lib {

inline constexpr std::string_view kWaitForEngineDownload = "Espera a que termine la descarga del motor.";
inline constexpr std::string_view kModelDownloadInterrupted = "Se interrumpió la descarga de los modelos.";
inline constexpr std::string_view kMissingInput = "Archivo no encontrado: ";
// Then the path and kInputNotPermittedHint.
inline constexpr std::string_view kInputNotPermitted = "No tienes permiso para leer el archivo: ";
inline constexpr std::string_view kInputNotPermittedHint = ". Cambia sus permisos o cópialo a una carpeta tuya.";
// What an assistant reads in the record of a job that failed for want of a
// signed-in account.
inline constexpr std::string_view kSignInForAssistant =
    "Inicia sesión en TRAKO KOVI DJ para usarlo con IA. Abre la app y entra con tu cuenta KOVI DJ.";

// Runs a start to the launch of its worker. Returns the job folder's path,
// or the failure text as the error's message. A start that finds another
// one under way or a worker running is refused at once with the busy text
// and leaves nothing: no record, no tray label, no account entry. Any other
// failed start leaves its record failed with that text (the signed-out code
// as kSignInForAssistant) and, unless it was the signed-out code, a failed
// "separation_start" in the account file. Blocks while model packages
// download: run it on a task. The worker's reader runs on `tasks`.
util::Result<std::string> run_separation_job(const ManagedState& app, const SeparateRequest& request,
                                             std::string_view job_id,
                                             util::TaskRunner& tasks = util::TaskRunner::process());
// The same for a start that took the slot already (reserve_start for
// `job_id`): the assistant's, which answers before its job runs. The slot
// is given back when the start fails, or taken over by the worker.
util::Result<std::string> run_separation_job(const ManagedState& app, const SeparateRequest& request,
                                             std::string_view job_id, StartReservation reservation,
                                             util::TaskRunner& tasks = util::TaskRunner::process());

}  // namespace lib
