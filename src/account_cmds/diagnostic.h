// SPDX-License-Identifier: MIT
// The system report as the diagnostic and the problem reports gather it,
// and export_diagnostic, which writes the diagnostic text into the user's
// Downloads folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "account/account.h"
#include "lib/state.h"
#include "platform/environment.h"
#include "util/error.h"
#include "util/json_read.h"

namespace account_cmds {

// The system report: the machine's facts (with the given tool snapshot, else
// the cached or a fresh preflight's), the consents, the installed engine and
// packages, whether a user is signed in, and the recent jobs. Blocks up to
// about 10.5 s on the probes; never fails. The probes get the application
// data folder of `env`.
util::Json gather_system_report(account::Account& account, const lib::EngineManager& engine,
                                 std::optional<util::Json> snapshot, const platform::Environment& env);

// The folder the diagnostic goes to: the user's Downloads folder, else
// (without a home folder) the application data folder. The error's message
// is the reason.
util::Result<std::filesystem::path> diagnostic_folder(const platform::Environment& env);

// Writes `text` to a new file "trako-kovi-diagnostico-<secs>.txt" in
// `folder` ("-2", "-3" ... before ".txt" when that name is taken). The file
// is created, never opened: an existing file or link of that name is left
// alone. The error's message is the system's text.
util::Result<std::filesystem::path> write_new_diagnostic(const std::filesystem::path& folder, std::uint64_t now,
                                                         std::string_view text);

// Runs the preflight, gathers the report with its snapshot, writes the text
// and answers the file's full path. Errors: "diagnostic folder: <reason>",
// "diagnostic write: <reason>".
util::Result<std::string> export_diagnostic(account::Account& account, const lib::EngineManager& engine,
                                            const platform::Environment& env);

}  // namespace account_cmds
