// SPDX-License-Identifier: MIT
// The export rows of the command table: export_mix (a custom mix or a cut
// stem) and export_ni_stems (a .stem.mp4). Each reads its request, finds
// FFmpeg, renders while the job folder's drive answers (util/drive_bound.h:
// a drive that stops answering is told at once, and the export, left, keeps
// no file) and records a failed export in the account's error history (the
// system's words included), cleaned of the folder's and the label's names.
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "account/account.h"
#include "engine/program_files.h"
#include "history/job_folders.h"
#include "history/saved_roots.h"
#include "lib/command_table.h"
#include "lib/stems_export.h"
#include "mix/mix_render.h"
#include "util/drive_bound.h"
#include "util/text.h"

namespace lib {
namespace {

inline constexpr std::string_view kNoFfmpegForMix = "No se encuentra FFmpeg para exportar la mezcla.";
inline constexpr std::string_view kNoFfmpegForStems = "No se encuentra FFmpeg para exportar los stems.";

using Clock = std::chrono::steady_clock;
using util::OrderedJson;

// The reason a request member is refused, as the argument reader words it.
struct Refusal {
  std::string reason;
};
template <class T>
using Read = std::variant<T, Refusal>;

Refusal missing(std::string_view key) { return {"missing field `" + std::string(key) + "`"}; }
Refusal mismatch(const OrderedJson& v, std::string_view wanted) { return {type_mismatch(v, wanted)}; }

const OrderedJson* find(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Read<std::string> text_member(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = find(object, key);
  if (!v) return missing(key);
  if (!v->is_string()) return mismatch(*v, "a string");
  return v->get<std::string>();
}

// A text member that names a file or folder, which reaches the system as a
// C string.
Read<std::string> path_member(const OrderedJson& object, std::string_view key) {
  auto v = text_member(object, key);
  if (auto* text = std::get_if<std::string>(&v); text && util::has_nul(*text)) return Refusal{std::string(util::kNulInPath)};
  return v;
}

Read<double> number_member(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = find(object, key);
  if (!v) return missing(key);
  if (!v->is_number()) return mismatch(*v, "f64");
  return v->get<double>();
}

Read<mix::Span> read_span(const OrderedJson& v) {
  if (!v.is_object()) return mismatch(v, "struct Span");
  auto start = number_member(v, "start");
  if (auto* r = std::get_if<Refusal>(&start)) return *r;
  auto end = number_member(v, "end");
  if (auto* r = std::get_if<Refusal>(&end)) return *r;
  return mix::Span{std::get<double>(start), std::get<double>(end)};
}

Read<mix::MixStem> read_mix_stem(const OrderedJson& v) {
  if (!v.is_object()) return mismatch(v, "struct MixStem");
  mix::MixStem stem;
  auto path = path_member(v, "path");
  if (auto* r = std::get_if<Refusal>(&path)) return *r;
  stem.path = std::get<std::string>(path);
  auto gain = number_member(v, "gain");
  if (auto* r = std::get_if<Refusal>(&gain)) return *r;
  stem.gain = std::get<double>(gain);
  // Missing or null: no muted regions.
  if (const OrderedJson* silences = find(v, "silences"); silences && !silences->is_null()) {
    if (!silences->is_array()) return mismatch(*silences, "a sequence");
    for (const OrderedJson& item : *silences) {
      auto span = read_span(item);
      if (auto* r = std::get_if<Refusal>(&span)) return *r;
      stem.silences.push_back(std::get<mix::Span>(span));
    }
  }
  return stem;
}

Read<mix::ExportMixRequest> read_export_mix_request(const OrderedJson& v) {
  if (!v.is_object()) return mismatch(v, "struct ExportMixRequest");
  mix::ExportMixRequest request;
  auto dir = path_member(v, "outputDir");
  if (auto* r = std::get_if<Refusal>(&dir)) return *r;
  request.output_dir = std::get<std::string>(dir);

  const OrderedJson* stems = find(v, "stems");
  if (!stems) return missing("stems");
  if (!stems->is_array()) return mismatch(*stems, "a sequence");
  for (const OrderedJson& item : *stems) {
    auto stem = read_mix_stem(item);
    if (auto* r = std::get_if<Refusal>(&stem)) return *r;
    request.stems.push_back(std::get<mix::MixStem>(std::move(stem)));
  }

  auto format = text_member(v, "format");
  if (auto* r = std::get_if<Refusal>(&format)) return *r;
  request.format = std::get<std::string>(format);
  auto label = text_member(v, "label");
  if (auto* r = std::get_if<Refusal>(&label)) return *r;
  request.label = std::get<std::string>(label);

  if (const OrderedJson* range = find(v, "range"); range && !range->is_null()) {
    auto span = read_span(*range);
    if (auto* r = std::get_if<Refusal>(&span)) return *r;
    request.range = std::get<mix::Span>(span);
  }
  if (const OrderedJson* kind = find(v, "kind"); kind && !kind->is_null()) {
    if (!kind->is_string()) return mismatch(*kind, "a string");
    const std::string k = kind->get<std::string>();
    if (k == "stem") request.kind = mix::MixKind::stem;
    else if (k != "mix") return Refusal{"unknown variant `" + k + "`, expected `mix` or `stem`"};
  }
  return request;
}

Read<ExportStemsRequest> read_export_stems_request(const OrderedJson& v) {
  if (!v.is_object()) return mismatch(v, "struct ExportStemsRequest");
  ExportStemsRequest request;
  auto dir = path_member(v, "outputDir");
  if (auto* r = std::get_if<Refusal>(&dir)) return *r;
  request.output_dir = std::get<std::string>(dir);
  const OrderedJson* stems = find(v, "stems");
  if (!stems) return missing("stems");
  if (!stems->is_object()) return mismatch(*stems, "a map");
  for (const auto& [name, path] : stems->items()) {
    if (!path.is_string()) return mismatch(path, "a string");
    if (util::has_nul(path.get_ref<const std::string&>())) return Refusal{std::string(util::kNulInPath)};
    request.stems.insert_or_assign(name, path.get<std::string>());  // a name twice keeps its last path
  }
  auto label = text_member(v, "label");
  if (auto* r = std::get_if<Refusal>(&label)) return *r;
  request.label = std::get<std::string>(label);
  return request;
}

// The texts of a request that may name the user's files: the trimmed
// folder, its last component and the trimmed label, blank ones left out.
std::vector<std::string> user_names(std::string_view output_dir, std::string_view label) {
  std::vector<std::string> names;
  if (const auto dir = trimmed(output_dir); dir && !dir->empty()) {
    names.emplace_back(*dir);
    std::string_view rest = *dir;
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    const std::string_view last = rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1);
    if (!last.empty() && last != "." && last != ".." && last != "/") names.emplace_back(last);
  }
  if (const auto l = trimmed(label); l && !l->empty()) names.emplace_back(*l);
  return names;
}

// What an export runs with: FFmpeg, and the application's running exports,
// which the exit stops.
struct ExportTools {
  std::filesystem::path ffmpeg;
  std::shared_ptr<mix::RunningExports> running;
};

void record_failure(const ManagedState& ms, const ExportTools& tools, std::string_view kind,
                    Clock::time_point started, const std::string& error, const std::vector<std::string>& names) {
  // An export that the quitting application stopped did not fail; the
  // account file is not written while the process ends.
  if (tools.running->stopping()) return;
  const auto account = managed_account(ms);
  if (!account) return;
  const auto ms_taken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  account->record_failed_job(kind, std::nullopt, static_cast<std::uint64_t>(ms_taken), error, names);
}

template <class Request>
util::Result<Request> request_arg(const CommandArgs& a, Read<Request> (*reader)(const OrderedJson&)) {
  auto value = a.value("request");
  if (!value) return value.error();
  auto read = reader(*value);
  if (auto* r = std::get_if<Refusal>(&read)) return a.invalid("request", r->reason);
  return std::get<Request>(std::move(read));
}

util::Result<ExportTools> tools_for(const ManagedState& ms, const CommandArgs& a, std::string_view missing_text) {
  auto engine = command_state<EngineManager>(ms, "engine", a.command());
  if (!engine) return engine.error();
  auto ffmpeg = (*engine)->ffmpeg_path();
  if (!ffmpeg && engine::program_files_gone(*(*engine)->app))
    return util::Error{util::ErrorCode::not_found, std::string(engine::kProgramFilesGone)};
  if (!ffmpeg) return util::Error{util::ErrorCode::not_found, std::string(missing_text)};
  return ExportTools{*ffmpeg, (*engine)->app->exports};
}

// An export into a job folder of a saved folder whose drive is not
// connected: told so at once, rather than as a folder that is no job's (its
// path leads to a mount point left empty).
std::optional<util::Error> drive_not_connected(const ManagedState& ms, std::string_view output_dir) {
  const auto saved = ms.try_get<SavedJobRoots>();
  const auto folder = trimmed(output_dir);
  if (!saved || !folder || folder->empty() || folder->front() != '/') return std::nullopt;
  return saved->drive_not_connected(std::filesystem::path(std::string(*folder)));
}

CommandResult export_mix(const ManagedState& ms, const OrderedJson& args) {
  const CommandArgs a("export_mix", args);
  auto request = request_arg(a, read_export_mix_request);
  if (!request) return request.error();
  if (auto refused = drive_not_connected(ms, request->output_dir)) return *refused;
  auto tools = tools_for(ms, a, kNoFfmpegForMix);
  if (!tools) return tools.error();  // not recorded: nothing was tried
  const auto started = Clock::now();
  const auto names = user_names(request->output_dir, request->label);
  const auto drive = util::folder_in_parent(request->output_dir);
  auto path = util::while_drives_answer<std::string>(
      drive, util::kRequestLookQuiet,
      [request = std::move(*request), tools = *tools](util::DriveWaiter& waiter) {
        return mix::render_mix(request, tools.ffmpeg, *tools.running, &waiter);
      });
  if (!path) {
    record_failure(ms, *tools, "export_mix", started, util::report_text(path.error()), names);
    return path.error();
  }
  return OrderedJson(*path);
}

CommandResult export_ni_stems(const ManagedState& ms, const OrderedJson& args) {
  const CommandArgs a("export_ni_stems", args);
  auto request = request_arg(a, read_export_stems_request);
  if (!request) return request.error();
  if (auto refused = drive_not_connected(ms, request->output_dir)) return *refused;
  auto tools = tools_for(ms, a, kNoFfmpegForStems);
  if (!tools) return tools.error();
  const auto started = Clock::now();
  const auto names = user_names(request->output_dir, request->label);
  const auto drive = util::folder_in_parent(request->output_dir);
  auto path = util::while_drives_answer<std::string>(
      drive, util::kRequestLookQuiet,
      [request = std::move(*request), tools = *tools](util::DriveWaiter& waiter) {
        return export_ni_stems_file(request, tools.ffmpeg, *tools.running, &waiter);
      });
  if (!path) {
    record_failure(ms, *tools, "export_ni_stems", started, util::report_text(path.error()), names);
    return path.error();
  }
  return OrderedJson(*path);
}

}  // namespace

void add_export_commands(CommandTable& table) {
  (void)table.add({"export_mix", CommandRuns::task, export_mix});
  (void)table.add({"export_ni_stems", CommandRuns::task, export_ni_stems});
}

}  // namespace lib
