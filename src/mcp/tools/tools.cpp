// SPDX-License-Identifier: MIT
#include "mcp/tools/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "account/redaction.h"
#include "engine/job_prep.h"
#include "lib/jobs.h"
#include "lib/media.h"
#include "lib/modes.h"
#include "lib/requester_label.h"
#include "mcp/tools/assistant_start.h"
#include "platform/user_dirs.h"
#include "util/random.h"
#include "util/text.h"

namespace mcp::tools {
namespace fs = std::filesystem;
namespace {

// Every argument refusal below carries the invalid_arguments code; only its message differs.
ToolError invalid(std::string message) { return ToolError::make("invalid_arguments", std::move(message)); }

// Joins the mode table's ids with ", " in table order, for the unknown-mode message; an empty
// table gives an empty string.
std::string mode_ids() {
  std::string ids;
  for (const auto& mode : lib::kModeTable) {
    if (!ids.empty()) ids += ", ";
    ids += mode.id;
  }
  return ids;
}

// The path's components after the root; "/" has none.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  // A trailing separator yields an empty part, which is skipped, so "/a/b/" and "/a/b" give the
  // same components.
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

// Compares whole components, not text: "/home/ann/x" is inside "/home/ann", but "/home/annex" is
// not, because "annex" differs from "ann". A root with no components (from "/") contains nothing.
// Both paths must already be normalized, because this compares them as given.
bool inside(const fs::path& folder, const fs::path& root) {
  const auto f = components(folder);
  const auto r = components(root);
  if (r.empty() || f.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (f[i] != r[i]) return false;
  return true;
}

// The extension of the path's file name, lower-cased; empty when it has
// none (a name that only begins with a dot has none).
std::string extension_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  // For "Song.MP3" the dot is at 4, giving "mp3"; ".mp3" has its only dot at 0, giving none;
  // "a.tar.gz" gives "gz".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return util::ascii_lower(name.substr(dot + 1));
}

// Whether the folder can be made: each part of it that is there is a
// folder, links followed (not a file, nor a link that leads nowhere, which
// no folder can be made through).
bool can_hold_folders(const fs::path& folder) {
  fs::path prefix = folder.root_path();
  for (const auto& part : folder.relative_path()) {
    prefix /= part;
    std::error_code ec;
    // symlink_status does not follow the last link, so a dangling link is seen as a link here, not
    // as missing.
    const auto entry = fs::symlink_status(prefix, ec);
    // Nothing there: made by the job (a name too long is refused apart).
    if (ec || entry.type() == fs::file_type::not_found) return true;
    // status follows links. A link to a folder passes. A dangling link makes status fail, so
    // is_directory is false and it is refused, as a regular file is.
    if (!fs::is_directory(fs::status(prefix, ec))) return false;
  }
  return true;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts; a folder, device or missing file does
  // not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder an assistant named, made now and then judged by its canonical
// path: a component that a link replaced after the check must not carry
// the job outside the roots.
std::optional<ToolError> recheck_created(const fs::path& folder, const std::vector<fs::path>& roots) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;  // the job road reports what keeps it from writing there
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // The roots come from normalize_path, which canonicalizes each existing prefix, so both sides of
  // the comparison name links by their targets.
  for (const auto& root : roots)
    if (inside(canonical, root)) return std::nullopt;
  return ToolError::make("output_dir_not_allowed", std::string(kOutputDirNotAllowed));
}

// All checks come before any state changes: arguments, then the output folder against the allowed
// roots, then the input file and the job's would-be paths. Only after that is an id drawn, the
// slot reserved, the folder made and the job begun; each earlier refusal returns with nothing
// registered.
ToolResult separate_song(const lib::ManagedState& state, const Json& arguments,
                         const std::optional<std::string>& client, util::TaskRunner& tasks) {
  // The file's name is whatever the user gave it: blanks at either end of
  // it are part of it, as they are when the window takes the same file.
  auto path_arg = string_argument(arguments, "path", Blanks::kept);
  if (auto* e = std::get_if<ToolError>(&path_arg)) return *e;
  auto path = std::get<0>(std::move(path_arg));
  if (!path) return invalid("`path` is required");
  if (has_control_character(*path)) return invalid("`path` must not contain control characters");

  auto mode_arg = string_argument(arguments, "mode");
  if (auto* e = std::get_if<ToolError>(&mode_arg)) return *e;
  auto mode_text = std::get<0>(std::move(mode_arg));
  if (!mode_text) return invalid("`mode` is required");
  const lib::Mode* mode = lib::find_mode(*mode_text);
  if (!mode) return invalid(fmt::format("unknown mode `{}`; use one of: {}", *mode_text, mode_ids()));

  auto format_arg = string_argument(arguments, "format");
  if (auto* e = std::get_if<ToolError>(&format_arg)) return *e;
  // With no format given it is wav. The given one is lower-cased before matching, so "FLAC"
  // matches "flac".
  const std::string format = util::ascii_lower(std::get<0>(format_arg).value_or("wav"));
  bool known_format = false;
  for (auto f : lib::kOutputFormats) known_format = known_format || f == format;
  if (!known_format) return invalid(fmt::format("unknown format `{}`; use wav, flac or mp3", format));

  auto output_arg = string_argument(arguments, "output_dir");
  if (auto* e = std::get_if<ToolError>(&output_arg)) return *e;
  const auto output = std::get<0>(std::move(output_arg));
  if (output && has_control_character(*output)) return invalid("`output_dir` must not contain control characters");

  // This must precede the absolute check at 367: "//srv/song.mp3" starts with '/' and would pass
  // that check.
  if (is_network_path(*path)) return invalid("`path` must be a file on this computer, not a network path");

  std::optional<std::string> output_dir;
  std::vector<fs::path> roots;
  if (output) {
    if (is_network_path(*output))
      return invalid("`output_dir` must be a folder on this computer, not a network path");
    if (!output->starts_with('/')) return invalid("`output_dir` must be an absolute folder");
    roots = allowed_output_roots(state, platform::Environment::from_process());
    output_dir = check_output_dir(*output, roots);
    // Refused for a ".." part, a folder outside every root, or a file or dangling link on the way.
    if (!output_dir) return ToolError::make("output_dir_not_allowed", std::string(kOutputDirNotAllowed));
    if (!fits_file_system(*output_dir)) return ToolError::make("name_too_long", std::string(kOutputDirTooLong));
  }

  if (!path->starts_with('/')) return invalid("`path` must be an absolute file path");
  if (!fits_file_system(*path)) return ToolError::make("name_too_long", std::string(kPathTooLong));
  // Also refuses a folder or device at the path, not only a missing file.
  if (!is_regular_file(*path)) return ToolError::make("file_not_found", "Archivo no encontrado: " + *path);
  const std::string ext = extension_of(*path);
  bool known_ext = false;
  // Matched against the lower-cased extension, so "SONG.FLAC" is judged as flac.
  for (auto e : lib::kMediaExtensions) known_ext = known_ext || e == ext;
  if (!known_ext) {
    // ".mp3" has no extension before its dot: "TRAKO no abre archivos ." would not say why.
    if (auto bare = lib::bare_extension_refusal(fs::path(*path).filename().string()))
      return ToolError::make("unsupported_file", std::move(*bare));
    return ToolError::make("unsupported_file", "TRAKO no abre archivos ." + ext);
  }
  // Checked here rather than met by the job after the assistant was told it
  // started.
  const auto app = state.try_get<lib::AppState>();
  // An explicit output folder wins, then the application's jobs folder; with neither the base is
  // empty and the length check is skipped.
  const fs::path base = output_dir ? fs::path(*output_dir) : app ? app->jobs_dir : fs::path();
  if (!base.empty())
    if (auto problem = engine::job_paths_problem(base, *path, format))
      return ToolError::make("name_too_long", std::string(*problem));

  lib::SeparateRequest request;
  request.input = *path;
  request.output_dir = output_dir;
  request.model = std::string(mode->model);
  request.format = format;
  request.device = std::string(lib::kDefaultDevice);
  request.profile = std::string(mode->profile);
  request.shifts = mode->shifts;

  auto id = new_job_id();
  // The id comes from random bytes; a failure to get them refuses the start before any slot is
  // taken.
  if (!id) return ToolError::make("no_random", id.error().message);
  // The busy decision comes before anything is written, and holds: the slot
  // stays this start's until its worker runs or it fails.
  auto reservation = lib::reserve_assistant_start(state, *id);
  if (auto* refused = std::get_if<ToolError>(&reservation)) return *refused;
  // The folder is made only for a start that can go ahead.
  if (output_dir)
    if (auto refused = recheck_created(*output_dir, roots)) return *refused;

  const std::string requester = lib::requester_label(client);
  // retry_of is none: this is a fresh start. The overload rechecks that the reservation is held
  // for this same id.
  if (auto refused = lib::begin_separation(state, std::move(request), *id, requester, std::nullopt,
                                           std::get<lib::StartReservation>(std::move(reservation)), tasks))
    return *refused;

  Json reply = Json::object();
  reply["job_id"] = *id;
  // "queued" matches the record begin_separation has just registered.
  reply["status"] = "queued";
  reply["mode"] = std::string(mode->id);
  reply["message"] = std::string(kStarted);
  return reply;
}

ToolResult get_job(const lib::ManagedState& state, const Json& arguments) {
  auto id_arg = string_argument(arguments, "job_id");
  if (auto* e = std::get_if<ToolError>(&id_arg)) return *e;
  const auto id = std::get<0>(std::move(id_arg));
  if (!id) return invalid("`job_id` is required");
  // Only records marked as an assistant's are found, so a job started from the window is answered
  // as job_not_found too.
  auto record = find_assistant_job(state, *id);
  if (!record) return ToolError::make("job_not_found", fmt::format("No job `{}` in this run of the app", *id));
  return job_status_json(*record);
}

// The first line with something on it, trimmed.
std::string first_line(std::string_view text) {
  for (auto line : util::split_lines(text)) {
    auto trimmed = util::trim_unicode_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

}  // namespace

ToolResult execute(const lib::ManagedState& state, const std::string& tool, const Json& arguments,
                   const std::optional<std::string>& client) {
  return execute(state, tool, arguments, client, util::TaskRunner::process());
}

ToolResult execute(const lib::ManagedState& state, const std::string& tool, const Json& arguments,
                   const std::optional<std::string>& client, util::TaskRunner& tasks) {
  // list_modes ignores its arguments.
  if (tool == "list_modes") return list_modes();
  if (tool == "separate_song") return separate_song(state, arguments, client, tasks);
  if (tool == "get_job") return get_job(state, arguments);
  return ToolError::make("unknown_tool", fmt::format("unknown tool `{}`", tool));
}

std::variant<std::optional<std::string>, ToolError> string_argument(const Json& arguments, std::string_view name,
                                                                    Blanks blanks) {
  // Arguments that are not an object count as all members absent, so a required member is then
  // reported as "is required".
  if (!arguments.is_object()) return std::optional<std::string>{};
  auto it = arguments.find(std::string(name));
  if (it == arguments.end() || it->is_null()) return std::optional<std::string>{};
  if (it->is_string()) {
    const std::string& given = it->get_ref<const std::string&>();
    const auto trimmed = util::trim_unicode_space(given);
    // A blank-only string falls through to the refusal. With Blanks::kept, " /a b.mp3 " is
    // returned untouched; trimmed, "flac " becomes "flac".
    if (!trimmed.empty()) return std::optional<std::string>(blanks == Blanks::kept ? given : std::string(trimmed));
  }
  // A number, boolean, array, object or blank string all get this same refusal.
  return invalid(fmt::format("`{}` must be a non-empty string", name));
}

bool has_control_character(std::string_view text) {
  for (char32_t c : util::to_code_points(text))
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

bool is_network_path(std::string_view text) {
  const auto trimmed = util::trim_unicode_space(text);
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // "  //srv/x" counts once trimmed, and so does "\\srv"; "/home" does not.
  return trimmed.size() >= 2 && sep(trimmed[0]) && sep(trimmed[1]);
}

std::vector<fs::path> allowed_output_roots(const lib::ManagedState& state, const platform::Environment& env) {
  std::vector<fs::path> roots;
  auto add = [&](const fs::path& folder) {
    // Roots are normalized like a requested folder, so links in a home path compare equal to their
    // targets.
    fs::path normal = normalize_path(folder.string());
    // "/" as a home would let an assistant write anywhere.
    if (!components(normal).empty()) roots.push_back(std::move(normal));
  };
  if (auto home = platform::home_dir(env)) add(*home);
  // Not a refused jobs folder: it lies in a data home another user owns.
  if (auto app = state.try_get<lib::AppState>(); app && !app->jobs_dir.empty() && !app->jobs_dir_problem)
    add(app->jobs_dir);
  return roots;
}

fs::path normalize_path(std::string_view text) {
  const fs::path input{std::string(text)};
  fs::path out = input.root_path();
  bool resolving = true;
  for (const auto& part : input.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // At the root ".." stays there: "/../etc" gives "/etc".
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
    if (!resolving) continue;
    std::error_code ec;
    // For "/home/ann/./music/new": "/home", "/home/ann" and ".../music" exist and are
    // canonicalized, and "new" does not exist.
    if (fs::exists(out, ec)) {
      fs::path canonical = fs::canonical(out, ec);
      if (!ec) out = std::move(canonical);
    } else {
      // Once one prefix is missing, nothing beneath it can exist, so the remaining parts are
      // appended as text without lookups.
      resolving = false;
    }
  }
  return out;
}

std::optional<std::string> check_output_dir(std::string_view text, const std::vector<fs::path>& roots) {
  // ".." is refused on the raw text, before normalize_path would quietly fold
  // "/home/ann/../../etc" into "/etc".
  for (const auto& part : fs::path(std::string(text)))
    if (part == "..") return std::nullopt;
  const fs::path folder = normalize_path(text);
  if (!can_hold_folders(folder)) return std::nullopt;
  for (const auto& root : roots)
    if (inside(folder, root)) return folder.string();
  return std::nullopt;
}

util::Result<std::string> new_job_id() { return lib::new_job_id(); }

std::optional<lib::JobRecord> find_assistant_job(const lib::ManagedState& state, std::string_view id) {
  auto app = state.try_get<lib::AppState>();
  if (!app) return std::nullopt;
  auto record = lib::find_job(*app->job_queue, id);
  if (!record || !record->ai) return std::nullopt;
  return record;
}

std::string_view status_text(lib::JobStatus status) {
  // Only the three named statuses map to themselves; failed, and any other value, answers
  // "failed".
  switch (status) {
    case lib::JobStatus::queued: return "queued";
    case lib::JobStatus::running: return "running";
    case lib::JobStatus::done: return "done";
    case lib::JobStatus::failed: break;
  }
  return "failed";
}

Json job_status_json(const lib::JobRecord& r) {
  Json out = Json::object();
  out["job_id"] = r.id;
  out["status"] = std::string(status_text(r.status));
  if (r.profile) {
    const lib::Mode* mode = lib::find_mode(*r.profile);
    // When find_mode finds no mode for the profile, the profile itself is reported.
    out["mode"] = mode ? std::string(mode->id) : *r.profile;
  }
  if (r.pct) out["progress"] = *r.pct;
  if (r.message) out["message"] = *r.message;
  if (r.error) {
    // Only the first non-blank line is kept, then scrubbed and clipped; if nothing is left, the
    // generic failure text is reported.
    std::string error = account::scrub_and_clip(first_line(*r.error), {});
    out["error"] = error.empty() ? std::string(lib::kJobFailed) : error;
  }
  if (r.output_dir) out["output_dir"] = *r.output_dir;
  // Serialized and parsed again into an ordered Json value, keeping the member order of the dump.
  if (r.stems) out["stems"] = Json::parse(r.stems->dump());
  if (r.sing_track) out["sing_track"] = *r.sing_track;
  if (!r.files.empty()) out["files"] = r.files;
  return out;
}

Json list_modes() {
  Json modes = Json::array();
  // Rows come in the mode table's order, and that order is what the assistant sees.
  for (const auto& mode : lib::kModeTable) {
    Json row = Json::object();
    row["id"] = std::string(mode.id);
    row["name"] = std::string(mode.name);
    row["stems"] = mode.stems;
    row["description"] = std::string(mode.description);
    modes.push_back(std::move(row));
  }
  Json reply = Json::object();
  reply["modes"] = std::move(modes);
  return reply;
}

}  // namespace mcp::tools
