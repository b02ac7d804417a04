// SPDX-License-Identifier: MIT
// Per-user folders and the program's own location. The folders come from
// the environment (HOME, and XDG_DATA_HOME for the data folder), never from
// the user database: assistants start the program with the environment
// they have, and both copies must find the same folders in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "util/error.h"

namespace platform {

inline constexpr std::string_view kAppId = "com.kovidj.trakokovi";
inline constexpr std::string_view kEngineHomeName = "TRAKO KOVI DJ";

// Where per-user application data lives below a home folder:
// "Library/Application Support" on macOS, ".local/share" elsewhere.
std::filesystem::path user_data_root(const std::filesystem::path& home);

// The application's data folder, the one place both the application and
// the assistant process (which looks for mcp-bridge.json there) take it
// from: on Linux $XDG_DATA_HOME/<kAppId> when XDG_DATA_HOME is an absolute
// path (as the desktop shell has it), else HOME (an absolute path) joined
// with the data root and kAppId; none without either.
std::optional<std::filesystem::path> app_data_dir(const Environment& env);

// The same folder, by the name the shell's code uses.
inline std::optional<std::filesystem::path> shell_data_dir(const Environment& env) { return app_data_dir(env); }

// `dir` as a folder of this user's alone: created with mode 0700 when
// missing; refused when it is a link, not a folder, or another user's (who
// could have put an interpreter in it for us to run); write access for
// others is taken away. Its parent must exist.
util::Result<std::filesystem::path> own_private_folder(const std::filesystem::path& dir);

// TMPDIR when it is an absolute path, else the system's per-user temporary
// folder: on macOS the one the system reports; elsewhere XDG_RUNTIME_DIR
// when it is an absolute path, else our own folder /tmp/trako-kovi-<uid>
// (own_private_folder). /tmp itself is shared: anyone may create a name in
// it first. An error when that folder is refused.
util::Result<std::filesystem::path> temp_dir(const Environment& env);

// The override trimmed, when not blank; else the trimmed home joined with the
// data root and kEngineHomeName, when not blank; else fallback/kEngineHomeName.
std::filesystem::path default_engine_home(const std::optional<std::string>& home,
                                          const std::optional<std::string>& override_dir,
                                          const std::filesystem::path& fallback);

// The engine data home: default_engine_home of HOME, TRAKO_ENGINE_HOME and
// temp_dir (values that are not valid UTF-8, or not absolute paths, count as
// unset). The folder in the temporary folder is made ours
// (own_private_folder) before it is used; an error, naming the folder and
// why (with the errno when a system call refused it), when it cannot be.
util::Result<std::filesystem::path> engine_home(const Environment& env);

// The folder engine_home names, whether or not it would refuse it.
std::filesystem::path engine_home_folder(const Environment& env);

// What the application takes as the engine data home when engine_home
// refuses one: a path below a device file, where nothing can be found,
// read or created.
inline const std::filesystem::path kUnusableEngineHome = "/dev/null/TRAKO KOVI DJ";

// engine_home joined with "jobs".
util::Result<std::filesystem::path> jobs_dir(const Environment& env);

// The absolute path of the running program file, asked afresh each call.
util::Result<std::filesystem::path> executable_path();

}  // namespace platform
