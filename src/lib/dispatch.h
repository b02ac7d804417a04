// SPDX-License-Identifier: MIT
// The dispatcher between the page and the command table. The shell hands it
// each request on its main thread; direct rows run there and then, task rows
// on a task of their own. Every request it takes is answered exactly once:
// also when the body throws, and also when no task can be started.
#pragma once

#include <functional>
#include <string>

#include "lib/command_table.h"
#include "lib/state.h"
#include "util/json_read.h"

namespace lib {

// Receives the one answer of a request. For a task row it is called on the
// task's thread: the shell posts the answer to its main thread itself.
using Responder = std::function<void(CommandResult)>;

struct InvokeRequest {
  std::string command;
  util::OrderedJson args;  // the named arguments; anything but an object has no keys
  Responder respond;
};

// False for a name that is not in the table (exact, case-sensitive); the
// request is then left untouched and the caller answers it with
// command_not_found. True once the request is taken: it will be answered.
bool invoke_handler(const ManagedState& state, InvokeRequest& request, const CommandTable& table = command_table());

}  // namespace lib
