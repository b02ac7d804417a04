// SPDX-License-Identifier: MIT
// The assistant tools as the running application executes them: list the
// separation modes, start a separation for an assistant, report one of its
// jobs. The bridge server calls execute on a connection thread, possibly on
// several at once; the tools take no lock of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/job_prep.h"
#include "lib/job_types.h"
#include "lib/state.h"
#include "mcp/bridge/bridge.h"
#include "platform/environment.h"
#include "util/tasks.h"

namespace mcp::tools {

using Json = nlohmann::ordered_json;
using bridge::ToolError;
using bridge::ToolResult;

inline constexpr std::string_view kStarted =
    "Separation started in TRAKO KOVI DJ. Call get_job with this job_id until status is done or failed.";
inline constexpr std::string_view kOutputDirNotAllowed =
    "TRAKO solo guarda las pistas dentro de tu carpeta de usuario o de la carpeta de trabajos de TRAKO. Elige una "
    "carpeta ahí.";

inline constexpr std::string_view kPathTooLong =
    "La ruta de la canción es demasiado larga para este equipo: ningún archivo puede llamarse así. Revisa la ruta.";
inline constexpr std::string_view kOutputDirTooLong = engine::kOutputDirTooLong;
inline constexpr std::string_view kSongNameTooLong = engine::kSongNameTooLong;

// Runs one tool call. Jobs are started on the process's task runner.
ToolResult execute(const lib::ManagedState& state, const std::string& tool, const Json& arguments,
                   const std::optional<std::string>& client);
// The same with the runner a job's task and worker reader go to.
ToolResult execute(const lib::ManagedState& state, const std::string& tool, const Json& arguments,
                   const std::optional<std::string>& client, util::TaskRunner& tasks);

// Member `name` of an object: none when absent or null (or the arguments are
// not an object), the text when it is a non-blank text (trimmed unless its
// blanks are kept: a path is taken as given), else the invalid_arguments
// refusal.
enum class Blanks { trimmed, kept };
std::variant<std::optional<std::string>, ToolError> string_argument(const Json& arguments, std::string_view name,
                                                                    Blanks blanks = Blanks::trimmed);

// Whether the text holds a control character (U+0000 to U+001F, U+007F
// to U+009F): no path an assistant means holds one, and a NUL would cut the
// path short where the system reads it.
bool has_control_character(std::string_view text);

using engine::fits_file_system;

// Two leading separators of either kind ("//", "\\", "/\", "\/").
bool is_network_path(std::string_view text);

// The home folder (HOME, else the user database) and the jobs folder, each
// normalized; a root that normalizes to "/" is left out.
std::vector<std::filesystem::path> allowed_output_roots(const lib::ManagedState& state,
                                                        const platform::Environment& env);

// Components walked from the start: "." skipped, ".." drops the last one;
// each prefix that exists is replaced by its canonical form, the rest kept as
// text.
std::filesystem::path normalize_path(std::string_view text);

// The normalized folder when it lies inside one of the roots, has no ".."
// component, and every part of it that exists is a folder (links
// followed): a file or a link that leads nowhere on the way would let the
// job be announced and then fail. None otherwise.
std::optional<std::string> check_output_dir(std::string_view text, const std::vector<std::filesystem::path>& roots);

// "sep-" and a random version-4 UUID.
util::Result<std::string> new_job_id();

// The job's record when an assistant asked for it.
std::optional<lib::JobRecord> find_assistant_job(const lib::ManagedState& state, std::string_view id);

std::string_view status_text(lib::JobStatus status);

// get_job's answer for a record.
Json job_status_json(const lib::JobRecord& record);

// list_modes's answer.
Json list_modes();

}  // namespace mcp::tools
