// SPDX-License-Identifier: MIT
// The application's own rows of the command table: the short bodies that run
// inside the dispatcher.
#include "account/account.h"
#include "lib/app_cmds.h"
#include "lib/command_table.h"
#include "lib/shell_hooks.h"

namespace lib {
namespace {

// Looks up the Opener in the managed state; when none is registered it answers an unavailable
// error, which open_url and open_update_download prefix with "open_url: " and open_in_explorer
// passes on unchanged.
util::Result<std::shared_ptr<Opener>> opener_for(const ManagedState& ms) {
  if (auto opener = ms.try_get<Opener>()) return opener;
  return util::Error{util::ErrorCode::unavailable, "no desktop opener is available"};
}

// Turns a valueless result into a command reply: the error as it is, or JSON null on success, so
// commands that produce nothing answer null.
CommandResult null_or(const util::Result<void>& r) {
  if (!r) return r.error();
  return util::OrderedJson();
}

}  // namespace

// Each row is a name, CommandRuns::direct and a body taking the managed state and the arguments;
// the result of add is discarded.
void add_app_commands(CommandTable& table) {
  (void)table.add({"open_url", CommandRuns::direct, [](const ManagedState& ms, const util::OrderedJson& args) -> CommandResult {
                     // The argument is read before any state is looked up, so a missing or
                     // malformed "url" is reported even when no opener exists.
                     auto url = CommandArgs("open_url", args).text("url");
                     if (!url) return url.error();
                     auto opener = opener_for(ms);
                     // Keeps the opener error's code and only prefixes its message with the
                     // command name.
                     if (!opener) return util::Error{opener.error().code, "open_url: " + opener.error().message};
                     return null_or(open_url(**opener, *url));
                   }});
  (void)table.add({"open_update_download", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson& args) -> CommandResult {
                     // The url may be absent: the optional is handed on as it is.
                     auto url = CommandArgs("open_update_download", args).optional_text("url");
                     if (!url) return url.error();
                     auto opener = opener_for(ms);
                     if (!opener) return util::Error{opener.error().code, "open_url: " + opener.error().message};
                     return null_or(open_update_download(**opener, *url));
                   }});
  (void)table.add({"open_in_explorer", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson& args) -> CommandResult {
                     auto path = CommandArgs("open_in_explorer", args).path("path");
                     if (!path) return path.error();
                     auto opener = opener_for(ms);
                     // Unlike the two commands above, the opener error reaches the caller without
                     // a prefix.
                     if (!opener) return opener.error();
                     return null_or(open_in_explorer(**opener, *path));
                   }});
  (void)table.add({"updater_log", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson& args) -> CommandResult {
                     auto message = CommandArgs("updater_log", args).text("message");
                     if (!message) return message.error();
                     // The account is looked up by its state name, with the command's name for the
                     // error.
                     auto account = command_state<account::Account>(ms, "account", "updater_log");
                     if (!account) return account.error();
                     // updater_log gives back nothing, so the command answers null.
                     updater_log(**account, *message);
                     return util::OrderedJson();
                   }});
  (void)table.add({"retry_ai_job", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson& args) -> CommandResult {
                     auto job_id = CommandArgs("retry_ai_job", args).text("jobId");
                     if (!job_id) return job_id.error();
                     auto state = command_state<AppState>(ms, "state", "retry_ai_job");
                     if (!state) return state.error();
                     // Gets the whole managed state as well as AppState; its result, when there is
                     // no error, becomes the reply's value.
                     auto id = retry_ai_job(ms, **state, *job_id);
                     if (!id) return id.error();
                     return util::OrderedJson(*id);
                   }});
  (void)table.add({"settings_get", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson&) -> CommandResult {
                     auto account = command_state<account::Account>(ms, "account", "settings_get");
                     if (!account) return account.error();
                     return settings_get(**account);
                   }});
  (void)table.add({"settings_set", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson& args) -> CommandResult {
                     // Kept as one object so invalid() can report the failing argument under this
                     // command's name.
                     const CommandArgs a("settings_set", args);
                     auto value = a.value("settings");
                     if (!value) return value.error();
                     // The settings are checked by parsing them before the account is looked up,
                     // and the parsed form is discarded: settings_set receives the raw JSON value,
                     // and a parse failure is reported as an invalid "settings" argument with the
                     // parser's message.
                     if (auto parsed = account::settings_from_json(*value); !parsed)
                       return a.invalid("settings", parsed.error().message);
                     auto account = command_state<account::Account>(ms, "account", "settings_set");
                     if (!account) return account.error();
                     return null_or(settings_set(**account, *value));
                   }});
  (void)table.add({"engine_pause", CommandRuns::direct,
                   [](const ManagedState& ms, const util::OrderedJson&) -> CommandResult {
                     auto engine = command_state<EngineManager>(ms, "engine", "engine_pause");
                     if (!engine) return engine.error();
                     (*engine)->download_control.pause_requested.store(true);
                     return util::OrderedJson();
                   }});
}

}  // namespace lib
