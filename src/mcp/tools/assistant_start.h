// SPDX-License-Identifier: MIT
// The start of a separation an assistant asked for (separate_song, and the
// user's retry of a failed assistant job): refused while a worker runs,
// otherwise registered with the requester's label, announced at once and
// left to a background task that runs the job road.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/job_types.h"
#include "lib/pending_hooks.h"
#include "lib/start_slot.h"
#include "lib/state.h"
#include "util/guarded.h"
#include "util/tasks.h"

namespace lib {

inline constexpr std::string_view kBusyForAssistant = "Ya hay una separación en curso. Espera a que termine.";
inline constexpr std::string_view kPreparing = "Preparando la separación…";

// Answers at once: none when the job was registered and its task started,
// the "busy" refusal when another start is under way or a worker runs
// (nothing registered then). The busy decision is final: the start's slot
// is taken here, before the answer, and the task keeps it until the worker
// runs or the start fails. The job's task and its worker reader run on
// `tasks`.
std::optional<ToolError> begin_separation(const ManagedState& state, SeparateRequest request, std::string job_id,
                                          std::string requester, std::optional<std::string> retry_of);
std::optional<ToolError> begin_separation(const ManagedState& state, SeparateRequest request, std::string job_id,
                                          std::string requester, std::optional<std::string> retry_of,
                                          util::TaskRunner& tasks);
// The same with the slot taken already (reserve_start for `job_id`, as an
// assistant's), for a caller that must know before it writes anything.
std::optional<ToolError> begin_separation(const ManagedState& state, SeparateRequest request, std::string job_id,
                                          std::string requester, std::optional<std::string> retry_of,
                                          StartReservation reservation, util::TaskRunner& tasks);

// Takes the slot for an assistant's start of `job_id`, or answers the
// "busy" refusal.
std::variant<StartReservation, ToolError> reserve_assistant_start(const ManagedState& state,
                                                                  std::string_view job_id);

}  // namespace lib

namespace mcp::tools {

// The background task of one assistant job: runs the job road; a start that
// fails before the worker is announced as an "error" event (the record is
// already failed by then).
void run_separation_task(const lib::ManagedState& state, const lib::SeparateRequest& request,
                         const std::string& job_id, const std::shared_ptr<util::Guarded<lib::JobQueue>>& queue,
                         lib::StartReservation reservation, util::TaskRunner& tasks);

}  // namespace mcp::tools
