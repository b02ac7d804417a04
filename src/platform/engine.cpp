// SPDX-License-Identifier: MIT
#include "platform/engine.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "platform/paths.h"
#include "util/atomic_file.h"
#include "util/disk_error.h"
#include "util/fs.h"
#include "util/json_read.h"
#include "util/text.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

using util::is_file;
using util::is_dir;


constexpr std::array<std::string_view, 6> kRuntimeFolders = {"runtime-cuda", "runtime-directml", "runtime-cpu",
                                                             "runtime",      ".venv",            ".venv-directml"};
constexpr std::size_t kMaxExecutableAncestors = 10;
constexpr std::size_t kMaxSmallFile = 64 * 1024;

fs::path script_of(const fs::path& folder) { return folder / "worker" / "separate.py"; }

// A configured value: absolute as written, else relative to the engine folder.
fs::path configured(const fs::path& folder, const std::string& value) {
  if (!value.empty() && value.front() == '/') return value;
  return folder / value;
}

// Makes the jobs folder; a failure is noted for the log and does not stop
// the engine from being used: a job that goes to another folder runs, and
// one that goes here names the folder when it cannot make it.
void create_jobs_dir(EnginePaths& paths) {
  if (paths.jobs_dir_problem) return;
  std::error_code ec;
  fs::create_directories(paths.jobs_dir, ec);
  if (ec) paths.jobs_dir_error = "jobs folder " + paths.jobs_dir.string() + ": " + ec.message();
}

// The default jobs folder: the configured one, else the data home's. A data
// home that is refused (a temporary folder another user owns) gives its
// path all the same, with the sentence that a job meant for it answers.
void default_jobs_dir(EnginePaths& paths, const Environment& env, const std::optional<fs::path>& configured_dir) {
  if (configured_dir) {
    paths.jobs_dir = *configured_dir;
    return;
  }
  auto jobs = jobs_dir(env);
  if (jobs) {
    paths.jobs_dir = *jobs;
    return;
  }
  paths.jobs_dir_error = jobs.error().message;
  const fs::path home = engine_home_folder(env);
  paths.jobs_dir = home / "jobs";
  paths.jobs_dir_problem = util::folder_write_sentence(jobs.error().errnum, home)
                               .value_or(fmt::format(fmt::runtime(kDataHomeNotOwn), home.string()));
}

