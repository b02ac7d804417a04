// SPDX-License-Identifier: MIT
// The assistant connection rows of the command table.
#include "account/clock.h"
#include "lib/command_table.h"
#include "mcp/connect/assistants.h"
#include "platform/paths.h"

namespace lib {

void add_mcp_commands(CommandTable& table) {
  // The two rows that read the assistants' files run as tasks, not on the
  // window's thread: a read can still block (a file on a stalled network
  // mount), and the window must answer meanwhile.
  (void)table.add({"mcp_connect", CommandRuns::task,
                   [](const ManagedState&, const util::OrderedJson& args) -> CommandResult {
                     auto target = CommandArgs("mcp_connect", args).text("target");
                     if (!target) return target.error();
                     return mcp::connect::connect(mcp::connect::process_places(), *target,
                                                  platform::executable_path(), account::now_unix_secs());
                   }});
  (void)table.add({"mcp_connected_status", CommandRuns::task,
                   [](const ManagedState&, const util::OrderedJson&) -> CommandResult {
                     return mcp::connect::connected_status(mcp::connect::process_places(),
                                                           platform::executable_path());
                   }});
  (void)table.add({"mcp_other_app_setup", CommandRuns::direct,
                   [](const ManagedState&, const util::OrderedJson&) -> CommandResult {
                     return mcp::connect::other_app_setup(platform::executable_path());
                   }});
}

}  // namespace lib
