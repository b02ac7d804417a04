// SPDX-License-Identifier: MIT
// The job history of account.json: the last jobs, finished or failed, for
// the diagnostic text and the system report.
#include <fmt/format.h>

#include "account/account.h"
#include "account/clock.h"

namespace account {
namespace {

constexpr std::size_t kMaxErrorCodeChars = 64;
constexpr std::size_t kMaxStageNameChars = 32;

std::optional<std::string> cleaned(const std::optional<std::string>& text, std::size_t max_chars, Names names) {
  if (!text) return std::nullopt;
  std::string s = truncate_chars(scrub_and_clip(*text, names), max_chars);
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

void Account::push_recent_job(RecentJob job, Names names) {
  const std::optional<std::string> detail = std::move(job.error_detail);
  if (!detail) return keep_recent_job(std::move(job), names);
  push_recent_job(std::move(job), names, ErrorWords{{}, *detail});
}

void Account::push_recent_job(RecentJob job, Names names, const ErrorWords& detail) {
  // Cleaning runs before the lock is taken.
  std::string text = truncate_chars(sanitize_error_words(detail, names), kScrubbedChars);
  job.error_detail = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
  keep_recent_job(std::move(job), names);
}

void Account::keep_recent_job(RecentJob job, Names names) {
  job.error_code = cleaned(job.error_code, kMaxErrorCodeChars, names);
  for (Stage& stage : job.stages) stage.name = truncate_chars(scrub_and_clip(stage.name, names), kMaxStageNameChars);
  file_.with([&](AccountFile& f) {
    f.recent_jobs.push_back(std::move(job));
    if (f.recent_jobs.size() > kMaxRecentJobs)
      f.recent_jobs.erase(f.recent_jobs.begin(), f.recent_jobs.end() - static_cast<std::ptrdiff_t>(kMaxRecentJobs));
    (void)save(f);
  });
}

void Account::record_failed_job(std::string_view kind, std::optional<std::string> code, std::uint64_t duration_ms,
                                std::string_view detail, Names names) {
  record_failed_job(kind, std::move(code), duration_ms, ErrorWords{{}, detail}, names);
}

void Account::record_failed_job(std::string_view kind, std::optional<std::string> code, std::uint64_t duration_ms,
                                const ErrorWords& detail, Names names) {
  // The kind is the application's own word: a folder of the user's named
  // like it ("export_mix") must not hide it.
  const std::string own = fmt::format("{}: {}", kind, detail.own);
  record_error(own, detail.quoted, names);
  RecentJob job;
  job.kind = std::string(kind);
  if (code && !code->empty()) job.code = std::move(code);
  job.at = now_unix_secs();
  job.duration_ms = duration_ms;
  job.ok = false;
  job.error_code = fmt::format("{}_failed", kind);
  push_recent_job(std::move(job), names, detail);
}

}  // namespace account
