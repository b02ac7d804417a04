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

std::variant<StartReservation, ToolError> reserve_assistant_start(const ManagedState& state,
                                                                  std::string_view job_id) {
  auto app = state.try_get<AppState>();
  // Without the application state nothing could run: the same answer as a
  // running job, so the assistant waits and asks again.
  if (!app) return ToolError::make("busy", std::string(kBusyForAssistant));
  auto reservation = reserve_start(*app, job_id, true);
  if (!reservation) return ToolError::make("busy", std::string(kBusyForAssistant));
  return std::move(*reservation);
}

std::optional<ToolError> begin_separation(const ManagedState& state, SeparateRequest request, std::string job_id,
                                          std::string requester, std::optional<std::string> retry_of,
                                          util::TaskRunner& tasks) {
  // The slot is taken here, not merely looked at: a quick look lets two
  // starts through, and the loser would be told "started" and fail later.
  auto reservation = reserve_assistant_start(state, job_id);
  if (auto* refused = std::get_if<ToolError>(&reservation)) return *refused;
  return begin_separation(state, std::move(request), std::move(job_id), std::move(requester), std::move(retry_of),
                          std::get<StartReservation>(std::move(reservation)), tasks);
}

std::optional<ToolError> begin_separation(const ManagedState& state, SeparateRequest request, std::string job_id,
                                          std::string requester, std::optional<std::string> retry_of,
                                          StartReservation reservation, util::TaskRunner& tasks) {
  auto app = state.try_get<AppState>();
  if (!app || !reservation.held() || reservation.job_id() != job_id)
    return ToolError::make("busy", std::string(kBusyForAssistant));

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

  // The task keeps the slot until its worker runs or its start fails; a task
  // that cannot start drops it here, with the lambda.
  auto held = std::make_shared<StartReservation>(std::move(reservation));
  const bool spawned = tasks.spawn("assistant job", [&state, request, job_id, queue, held, &tasks] {
    mcp::tools::run_separation_task(state, request, job_id, queue, std::move(*held), tasks);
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
                         lib::StartReservation reservation, util::TaskRunner& tasks) {
  auto started = lib::run_separation_job(state, request, job_id, std::move(reservation), tasks);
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
