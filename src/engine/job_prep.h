// SPDX-License-Identifier: MIT
// Turning a separation request into a job: the input checked, the defaults
// filled, the settings validated, and the job folder named and created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/job_types.h"
#include "lib/state.h"
#include "util/error.h"

namespace engine {

struct PreparedJob {
  std::string input;                // the request's, unchanged
  std::filesystem::path output_dir;  // the base folder joined with folder_name
  std::string name;                 // the job name
  std::string folder_name;          // "<name>-<stamp>"
  std::string model;
  std::string format;
  std::string device;
  std::string profile;
  std::uint32_t shifts = 1;
  // The run's scratch folder in output_dir, made by the launch and handed
  // to the worker; empty when none was made.
  std::string scratch;
};

// The file stem of the input with every character that is not an ASCII
// letter or digit replaced by "-"; "job" when there is no stem or it is not
// valid UTF-8.
std::string job_name(std::string_view input);

inline constexpr std::string_view kRelativeOutput = "La carpeta de destino debe ser una ruta completa: {}";

// Checks and fills the request and creates its job folder in the request's
// outputDir (trimmed), else in the jobs folder; then opens the folder to the
// web view when the shell registered its asset scope. Failures carry the
// Spanish text for the user as their message: a folder that cannot be
// written is named (util::folder_write_error), the default one refused at
// start-up gives its reason, a folder that is no absolute path is refused
// before anything is made. A failure after the job folder was made removes
// it.
util::Result<PreparedJob> prepare_job(const lib::ManagedState& app, const lib::AppState& state,
                                      const lib::SeparateRequest& request);

// Removes the folder of a job that did not start, while it is empty.
void discard_job_folder(const std::filesystem::path& folder);

}  // namespace engine
