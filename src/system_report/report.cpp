// SPDX-License-Identifier: MIT
// The report built from the facts. util::Json keeps every object's members
// in ascending byte order of their keys, which is the report's order at
// every depth, the caller's values included.
#include "account/redaction.h"
#include "system_report/system_report.h"

namespace system_report {
namespace {

using util::Json;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The last ten jobs are reported, newest first.
constexpr std::size_t kReportedJobs = 10;

Json job_json(const account::RecentJob& job) {
  Json stages = Json::array();
  for (const auto& stage : job.stages) stages.push_back(Json{{"ms", stage.ms}, {"name", stage.name}});
  return Json{
      {"at", static_cast<std::int64_t>(job.at)},
      {"code", or_null(job.code)},
      {"device", or_null(job.device)},
      {"duration_ms", job.duration_ms},
      {"error_code", or_null(job.error_code)},
      // Cleaned once more: records written by older versions may hold more.
      {"error_detail", job.error_detail ? Json(account::scrub_and_clip(*job.error_detail, {})) : Json(nullptr)},
      {"kind", job.kind},
      {"mode", or_null(job.mode)},
      {"ok", job.ok},
      {"stages", std::move(stages)},
      {"stems", or_null(job.stems)},
      {"tracks", or_null(job.tracks)},
  };
}

Json runtime_json(const std::optional<Json>& snapshot, const Json& install) {
  if (install.is_null()) return snapshot ? *snapshot : Json(nullptr);
  Json runtime = snapshot && snapshot->is_object() ? *snapshot : Json::object();
  runtime["install"] = install;
  return runtime;
}

}  // namespace

std::size_t json_size(const Json& value) {
  // Replacement keeps the size defined for text that is not UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

Json report_json(const SystemFacts& facts, std::string_view app_version, std::int64_t generated_at,
                 bool error_reports, bool help_improve, const Json& install, const Json& account,
                 const std::vector<account::RecentJob>& recent) {
  Json gpus = Json::array();
  for (const auto& gpu : facts.gpus)
    gpus.push_back(Json{{"driver", nullptr}, {"name", gpu.name}, {"vram_mb", or_null(gpu.vram_mb)}});
  Json jobs = Json::array();
  const std::size_t first = recent.size() > kReportedJobs ? recent.size() - kReportedJobs : 0;
  for (std::size_t i = recent.size(); i > first; --i) jobs.push_back(job_json(recent[i - 1]));
  Json settings{{"error_reports", error_reports}, {"help_improve", help_improve}};
  if (!account.is_null()) settings["account"] = account;

  Json report{
      {"app", "trako"},
      {"app_version", app_version},
      {"cpu",
       {{"cores", or_null(facts.cpu.cores)}, {"model", or_null(facts.cpu.model)}, {"threads", or_null(facts.cpu.threads)}}},
      {"disk", {{"app_free_mb", or_null(facts.app_free_mb)}, {"output_free_mb", or_null(facts.output_free_mb)}}},
      {"generated_at", generated_at},
      {"gpus", std::move(gpus)},
      {"memory", {{"available_mb", or_null(facts.os.available_mb)}, {"total_mb", or_null(facts.os.total_mb)}}},
      {"os",
       {{"arch", kArch},
        {"build", or_null(facts.os.build)},
        {"name", or_null(facts.os.name)},
        {"version", or_null(facts.os.version)}}},
      {"recent", std::move(jobs)},
      {"runtime", runtime_json(facts.runtime, install)},
      {"settings", std::move(settings)},
      {"v", 1},
  };

  // Too long: the oldest jobs go first, then the last adapters, then the runtime.
  for (const char* key : {"recent", "gpus"}) {
    Json& list = report[key];
    while (json_size(report) > kMaxReportBytes && !list.empty()) list.erase(list.size() - 1);
  }
  if (json_size(report) > kMaxReportBytes) report["runtime"] = nullptr;
  return report;
}

}  // namespace system_report
