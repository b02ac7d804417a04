// SPDX-License-Identifier: MIT
// The engine module's rows of the command table.
#include "engine_cmds/engine_setup.h"
#include "engine_cmds/separation.h"
#include "lib/command_table.h"
#include "lib/jobs.h"
#include "lib/separation_start.h"

namespace lib {

// Each row's handler first looks up the state it needs with command_state, which also names the
// command, and returns that lookup's error unchanged; the value add returns is dropped.
void add_engine_commands(CommandTable& table) {
  (void)table.add({"cancel_separation", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson&) -> CommandResult {
                     auto state = command_state<AppState>(ms, "state", "cancel_separation");
                     if (!state) return state.error();
                     // Errors of the cancel, whether nothing is running or the stop failed, become
                     // the command's error; success answers an empty JSON value.
                     if (auto r = engine_cmds::cancel_separation(**state); !r) return r.error();
                     return util::OrderedJson();
                   }});
  (void)table.add({"current_separation", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson&) -> CommandResult {
                     auto state = command_state<AppState>(ms, "state", "current_separation");
                     if (!state) return state.error();
                     return current_separation(*(*state)->job_queue);
                   }});
  (void)table.add({"engine_status", CommandRuns::task,
                   [](const ManagedState& ms, const util::OrderedJson&) -> CommandResult {
                     auto engine = command_state<EngineManager>(ms, "engine", "engine_status");
                     if (!engine) return engine.error();
                     // Account and api are optional here: without either, engine_status judges the
                     // engine by the stored catalog alone and fetches none, so the first-run
                     // screen gets an answer before anyone signs in.
                     auto account = ms.try_get<account::Account>();
                     auto api = ms.try_get<account::HttpApi>();
                     return engine_cmds::engine_status(**engine, account.get(), api.get());
                   }});
  (void)table.add({"engine_install", CommandRuns::task,
                   [](const ManagedState& ms, const util::OrderedJson&) -> CommandResult {
                     auto engine = command_state<EngineManager>(ms, "engine", "engine_install");
                     if (!engine) return engine.error();
                     // Install needs both account and api to build the engine client, so a missing
                     // one fails the command before any pause or cancel flag is touched.
                     auto account = command_state<account::Account>(ms, "account", "engine_install");
                     if (!account) return account.error();
                     auto api = command_state<account::HttpApi>(ms, "api", "engine_install");
                     if (!api) return api.error();
                     // The shared handles go into InstallTaskState so the spawned install outlives
                     // this answer; the event sink may be null. A download already running fails
                     // here with kAlreadyDownloading.
                     if (auto r = engine_cmds::engine_install({*engine, *api, *account, ms.try_get<EventSink>()}); !r)
                       return r.error();
                     return util::OrderedJson();
                   }});
  (void)table.add({"engine_cancel", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson&) -> CommandResult {
                     auto engine = command_state<EngineManager>(ms, "engine", "engine_cancel");
                     if (!engine) return engine.error();
                     // Cancel never fails: with no download running, it removes the part files and
                     // sends the cancelled event at once.
                     engine_cmds::engine_cancel(**engine, ms.try_get<EventSink>().get());
                     return util::OrderedJson();
                   }});
  (void)table.add({"start_separation", CommandRuns::task,
                   [](const ManagedState& ms, const util::OrderedJson& args) -> CommandResult {
                     const CommandArgs a("start_separation", args);
                     auto value = a.value("request");
                     if (!value) return value.error();
                     // A request that does not parse is reported against the request argument with
                     // the reader's message, before any job id is made.
                     auto request = read_separate_request(*value);
                     if (!request) return a.invalid("request", request.error().message);
                     auto id = new_job_id();
                     if (!id) return id.error();
                     // The folder that run_separation_job returns for the new job is the command's
                     // answer, as a JSON value.
                     auto folder = run_separation_job(ms, *request, *id);
                     if (!folder) return folder.error();
                     return util::OrderedJson(*folder);
                   }});
}

}  // namespace lib
