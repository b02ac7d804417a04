// SPDX-License-Identifier: MIT
// What the running application does with the arguments of a second start.
#pragma once

#include <span>
#include <string>

#include "lib/state.h"
#include "util/tasks.h"

namespace lib {

// Hands the arguments that are "trakokovi:" URLs to the sign-in deep-link
// entry; other arguments are ignored. Answers whether the shell must show,
// restore and focus the main window: unless an argument is exactly
// "--minimized", and always when a sign-in link was taken.
bool on_second_instance(const ManagedState& app, std::span<const std::string> args,
                        util::TaskRunner& tasks = util::TaskRunner::process());

}  // namespace lib
