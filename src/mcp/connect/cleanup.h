// SPDX-License-Identifier: MIT
// The uninstall cleanup (`trako-kovi --uninstall-cleanup`): removes the
// engine data this application downloaded or unpacked and its entries in
// the assistants' configuration files, and keeps the user's work: the jobs
// folder, the user's other settings and everything it does not recognise.
//
// Removal goes through descriptors of folders opened without following
// links, so a link swapped in for a folder while the cleanup runs is removed
// as a link and never followed into the folder it names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"

namespace mcp::connect {

// The problems met, in order; nothing is recorded for what went well.
using Messages = std::vector<std::string>;

// The folders the cleanup may empty: the executable's folder and the
// default engine data home (HOME's, else the temporary folder's; the
// override variable is not consulted), each only when its last component is
// "TRAKO KOVI DJ", without repeats.
std::vector<std::filesystem::path> engine_roots(const std::optional<std::filesystem::path>& executable,
                                                const platform::Environment& env);

// Removes the engine's entries of one root (engine, models, hf-home,
// downloads, worker, tools, the catalog and install files and their
// leftovers, unpack folders with their locks and replaced folders, and a
// jobs folder that holds only folders), sparing the jobs folder its install
// configuration names; then the root itself when that leaves it empty and it
// is this user's own.
void remove_engine_data(const std::filesystem::path& root, Messages& messages);

// Take the server entry out of each file as a text edit; a backup is made
// before a file changes.
void remove_claude_entry(const std::filesystem::path& file, std::uint64_t stamp, Messages& messages);
void remove_codex_entry(const std::filesystem::path& file, std::uint64_t stamp, Messages& messages);

// Said, and nothing else done, while the application runs: removing its
// engine under it would leave it failing in the middle of its next job.
inline constexpr std::string_view kAppStillOpen =
    "TRAKO KOVI DJ está abierta. Ciérrala y vuelve a ejecutar la desinstalación: no se ha borrado nada.";

struct CleanupInputs {
  std::optional<std::filesystem::path> executable;
  platform::Environment env;
  std::optional<std::filesystem::path> claude_config;
  std::optional<std::filesystem::path> codex_config;
  std::uint64_t stamp = 0;
  // The application's data folder, whose instance lock a running
  // application holds; none when there is none.
  std::optional<std::filesystem::path> data_dir = std::nullopt;
};

// The whole cleanup on explicit inputs, unless the application runs (then
// only kAppStillOpen); answers the problems met. The application cannot
// start while the cleanup runs.
Messages run_cleanup(const CleanupInputs& inputs);

// The cleanup for this process: runs it and writes each problem as one line
// on standard error (line breaks inside a message become blanks).
void uninstall_cleanup();

}  // namespace mcp::connect
