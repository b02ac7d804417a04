// SPDX-License-Identifier: MIT
// The job library's rows of the command table: the history, opening a job,
// the media of a folder, the tool check and the waveform peaks. Each body
// reads its arguments and state, then does its blocking work on the calling
// thread (the dispatcher runs these rows as tasks, off the main thread), or,
// where it works on a job's drive, waits for it only while that drive
// answers (util/drive_bound.h); releasing waveform lanes is the one direct
// row, and blocks on nothing.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "engine_cmds/tools.h"
#include "history/job_library.h"
#include "history/saved_roots.h"
#include "lib/command_table.h"
#include "lib/jobs.h"
#include "lib/media.h"
#include "lib/shell_hooks.h"
#include "util/drive_bound.h"
#include "waveform/cache.h"
#include "waveform/decoder.h"

namespace lib {
namespace {

inline constexpr std::string_view kScopeRefusedPrefix = "No se pudo habilitar la carpeta de audio: ";

util::Error refusal(std::string_view text) { return util::Error{util::ErrorCode::invalid_input, std::string(text)}; }

// The engine's jobs folder plus the folders named in `extraDirs` and those
// where this application finished jobs. The last go beyond what the page
// names: the page learns only the folders it chose itself, and a job that
// an assistant saved elsewhere must be listed (and deletable) all the same.
// `generation`, when given, receives the moment the saved folders were read.
// `drives`, when given, receives the saved folders with the drives they
// were noted on.
util::Result<std::vector<std::filesystem::path>> roots_of(const ManagedState& ms, const CommandArgs& a,
                                                          std::uint64_t* generation = nullptr,
                                                          RootDrives* drives = nullptr) {
  auto extra = a.texts("extraDirs");
  if (!extra) return extra.error();
  auto engine = command_state<EngineManager>(ms, "engine", a.command());
  if (!engine) return engine.error();
  if (auto saved = ms.try_get<SavedJobRoots>()) {
    auto listing = saved->listing();
    if (generation) *generation = listing.generation;
    if (drives) {
      for (const std::string& root : listing.roots) drives->look.insert(saved_root_key(root));
      drives->noted = std::move(listing.drives);
    }
    for (std::string& root : listing.roots)
      if (std::find(extra->begin(), extra->end(), root) == extra->end()) extra->push_back(std::move(root));
  }
  // A refused jobs folder (in a data home another user owns) is no root.
  const bool refused = (*engine)->app->jobs_dir_problem.has_value();
  return job_roots(refused ? std::filesystem::path() : (*engine)->jobs_dir(), *extra);
}

// The folders that hold the job folders of jobs not yet ended.
std::vector<std::filesystem::path> running_roots(const ManagedState& ms) {
  std::vector<std::filesystem::path> roots;
  if (auto app = ms.try_get<AppState>()) {
    app->job_queue->with([&](const JobQueue& queue) {
      for (const JobRecord& r : queue)
        if ((r.status == JobStatus::queued || r.status == JobStatus::running) && r.output_dir)
          roots.push_back(std::filesystem::path(*r.output_dir).parent_path());
    });
  }
  return roots;
}

// A JSON integer of at least `least`, whichever of its two kinds it was read as.
std::optional<std::uint64_t> count_of(const util::OrderedJson& value, std::uint64_t least) {
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) return std::nullopt;
  const auto n = value.get<std::uint64_t>();
  return n >= least ? std::optional(n) : std::nullopt;
}

// The part of the history the page asks for: `limit` entries (200 when it
// names none), those after the entry `after` ({createdAt, dir}, the last it
// holds), without the session folders of `hidden`. A page that names none
// of them gets the 200 newest, as ever.
util::Result<HistoryPage> history_page(const CommandArgs& a) {
  HistoryPage page;
  if (auto limit = a.optional_value("limit")) {
    const auto n = count_of(*limit, 1);
    if (!n) return a.invalid("limit", type_mismatch(*limit, "a positive integer"));
    page.limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, SIZE_MAX));
  }
  if (auto after = a.optional_value("after")) {
    const auto created = after->is_object() ? after->find("createdAt") : after->end();
    const auto dir = after->is_object() ? after->find("dir") : after->end();
    if (created == after->end() || !count_of(*created, 0) || dir == after->end() || !dir->is_string())
      return a.invalid("after", type_mismatch(*after, "an object with createdAt and dir"));
    page.after = HistoryPage::Entry{created->get<std::uint64_t>(), dir->get<std::string>()};
  }
  if (a.optional_value("hidden")) {
    auto hidden = a.texts("hidden");
    if (!hidden) return hidden.error();
    for (const std::string& dir : *hidden)
      if (auto key = session_folder_key(dir); !key.empty()) page.hidden.insert(std::move(key));
  }
  return page;
}

