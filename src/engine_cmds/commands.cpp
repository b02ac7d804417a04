// SPDX-License-Identifier: MIT
// The engine module's rows of the command table.
#include "engine_cmds/separation.h"
#include "lib/command_table.h"

namespace lib {

void add_engine_commands(CommandTable& table) {
  (void)table.add({"cancel_separation", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson&) -> CommandResult {
                     auto state = command_state<AppState>(ms, "state", "cancel_separation");
                     if (!state) return state.error();
                     if (auto r = engine_cmds::cancel_separation(**state); !r) return r.error();
                     return util::OrderedJson();
                   }});
}

}  // namespace lib
