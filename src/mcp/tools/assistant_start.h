// SPDX-License-Identifier: MIT
// The start of a separation an assistant asked for (separate_song, and the
// user's retry of a failed assistant job): refused while a worker runs,
// otherwise registered with the requester's label, announced at once and
// left to a background task that runs the job road.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/job_types.h"
#include "lib/pending_hooks.h"
#include "lib/state.h"
#include "util/guarded.h"
#include "util/tasks.h"

namespace lib {

inline constexpr std::string_view kBusyForAssistant = "Ya hay una separación en curso. Espera a que termine.";
inline constexpr std::string_view kPreparing = "Preparando la separación…";

// Answers at once: none when the job was registered and its task started,
// the "busy" refusal when a worker runs (nothing registered then). The
// job's task and its worker reader run on `tasks`.
std::optional<ToolError> begin_separation(const ManagedState& state, SeparateRequest request, std::string job_id,
                                          std::string requester, std::optional<std::string> retry_of);
std::optional<ToolError> begin_separation(const ManagedState& state, SeparateRequest request, std::string job_id,
                                          std::string requester, std::optional<std::string> retry_of,
                                          util::TaskRunner& tasks);

}  // namespace lib

namespace mcp::tools {

// The background task of one assistant job: runs the job road; a start that
// fails before the worker is announced as an "error" event (the record is
// already failed by then).
void run_separation_task(const lib::ManagedState& state, const lib::SeparateRequest& request,
                         const std::string& job_id, const std::shared_ptr<util::Guarded<lib::JobQueue>>& queue,
                         util::TaskRunner& tasks);

}  // namespace mcp::tools
