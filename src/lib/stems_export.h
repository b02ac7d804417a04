// SPDX-License-Identifier: MIT
// The multi-stem MP4 export: a job's stems sorted into the four groups of
// the Stems layout, the groups and the master mixed and encoded by one
// FFmpeg run, and the "stem" box put into the file before it takes its
// name in the job folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "mix/running_exports.h"
#include "util/error.h"

namespace util {
class DriveWaiter;
}  // namespace util

namespace lib {

inline constexpr std::string_view kNoStemsToExport = "No hay pistas para exportar en formato Stems.";
inline constexpr std::string_view kStemsWhat = "stems";

struct ExportStemsRequest {
  std::string output_dir;
  std::map<std::string, std::string> stems;  // stem name to file path, in byte order of the names
  std::string label;
};

// Checks the folder and every stem's file (also those no group takes),
// renders the file and inserts its metadata; the file's path as text, in
// the folder as the request names it. Blocks for the whole FFmpeg run,
// which `running` can stop. One whose request answered without it
// (`waiter` gone) is not kept.
util::Result<std::string> export_ni_stems_file(const ExportStemsRequest& request, const std::filesystem::path& ffmpeg,
                                               mix::RunningExports& running,
                                               const util::DriveWaiter* waiter = nullptr);

}  // namespace lib
