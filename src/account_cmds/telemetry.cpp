// SPDX-License-Identifier: MIT
#include "account_cmds/telemetry.h"

#include "account/account.h"
#include "account/http_api.h"
#include "account/telemetry.h"

namespace account_cmds {

// The lambda owns moved copies of the names, event name and details, and holds by value what
// try_get answered, so no argument of the caller is read after this function returns.
void spawn_telemetry(const lib::ManagedState& app, std::vector<std::string> names, bool usage,
                     std::string event_name, util::Json details, util::TaskRunner& tasks) {
  auto account = app.try_get<account::Account>();
  auto api = app.try_get<account::HttpApi>();
  if (!account || !api) return;
  // The outcome of send_telemetry is discarded, so a failed send leaves no trace here.
  tasks.spawn("telemetry", [account, api, names = std::move(names), usage, event_name = std::move(event_name),
                            details = std::move(details)] {
    (void)account::send_telemetry(*account, *api, names, usage, event_name, details);
  });
}

}  // namespace account_cmds
