// SPDX-License-Identifier: MIT
#include "mcp/tools/assistant_start.h"

#include <utility>

#include "engine/catalog.h"
#include "lib/jobs.h"
#include "lib/requester_label.h"
#include "lib/separation_start.h"
#include "util/log.h"

namespace {
constexpr util::Logger kLog{"assistant"};
}  // namespace

namespace lib {

std::optional<ToolError> begin_separation(const ManagedState& state, SeparateRequest request, std::string job_id,
                                          std::string requester, std::optional<std::string> retry_of) {
  return begin_separation(state, std::move(request), std::move(job_id), std::move(requester), std::move(retry_of),
                          util::TaskRunner::process());
}

std::optional<ToolError> begin_separation(const ManagedState& state, SeparateRequest request, std::string job_id,
                                          std::string requester, std::optional<std::string> retry_of,
                                          util::TaskRunner& tasks) {
  auto app = state.try_get<AppState>();
  // Without the application state nothing could run: the same answer as a
  // running job, so the assistant waits and asks again.
  if (!app) return ToolError::make("busy", std::string(kBusyForAssistant));
  const bool running = app->worker_pid->with([](std::optional<std::uint32_t>& pid) { return pid.has_value(); });
  if (running) return ToolError::make("busy", std::string(kBusyForAssistant));

  auto queue = app->job_queue;
  register_job(*queue, job_id, request.profile, requester_label(requester));
  queue->with([&](JobQueue& q) {
    if (JobRecord* r = find_job_record(q, job_id)) {
      r->request = request;
      r->retry_of = retry_of;
    }
  });

  WorkerEvent announce;
  announce.stage = "init";
  announce.pct = 0;
  announce.message = std::string(kPreparing);
  relay_progress(state, *queue, job_id, announce);

  const bool spawned = tasks.spawn("assistant job", [&state, request, job_id, queue, &tasks] {
    mcp::tools::run_separation_task(state, request, job_id, queue, tasks);
  });
  if (!spawned) {
    // The record must not stay queued for ever.
    WorkerEvent failed;
    failed.stage = "error";
    failed.error = std::string(kJobFailed);
    update_job_record(state, *queue, job_id, failed);
  }
  return std::nullopt;
}

}  // namespace lib

namespace mcp::tools {

void run_separation_task(const lib::ManagedState& state, const lib::SeparateRequest& request,
                         const std::string& job_id, const std::shared_ptr<util::Guarded<lib::JobQueue>>& queue,
                         util::TaskRunner& tasks) {
  auto started = lib::run_separation_job(state, request, job_id, tasks);
  if (started) return;
  std::string text = started.error().message;
  if (text.starts_with(engine::kSignedOut)) text = std::string(lib::kSignInForAssistant);
  kLog("job {} did not start: {}", lib::job_code(job_id), text);
  lib::WorkerEvent event;
  event.stage = "error";
  event.pct = 0;
  event.error = std::move(text);
  lib::relay_progress(state, *queue, job_id, event);
}

}  // namespace mcp::tools
