// SPDX-License-Identifier: MIT
// The start of a telemetry send at the end of a separation.
#pragma once

#include <string>
#include <vector>

#include "lib/state.h"
#include "util/json_read.h"
#include "util/tasks.h"

namespace account_cmds {

// Copies the job's names and starts account::send_telemetry as a task of
// `tasks` with the managed Account and HttpApi; returns at once, and nobody
// waits for the task or looks at its outcome. Before start-up has
// registered both objects nothing is sent.
void spawn_telemetry(const lib::ManagedState& app, std::vector<std::string> names, bool usage,
                     std::string event_name, util::Json details,
                     util::TaskRunner& tasks = util::TaskRunner::process());

}  // namespace account_cmds
