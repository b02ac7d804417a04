// SPDX-License-Identifier: MIT
// The plain-text Spanish diagnostic the user can send by e-mail: machine,
// settings, recent errors and recent jobs, with no file names, paths or
// e-mail addresses (the errors and jobs come from the already cleaned lists
// of the account file; the equipment lines are redacted here).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_file.h"
#include "engine/preflight.h"
#include "util/json_read.h"

namespace account {

// The operating system this program was built for, as the diagnostic names it.
#ifdef __APPLE__
inline constexpr std::string_view kBuildOs = "macos";
#else
inline constexpr std::string_view kBuildOs = "linux";
#endif

inline constexpr std::string_view kDiagnosticTitle = "TRAKO KOVI DJ — diagnóstico";

// "-" for null (and a missing member), a string's text, else compact JSON.
std::string json_text(const util::Json& value);

struct DiagnosticInputs {
  engine::ToolCheck tools;
  util::Json report;                       // the system report
  Settings consents;
  std::vector<std::string> recent_errors;  // oldest first, cleaned
  std::uint64_t now = 0;                   // Unix seconds
};

// The whole text, every line ending with a line feed.
std::string diagnostic_text(const DiagnosticInputs& in);

}  // namespace account