// With `withStatus`, the reply is {entries, notAnswering, putBack}: the
// entries, the folders whose drive did not answer in time (listed without
// them), so that the page can say which and list again, and what this
// program's looks put back elsewhere than under its own name since the
// last such reply, each told once; without it, the entries alone.
CommandResult list_jobs(const ManagedState& ms, const util::OrderedJson& args) {
  const CommandArgs a("list_jobs", args);
  std::uint64_t generation = 0;
  RootDrives drives;
  auto roots = roots_of(ms, a, &generation, &drives);
  if (!roots) return roots.error();
  auto page = history_page(a);
  if (!page) return page.error();
  bool with_status = false;
  if (auto status = a.optional_value("withStatus")) {
    if (!status->is_boolean()) return a.invalid("withStatus", type_mismatch(*status, "a boolean"));
    with_status = status->get<bool>();
  }
  RootsFound found;
  util::OrderedJson entries = list_jobs_blocking(*roots, &found, *page, &drives);
  if (auto saved = ms.try_get<SavedJobRoots>()) {
    // A saved folder that holds no job of the app's any more leaves the
    // list, on proof only: read whole, every look answered, on the drive it
    // was noted on; one whose job still runs has none yet.
    if (!found.empty.empty()) {
      const auto running = running_roots(ms);
      std::erase_if(found.empty, [&](const std::filesystem::path& root) {
        return std::find(running.begin(), running.end(), root) != running.end();
      });
      saved->forget_empty(found.empty, generation, found.drives);
    }
    saved->learn_drives(found.holding_jobs, found.drives);
  }
  if (!with_status) return entries;
  util::OrderedJson silent = util::OrderedJson::array();
  for (const auto& root : found.not_answering) silent.push_back(path_text(root));
  util::OrderedJson reply = util::OrderedJson::object();
  reply["entries"] = std::move(entries);
  reply["notAnswering"] = std::move(silent);
  util::OrderedJson told = util::OrderedJson::array();
  for (const util::PutBack& p : util::take_put_backs())
    told.push_back(fmt::format(fmt::runtime(kPutBackTold), path_text(p.was.parent_path()), path_text(p.now)));
  reply["putBack"] = std::move(told);
  return reply;
}

CommandResult job_disk_usage(const ManagedState& ms, const util::OrderedJson& args) {
  const CommandArgs a("job_disk_usage", args);
  auto dir = a.path("dir");
  if (!dir) return dir.error();
  auto roots = roots_of(ms, a);
  if (!roots) return roots.error();
  auto bytes = util::while_drives_answer<std::uint64_t>(
      util::folder_in_parent(*dir), util::kRequestLookQuiet,
      [dir = *dir, roots = std::move(*roots)](util::DriveWaiter&) { return job_disk_usage_blocking(dir, roots); });
  if (!bytes) return bytes.error();
  return util::OrderedJson(*bytes);
}

CommandResult delete_job(const ManagedState& ms, const util::OrderedJson& args) {
  const CommandArgs a("delete_job", args);
  auto dir = a.path("dir");
  if (!dir) return dir.error();
  auto roots = roots_of(ms, a);
  if (!roots) return roots.error();
  const auto decoder = ms.try_get<WaveformDecoder>();
  const auto cache_dir =
      decoder ? decoder->cache_dir->with([](const std::filesystem::path& d) { return d; }) : std::filesystem::path();
  // A removal the drive held up goes on once it answers: the user asked
  // for it, and half a job would be worse.
  auto removed = util::while_drives_answer<bool>(
      util::folder_in_parent(*dir), util::kRequestLookQuiet,
      [dir = *dir, roots = std::move(*roots), cache_dir](util::DriveWaiter&) -> util::Result<bool> {
        // The waveform peaks kept for the job's files go with it: its
        // folders are noted before the removal, and what was kept for those
        // gone after it is dropped (all of them, unless the removal stopped
        // half-way).
        std::vector<std::filesystem::path> folders;
        if (!cache_dir.empty()) {
          if (auto job = validate_job_folder(dir, roots)) folders = waveform::folders_in(*job);
        }
        auto done = delete_job_folder(dir, roots);
        if (!folders.empty()) waveform::PeakCache(cache_dir).forget_gone(folders);
        if (!done) return done.error();
        return true;
      });
  if (!removed) return removed.error();
  return util::OrderedJson();
}

