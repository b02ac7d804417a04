// SPDX-License-Identifier: MIT
// The table of the commands the web user interface calls by name. Each row
// is a name, whether the dispatcher runs the body at once (direct) or as a
// task, and the body: a plain function of the managed state and the
// request's named JSON arguments that answers a JSON value or the error text
// shown to the user. The shell's dispatcher and the test-only command runner
// route to the same rows.
//
// Each module adds its rows in one function (add_library_commands and the
// like) that build_command_table calls; a row's body reads its arguments
// and managed state through CommandArgs, whose errors are the dispatcher's
// own texts, so a refused argument never reaches the body's logic.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/state.h"
#include "util/error.h"
#include "util/json_read.h"

namespace lib {

// A command's answer: a JSON value (null for commands without a result), or
// an error whose message is the text the page receives.
using CommandResult = util::Result<util::OrderedJson>;

enum class CommandRuns {
  direct,  // short: runs inside the dispatcher on the main thread
  task,    // runs on a task; the dispatcher answers when it ends
};

using CommandBody = std::function<CommandResult(const ManagedState& state, const util::OrderedJson& args)>;

struct Command {
  std::string name;
  CommandRuns runs = CommandRuns::task;
  CommandBody body;
};

class CommandTable {
 public:
  // Refuses a second row with the same name.
  util::Result<void> add(Command command);
  // Exact, case-sensitive match; null for an unknown name.
  const Command* find(std::string_view name) const;
  // The names in the order they were added.
  std::vector<std::string> names() const;
  std::size_t size() const { return rows_.size(); }

 private:
  std::vector<Command> rows_;
};

// The process's table, built on first use.
const CommandTable& command_table();

// Runs a command's body to its end on the calling thread. None when the name
// is unknown (the caller answers "Command <name> not found"). A body that
// throws answers the exception's text: every request gets one answer.
std::optional<CommandResult> run_command(const ManagedState& state, std::string_view name,
                                         const util::OrderedJson& args);

// Runs one row's body on the calling thread; a body that throws answers the
// exception's text.
CommandResult run_row(const Command& row, const ManagedState& state, const util::OrderedJson& args);

// The text of a request for an unknown command.
std::string command_not_found(std::string_view name);

// Reads one request's arguments. Every refusal is the dispatcher's text
// "invalid args `<key>` for command `<command>`: <reason>".
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const util::OrderedJson& args) : command_(command), args_(args) {}

  util::Result<std::string> text(std::string_view key) const;
  // A text that names a file or folder: refused when it holds a NUL.
  util::Result<std::string> path(std::string_view key) const;
  // A missing key or null is absent.
  util::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  util::Result<bool> boolean(std::string_view key) const;
  util::Result<std::vector<std::string>> texts(std::string_view key) const;
  // Any present value, for members that their own reader parses.
  util::Result<util::OrderedJson> value(std::string_view key) const;
  // The same for an optional member: a missing key or null is absent.
  std::optional<util::OrderedJson> optional_value(std::string_view key) const;

  // The refusal for `key` with a reason given by a structured reader.
  util::Error invalid(std::string_view key, std::string_view reason) const;

  std::string_view command() const { return command_; }

 private:
  util::Result<const util::OrderedJson*> member(std::string_view key) const;

  std::string_view command_;
  const util::OrderedJson& args_;
};

// A registered managed-state object, or the dispatcher's text naming the
// state's key ("state", "engine", "account", "api", "decoder") and the command.
template <class T>
util::Result<std::shared_ptr<T>> command_state(const ManagedState& state, std::string_view key,
                                               std::string_view command) {
  if (auto p = state.try_get<T>()) return p;
  return util::Error{util::ErrorCode::unavailable,
                     "state `" + std::string(key) + "` is not ready for command `" + std::string(command) + "`"};
}

// The JSON reader's description of a value that is not of the wanted kind:
// "invalid type: <kind of value>, expected <wanted>".
std::string type_mismatch(const util::OrderedJson& value, std::string_view wanted);

// The module tables, each in its own module's commands file.
void add_engine_commands(CommandTable& table);
void add_mcp_commands(CommandTable& table);
void add_library_commands(CommandTable& table);
void add_app_commands(CommandTable& table);
void add_account_commands(CommandTable& table);
void add_export_commands(CommandTable& table);

}  // namespace lib