// The runtime that worker/runtime-active.txt names, if any.
std::optional<std::string> active_runtime(const fs::path& folder) {
  auto text = util::read_file(folder / "worker" / "runtime-active.txt", kMaxSmallFile);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with(util::kUtf8Bom)) t.remove_prefix(util::kUtf8Bom.size());
  t = util::trim_unicode_space(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<InstallConfig> parse_install_config(std::string_view text) {
  static constexpr std::array<util::Field, 3> kFields = {util::Field{"python", util::FieldType::optional_text},
                                                         util::Field{"ffmpeg_bin", util::FieldType::optional_text},
                                                         util::Field{"jobs_dir", util::FieldType::optional_text}};
  // Only the three members read here are refused when repeated.
  util::DuplicateKeys duplicates;
  auto doc = util::read_json(text, {.drop_bom = true, .duplicates = &duplicates});
  if (!doc) return std::nullopt;
  auto rec = util::read_record(*doc, "struct InstallConfig", kFields, &duplicates);
  if (!rec) return std::nullopt;
  return InstallConfig{rec->text(0), rec->text(1), rec->text(2)};
}

std::optional<InstallConfig> read_install_config(const fs::path& file) {
  auto text = util::read_file(file, util::kDefaultMaxJsonFile);
  if (!text) return std::nullopt;
  return parse_install_config(*text);
}

std::array<fs::path, 2> find_python(const fs::path& folder) {
  const std::string name = folder.filename().string();
  const fs::path bin = folder / "bin";
  if (util::is_valid_utf8(name) && name.starts_with(".venv")) return {bin / "python", bin / "python3"};
  return {bin / "python3", bin / "python"};
}

std::optional<fs::path> engine_ffmpeg_dir(const fs::path& engine_folder) {
  for (const fs::path& dir : {engine_folder / "tools" / "ffmpeg" / "bin", engine_folder / "tools" / "ffmpeg",
                              engine_folder / "ffmpeg" / "bin"})
    if (is_file(dir / "ffmpeg")) return dir;
  return std::nullopt;
}

EngineInputs EngineInputs::from_process() {
  EngineInputs in{Environment::from_process(), std::nullopt};
  if (auto exe = executable_path()) in.executable = *exe;
  return in;
}

std::vector<fs::path> engine_candidates(const EngineInputs& in) {
  std::vector<fs::path> out;
  // An empty value would stand for the working folder.
  if (auto home = in.env.get_text("TRAKO_KOVI_HOME"); home && !home->empty()) out.emplace_back(*home);
  if (in.executable) {
    const fs::path dir = in.executable->parent_path();
    if (dir.filename() == "MacOS") out.push_back(dir.parent_path() / "Resources");
    out.push_back(dir / "engine");
    fs::path p = dir;
    for (std::size_t i = 0; i < kMaxExecutableAncestors && !p.empty(); ++i) {
      out.push_back(p);
      if (p == p.parent_path()) break;
      p = p.parent_path();
    }
  }
  return out;
}

util::Result<EnginePaths> resolve_engine(const EngineInputs& in) {
  const auto candidates = engine_candidates(in);
  if (candidates.empty()) return util::Error{util::ErrorCode::not_found, std::string(kEngineNotFound)};
  const auto ffmpeg_env = in.env.get("TRAKO_KOVI_FFMPEG_BIN");

  // The interpreter override: the first folder with the script, if the
  // override names a file. The install configuration is not read here.
  if (auto override_python = in.env.get_text("TRAKO_KOVI_PYTHON")) {
    for (const fs::path& folder : candidates) {
      if (!is_file(script_of(folder))) continue;
      if (!is_file(*override_python)) break;
      EnginePaths p{folder, script_of(folder), *override_python, {}, std::nullopt, true};
      default_jobs_dir(p, in.env, std::nullopt);
      if (auto dir = engine_ffmpeg_dir(folder)) p.ffmpeg = *dir;
      else if (ffmpeg_env) p.ffmpeg = fs::path(*ffmpeg_env);
      create_jobs_dir(p);
      return p;
    }
  }

  std::optional<EnginePaths> fallback;
  for (const fs::path& folder : candidates) {
    if (!is_file(script_of(folder))) continue;
    InstallConfig config;
    if (const fs::path file = folder / "trako-kovi.config.json"; is_file(file))
      config = read_install_config(file).value_or(InstallConfig{});

    std::vector<fs::path> pythons;
    if (config.python) pythons.push_back(configured(folder, *config.python));
    if (auto runtime = active_runtime(folder))
      for (auto& p : find_python(folder / "worker" / *runtime)) pythons.push_back(p);
    for (std::string_view runtime : kRuntimeFolders)
      for (auto& p : find_python(folder / "worker" / runtime)) pythons.push_back(p);

    EnginePaths here{folder, script_of(folder), folder / "worker" / "runtime" / "bin" / "python3", {},
                     std::nullopt, false};
    default_jobs_dir(here, in.env,
                     config.jobs_dir ? std::optional<fs::path>(configured(folder, *config.jobs_dir)) : std::nullopt);
    if (config.ffmpeg_bin) {
      const fs::path f = configured(folder, *config.ffmpeg_bin);
      if (is_file(f) || is_dir(f)) here.ffmpeg = f;
    }
    if (!here.ffmpeg) {
      if (auto dir = engine_ffmpeg_dir(folder)) here.ffmpeg = *dir;
      else if (ffmpeg_env) here.ffmpeg = fs::path(*ffmpeg_env);
    }
    if (!fallback) fallback = here;

    for (const fs::path& python : pythons) {
      if (!is_file(python)) continue;
      here.python = python;
      create_jobs_dir(here);
      return here;
    }
  }
  if (!fallback) return util::Error{util::ErrorCode::not_found, std::string(kEngineNotFound)};
  create_jobs_dir(*fallback);
  return *fallback;
}

EnginePaths degraded_engine_paths(const EngineInputs& in) {
  const auto candidates = engine_candidates(in);
  const fs::path folder = candidates.empty() ? fs::path(".") : candidates.front();
  EnginePaths p{folder, script_of(folder), find_python(folder / "worker" / ".venv")[0], {}, std::nullopt, false};
  // The data home's jobs folder, never one relative to the working folder.
  default_jobs_dir(p, in.env, std::nullopt);
  return p;
}

EnvChanges worker_environment(const EnginePaths& paths, const Environment& env) {
  EnvChanges changes;

  std::optional<fs::path> ffmpeg_dir;
  if (paths.ffmpeg && is_file(*paths.ffmpeg)) ffmpeg_dir = paths.ffmpeg->parent_path();
  else if (paths.ffmpeg && is_dir(*paths.ffmpeg)) ffmpeg_dir = *paths.ffmpeg;
  std::error_code ec;
  if (ffmpeg_dir && fs::exists(*ffmpeg_dir, ec)) {
    std::string current;
    if (auto path = env.get("PATH")) {
      current = *path;
    } else {
      // No PATH means the system's default search path. Writing just the
      // folder and an empty entry would put the working folder on the
      // search path and drop the system's folders.
      char buf[1024];
      const size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
      current = n > 0 && n <= sizeof buf ? buf : "/bin:/usr/bin";
    }
    const std::string dir = ffmpeg_dir->string();
    // A folder holding ":" cannot be one entry of the list.
    if (dir.find(':') == std::string::npos) changes.emplace_back("PATH", dir + ":" + current);
  }

  const fs::path hf = paths.engine_folder / "worker" / "hf-home";
  if (is_dir(hf / "hub")) {
    changes.emplace_back("HF_HOME", hf.string());
    changes.emplace_back("HUGGINGFACE_HUB_CACHE", (hf / "hub").string());
    if (!env.contains("HF_HUB_OFFLINE")) changes.emplace_back("HF_HUB_OFFLINE", "1");
  }

  if (!env.contains("TRAKO_KOVI_HOME")) changes.emplace_back("TRAKO_KOVI_HOME", paths.engine_folder.string());
  return changes;
}

}  // namespace platform