CommandResult open_job(const ManagedState& ms, const util::OrderedJson& args) {
  const CommandArgs a("open_job", args);
  auto dir = a.path("dir");
  if (!dir) return dir.error();
  const auto folder = trimmed(*dir);
  if (!folder) return refusal(kNoSession);
  auto opened = util::while_drives_answer<OpenedJob>(
      util::folder_in_parent(*folder), util::kRequestLookQuiet,
      [folder = std::string(*folder)](util::DriveWaiter&) { return open_job_blocking(folder); });
  if (!opened) return opened.error();
  // Each stem file alone, so the page can read the session and nothing else.
  if (auto scope = ms.try_get<AssetScope>()) {
    for (const auto& file : opened->files) {
      if (auto allowed = scope->allow_file(file); !allowed)
        return util::Error{util::ErrorCode::io, std::string(kScopeRefusedPrefix) + allowed.error().message};
    }
  }
  return std::move(opened->reply);
}

CommandResult list_media(const ManagedState&, const util::OrderedJson& args) {
  const CommandArgs a("list_media", args);
  auto dir = a.path("dir");
  if (!dir) return dir.error();
  const auto folder = trimmed(*dir);
  if (!folder) return refusal(kNotAFolder);
  auto files = list_audio_files(std::filesystem::path(std::string(*folder)));
  if (!files) return files.error();
  return util::OrderedJson(*files);
}

CommandResult detect_tools(const ManagedState& ms, const util::OrderedJson&) {
  auto engine = command_state<EngineManager>(ms, "engine", "detect_tools");
  if (!engine) return engine.error();
  return engine_cmds::detect_tools(*(*engine)->app);
}

CommandResult load_waveform(const ManagedState& ms, const util::OrderedJson& args) {
  const CommandArgs a("load_waveform", args);
  auto path = a.path("path");
  if (!path) return path.error();
  auto slot = a.optional_text("slot");
  if (!slot) return slot.error();
  auto engine = command_state<EngineManager>(ms, "engine", a.command());
  if (!engine) return engine.error();
  auto decoder = command_state<WaveformDecoder>(ms, "decoder", a.command());
  if (!decoder) return decoder.error();
  // A file on a drive that stops answering is told at once; its decode
  // goes on once the drive answers, and its peaks are kept for the next
  // request.
  const std::filesystem::path file(*path);
  std::vector<util::WatchedFolder> drive;
  if (file.is_absolute()) drive.push_back({file.parent_path(), file.parent_path()});
  auto peaks = util::while_drives_answer<waveform::WaveformPeaks>(
      drive, util::kRequestLookQuiet,
      [engine = *engine, decoder = *decoder, path = *path,
       slot = slot->value_or(std::string(waveform::kDefaultSlot))](util::DriveWaiter&) {
        return waveform::load_waveform(*engine, *decoder, path, slot);
      });
  if (!peaks) return peaks.error();
  return waveform::peaks_json(*peaks);
}

// Direct, so that it takes effect before any request the page sends after
// it begins: a later request of a released slot is never withdrawn.
CommandResult release_waveforms(const ManagedState& ms, const util::OrderedJson& args) {
  const CommandArgs a("release_waveforms", args);
  auto slots = a.texts("slots");
  if (!slots) return slots.error();
  auto decoder = command_state<WaveformDecoder>(ms, "decoder", a.command());
  if (!decoder) return decoder.error();
  waveform::release_slots(*(*decoder)->slots, *slots);
  return util::OrderedJson();
}

}  // namespace

void add_library_commands(CommandTable& table) {
  (void)table.add({"list_jobs", CommandRuns::task, list_jobs});
  (void)table.add({"job_disk_usage", CommandRuns::task, job_disk_usage});
  (void)table.add({"delete_job", CommandRuns::task, delete_job});
  (void)table.add({"open_job", CommandRuns::task, open_job});
  (void)table.add({"list_media", CommandRuns::task, list_media});
  (void)table.add({"detect_tools", CommandRuns::task, detect_tools});
  (void)table.add({"load_waveform", CommandRuns::task, load_waveform});
  (void)table.add({"release_waveforms", CommandRuns::direct, release_waveforms});
}

}  // namespace lib
