// SPDX-License-Identifier: MIT
// The account module's rows of the command table: the account and sign-in
// commands, problem reports and their preview, the diagnostic text and the
// app version policy. Task rows do their blocking work (network, probes,
// files) on the calling thread: the dispatcher runs them off the main thread.
#include "account/account.h"
#include "account/http_api.h"
#include "account/sign_in.h"
#include "account_cmds/diagnostic.h"
#include "account_cmds/report.h"
#include "account_cmds/sign_in.h"
#include "lib/app_version.h"
#include "lib/command_table.h"
#include "lib/shell_hooks.h"

namespace lib {
namespace {

using account::Account;
using account::HttpApi;

// A missing "account" state answers that lookup's error, with this command's name, in place of a
// state.
CommandResult account_state(const ManagedState& ms, const util::OrderedJson&) {
  auto a = command_state<Account>(ms, "account", "account_state");
  if (!a) return a.error();
  return account::to_json((*a)->state());
}

CommandResult account_login(const ManagedState& ms, const util::OrderedJson& args) {
  const CommandArgs c("account_login", args);
  // The provider is read before any state lookup, so a missing or non-text argument fails even
  // when no Account is registered.
  auto provider = c.text("provider");
  if (!provider) return provider.error();
  auto a = command_state<Account>(ms, "account", c.command());
  if (!a) return a.error();
  auto api = command_state<HttpApi>(ms, "api", c.command());
  if (!api) return api.error();
  // The opener and the sink may be absent. Their null pointers pass on: account_login then fails
  // with its no-opener error, and events go nowhere.
  auto opener = ms.try_get<Opener>();
  auto sink = ms.try_get<EventSink>();
  // On success the answer is an empty JSON value. The sign-in's outcome arrives later as
  // "account-login" events.
  if (auto r = account_cmds::account_login(**a, **api, opener.get(), sink.get(), *provider); !r) return r.error();
  return util::OrderedJson();
}

CommandResult account_cancel_login(const ManagedState& ms, const util::OrderedJson&) {
  auto a = command_state<Account>(ms, "account", "account_cancel_login");
  if (!a) return a.error();
  // Once the Account is found, cancelling cannot fail. The "cancelled" event goes out even when
  // nothing was pending.
  account_cmds::account_cancel_login(**a, ms.try_get<EventSink>().get());
  return util::OrderedJson();
}

CommandResult account_logout(const ManagedState& ms, const util::OrderedJson&) {
  auto a = command_state<Account>(ms, "account", "account_logout");
  if (!a) return a.error();
  // A failed sign-out is both recorded in the recent errors, after the Spanish sign-out lead, and
  // returned to the caller. It therefore also shows in reports and the diagnostic.
  auto state = (*a)->sign_out();
  if (!state) {
    (*a)->record_error(account::kSignOutFailedLead, util::report_text(state.error()), {});
    return state.error();
  }
  return account::to_json(*state);
}

CommandResult account_refresh(const ManagedState& ms, const util::OrderedJson&) {
  auto a = command_state<Account>(ms, "account", "account_refresh");
  if (!a) return a.error();
  auto api = command_state<HttpApi>(ms, "api", "account_refresh");
  if (!api) return api.error();
  // fetch_status blocks on the network, which is why this row is a task. Its result is converted
  // as it comes, with no error path here beyond the lookups.
  return account::to_json((*a)->fetch_status(**api));
}

CommandResult report_preview(const ManagedState& ms, const util::OrderedJson& args) {
  const CommandArgs c("report_preview", args);
  // Both flags are required booleans. The preview needs no HttpApi because nothing is sent.
  auto attach_log = c.boolean("attachLog");
  if (!attach_log) return attach_log.error();
  auto attach_system = c.boolean("attachSystem");
  if (!attach_system) return attach_system.error();
  auto a = command_state<Account>(ms, "account", c.command());
  if (!a) return a.error();
  auto engine = command_state<EngineManager>(ms, "engine", c.command());
  if (!engine) return engine.error();
  // The environment is read from the process at call time, so the report reflects the current home
  // and data folders.
  return account_cmds::report_preview(**a, **engine, *attach_log, *attach_system,
                                      platform::Environment::from_process());
}

CommandResult report_problem(const ManagedState& ms, const util::OrderedJson& args) {
  const CommandArgs c("report_problem", args);
  // Arguments are checked in order (message, then both flags) before any state lookup. The first
  // bad one is the error answered.
  auto message = c.text("message");
  if (!message) return message.error();
  auto attach_log = c.boolean("attachLog");
  if (!attach_log) return attach_log.error();
  auto attach_system = c.boolean("attachSystem");
  if (!attach_system) return attach_system.error();
  auto a = command_state<Account>(ms, "account", c.command());
  if (!a) return a.error();
  auto api = command_state<HttpApi>(ms, "api", c.command());
  if (!api) return api.error();
  auto engine = command_state<EngineManager>(ms, "engine", c.command());
  if (!engine) return engine.error();
  return account_cmds::report_problem(**a, **api, **engine, *message, *attach_log, *attach_system,
                                      platform::Environment::from_process());
}

CommandResult export_diagnostic(const ManagedState& ms, const util::OrderedJson&) {
  auto a = command_state<Account>(ms, "account", "export_diagnostic");
  if (!a) return a.error();
  auto engine = command_state<EngineManager>(ms, "engine", "export_diagnostic");
  if (!engine) return engine.error();
  auto path = account_cmds::export_diagnostic(**a, **engine, platform::Environment::from_process());
  if (!path) return path.error();
  // The answer is the written file's full path as a JSON string.
  return util::OrderedJson(*path);
}

CommandResult version_policy(const ManagedState& ms, const util::OrderedJson&) {
  // The lookup is labelled with the registered command name, "app_version_policy", not this
  // function's name.
  auto api = command_state<HttpApi>(ms, "api", "app_version_policy");
  if (!api) return api.error();
  return lib::app_version_policy(**api);
}

}  // namespace

// Direct rows only read or change in-memory state and run as called. Task rows block on the
// network, probes or files and go off the main thread. Whatever add returns is discarded.
void add_account_commands(CommandTable& table) {
  (void)table.add({"account_state", CommandRuns::direct, account_state});
  (void)table.add({"account_login", CommandRuns::direct, account_login});
  (void)table.add({"account_cancel_login", CommandRuns::direct, account_cancel_login});
  (void)table.add({"account_logout", CommandRuns::direct, account_logout});
  (void)table.add({"account_refresh", CommandRuns::task, account_refresh});
  (void)table.add({"report_problem", CommandRuns::task, report_problem});
  (void)table.add({"report_preview", CommandRuns::task, report_preview});
  (void)table.add({"export_diagnostic", CommandRuns::task, export_diagnostic});
  (void)table.add({"app_version_policy", CommandRuns::task, version_policy});
}

}  // namespace lib
