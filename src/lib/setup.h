// SPDX-License-Identifier: MIT
// The core's part of the shell's set-up step, run once the event loop is
// about to start (and by the test-only command runner in its place).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/instance_lock.h"
#include "lib/state.h"
#include "mcp/bridge/bridge.h"
#include "platform/environment.h"
#include "util/error.h"

namespace lib {

// Builds the Account from account.json in the application data folder,
// saving it at once when an identifier was made or the file was damaged,
// and registers it. Without a home folder the account lives in memory only
// (nothing is registered twice).
void register_account(ManagedState& state, const platform::Environment& env);

// The application data folder, created with its missing parents and made
// private to the user (mode 0700): it holds the bridge file's token. A
// folder kept elsewhere through a link is returned as the folder it leads
// to. Fails only when there is no home folder; a folder that cannot be
// created or changed is logged and returned all the same (later writes
// report it).
util::Result<std::filesystem::path> prepare_data_dir(const platform::Environment& env);

// A set-up step that failed and that the application runs without: the log
// line "<step><error>" on standard error, as it always reads, and the recent
// error "<lead><error>", the Spanish words of a problem report with the
// error as their detail (the data folder hidden).
inline constexpr std::string_view kTrayStep = "tray: ";
inline constexpr std::string_view kTrayFailedLead = "No se pudo poner el icono de TRAKO en la bandeja del sistema: ";
inline constexpr std::string_view kBridgeStep = "mcp bridge: ";
inline constexpr std::string_view kBridgeFailedLead = "Los asistentes de IA no podrán conectar con TRAKO: ";
void report_step_failure(const ManagedState& state, const std::filesystem::path& data_dir, std::string_view step,
                         std::string_view lead, std::string_view error);

// What a start says when its bridge could not be made: the notice its
// window shows (a heading and its explanation), and the sentence for the
// assistant whose call it was started for (send_start_report). A data folder
// that cannot take a file (a full disk, read-only, no permission) is named
// with what to do; any other failure keeps the system's words.
struct BridgeProblem {
  std::string heading;
  std::string detail;
  std::string for_assistant;
};
BridgeProblem bridge_problem(const util::Error& error, const std::filesystem::path& data_dir);

// The assistant's sentence for a data folder that refuses files with
// `errnum` (util::is_folder_write_problem); none for any other errno.
std::optional<std::string> data_folder_problem_for_assistant(int errnum, const std::filesystem::path& data_dir);

// The set-up step before any window shows, in `data_dir` (what
// prepare_data_dir answered for `env`): the account, tray.json, the folder
// where the waveform decoder keeps its peaks, the sweeps of
// the jobs folder's leftovers of interrupted runs and of the engine home's
// staging folders of interrupted installs (each on a task of its own), and
// the bridge itself, serving `tools` (the assistant tools when empty). A bridge
// failure is logged as "mcp bridge: <text>" and kept in the account's
// recent errors (report_step_failure); the process that started this run
// for an assistant hears whether the bridge came up (send_start_report).
// Answers the bridge's problem for the window to show, none when it runs.
std::optional<BridgeProblem> setup_core(ManagedState& state, const platform::Environment& env,
                                        const std::filesystem::path& data_dir, mcp::bridge::ToolHandler tools = {});

// What a data folder removed while the app runs took with it, made again:
// the folder (private), this run's lock on it (`lock` is replaced when the
// file it locked has gone) and the bridge file (restore_bridge_file).
// Answers whether anything was made again; nothing is written once another
// run holds the folder, nor through a link (or anything but a folder) put
// in its place (ELOOP, ENOTDIR). Error: the folder's or the bridge file's,
// with the system's errno (bridge_problem says it).
util::Result<bool> restore_data_folder(const ManagedState& state, const std::filesystem::path& data_dir,
                                       InstanceLock& lock);

// After restore_data_folder made the folder again: writes back what this
// run holds in memory of what the folder held, where it is gone: the
// account (account.json: the sign-in, the consents, the recent errors and
// jobs) and the folders where jobs were saved (job-roots.json). Whether
// anything was written; failures are logged.
bool restore_kept_files(const ManagedState& state);

// Writes mcp-bridge.json (the compact line `json`) into `data_dir`: the
// folder made private (never through a link in its place), the temporary "mcp-bridge.json.tmp" created anew and
// exclusively with mode 0600 (never through a link left under its name),
// flushed to the disk, then renamed over the file. Error: "bridge file: "
// and the system's text.
util::Result<void> write_bridge_file(const std::filesystem::path& data_dir, std::string_view json);

}  // namespace lib
