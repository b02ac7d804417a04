// SPDX-License-Identifier: MIT
#include "lib/command_table.h"

#include <exception>

#include <fmt/format.h>

#include "util/text.h"

namespace lib {
namespace {

// The module adders run in this fixed order, which sets the order of names(); a name repeated
// across modules is kept only in its first row, because add refuses the second.
CommandTable build_command_table() {
  CommandTable table;
  add_engine_commands(table);
  add_mcp_commands(table);
  add_library_commands(table);
  add_app_commands(table);
  add_account_commands(table);
  add_export_commands(table);
  return table;
}

// Gives the kind part of type_mismatch's text. An integer 5 gives "integer `5`" and 1.5 gives
// "floating point `1.5`"; a string is shown through dump(), so "a" comes out quoted and escaped as
// JSON; arrays and objects give no contents.
std::string value_kind(const util::OrderedJson& v) {
  switch (v.type()) {
    case util::OrderedJson::value_t::null: return "null";
    case util::OrderedJson::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case util::OrderedJson::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case util::OrderedJson::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case util::OrderedJson::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case util::OrderedJson::value_t::string: return fmt::format("string {}", v.dump());
    case util::OrderedJson::value_t::array: return "sequence";
    case util::OrderedJson::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

// The linear search runs before the push, so a duplicate name is refused and the table keeps its
// first row unchanged.
util::Result<void> CommandTable::add(Command command) {
  if (find(command.name))
    return util::Error{util::ErrorCode::invalid_input, fmt::format("command {} is already in the table", command.name)};
  rows_.push_back(std::move(command));
  return {};
}

// The pointer refers into rows_. It stays valid only while rows_ does not grow, which holds for
// the const process table once it is built.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_)
    if (row.name == name) return &row;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.push_back(row.name);
  return out;
}

// The function-local static is built once, on the first call, with initialization that the
// language makes thread-safe; every later call returns the same table.
const CommandTable& command_table() {
  static const CommandTable table = build_command_table();
  return table;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// An unknown name gives no result rather than an error, so the caller can tell "not found" apart
// from a body that failed.
std::optional<CommandResult> run_command(const ManagedState& state, std::string_view name,
                                         const util::OrderedJson& args) {
  const Command* row = command_table().find(name);
  if (!row) return std::nullopt;
  return run_row(*row, state, args);
}

// Nothing thrown leaves the dispatcher: std::exception becomes an io error with its what() text,
// and anything else becomes "command <name> failed".
CommandResult run_row(const Command& row, const ManagedState& state, const util::OrderedJson& args) {
  try {
    return row.body(state, args);
  } catch (const std::exception& e) {
    return CommandResult(util::Error{util::ErrorCode::io, e.what()});
  } catch (...) {
    return CommandResult(util::Error{util::ErrorCode::io, fmt::format("command {} failed", row.name)});
  }
}

std::string type_mismatch(const util::OrderedJson& value, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", value_kind(value), wanted);
}

// With key "path" and command "open", the message starts "invalid args `path` for command `open`:"
// and the reason follows it.
util::Error CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return util::Error{util::ErrorCode::invalid_input,
                     fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

// Arguments that are not an object (null, an array) are treated like a missing key, so a required
// read refuses them.
util::Result<const util::OrderedJson*> CommandArgs::member(std::string_view key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

util::Result<std::string> CommandArgs::text(std::string_view key) const {
  auto v = member(key);
  if (!v) return v.error();
  if (!(*v)->is_string()) return invalid(key, type_mismatch(**v, "a string"));
  return (*v)->get<std::string>();
}

// A refusal from text passes through unchanged; the NUL check runs only on a string that was read.
util::Result<std::string> CommandArgs::path(std::string_view key) const {
  auto v = text(key);
  if (v && util::has_nul(*v)) return invalid(key, util::kNulInPath);
  return v;
}

// Unlike member, arguments that are not an object make the key absent rather than refused.
util::Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  if (!args_.is_object()) return std::optional<std::string>();
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid(key, type_mismatch(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

util::Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto v = member(key);
  if (!v) return v.error();
  if (!(*v)->is_boolean()) return invalid(key, type_mismatch(**v, "a boolean"));
  return (*v)->get<bool>();
}

// The first element that is not a string refuses the whole sequence; an empty array gives an empty
// vector.
util::Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  auto v = member(key);
  if (!v) return v.error();
  if (!(*v)->is_array()) return invalid(key, type_mismatch(**v, "a sequence"));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& item : **v) {
    if (!item.is_string()) return invalid(key, type_mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

util::Result<util::OrderedJson> CommandArgs::value(std::string_view key) const {
  auto v = member(key);
  if (!v) return v.error();
  return **v;
}

// This follows optional_text's rules for absence but checks no type, so it never refuses.
std::optional<util::OrderedJson> CommandArgs::optional_value(std::string_view key) const {
  if (!args_.is_object()) return std::nullopt;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace lib
