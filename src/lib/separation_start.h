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
#include "lib/state.h"
#include "util/error.h"
#include "util/tasks.h"

namespace lib {

inline constexpr std::string_view kWaitForEngineDownload = "Espera a que termine la descarga del motor.";
inline constexpr std::string_view kModelDownloadInterrupted = "Se interrumpió la descarga de los modelos.";
inline constexpr std::string_view kMissingInput = "Archivo no encontrado: ";
// What an assistant reads in the record of a job that failed for want of a
// signed-in account.
inline constexpr std::string_view kSignInForAssistant =
    "Inicia sesión en TRAKO KOVI DJ para usarlo con IA. Abre la app y entra con tu cuenta KOVI DJ.";

// Runs a start to the launch of its worker. Returns the job folder's path,
// or the failure text as the error's message; a failed start leaves its
// record failed with that text (the signed-out code as kSignInForAssistant)
// and, unless it was the busy refusal or the signed-out code, a failed
// "separation_start" in the account file. Blocks while model packages
// download: run it on a task. The worker's reader runs on `tasks`.
util::Result<std::string> run_separation_job(const ManagedState& app, const SeparateRequest& request,
                                             std::string_view job_id,
                                             util::TaskRunner& tasks = util::TaskRunner::process());

}  // namespace lib
