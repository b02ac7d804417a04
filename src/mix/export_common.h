// SPDX-License-Identifier: MIT
// What the two exports share: the check of the job folder they write into,
// the file-name rule for a label, FFmpeg's leading arguments and the limiter
// both graphs end their mixes with.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mix {

inline constexpr std::string_view kBadJobFolder = "La carpeta del trabajo no es válida.";

// Every mix goes through this limiter. `latency=1` makes FFmpeg compensate
// the limiter's look-ahead (its 5 ms attack): without it the mixed signal
// comes out about 220 samples late against the stems and the muted regions.
inline constexpr std::string_view kLimiter = "alimiter=limit=0.944:level=disabled:latency=1";

// The export's folder as the page named it (trimmed) and as it is on disk.
struct ExportFolder {
  std::string text;                 // trimmed of white space; replies are built on it
  std::filesystem::path canonical;  // where the files are written
};

// The trimmed text must be absolute and hold a regular file "manifest.json"
// (its contents are not read); the folder is then resolved. Every refusal is
// kBadJobFolder.
util::Result<ExportFolder> check_export_folder(std::string_view output_dir);

// The runs of ASCII letters and digits of the label, lowered, joined with
// "-"; "personalizada" when there is none.
std::string label_slug(std::string_view label);
// Whether the label holds an ASCII letter or digit.
bool has_slug_text(std::string_view label);

// "-hide_banner", "-nostdin", "-loglevel", "error", "-y": the output is the
// reservation's own new file (see export_common.cpp).
std::vector<std::string> base_args();

// Every time and volume in a filter graph: exactly 4 decimals.
std::string graph_number(double value);

}  // namespace mix
