// SPDX-License-Identifier: MIT
// The core's part of the shell's set-up step, run once the event loop is
// about to start (and by the test-only command runner in its place).
#pragma once

#include <filesystem>

#include "lib/state.h"
#include "platform/environment.h"

namespace lib {

// Builds the Account from account.json in the application data folder,
// saving it at once when an identifier was made or the file was damaged,
// and registers it. Without a home folder the account lives in memory only
// (nothing is registered twice).
void register_account(ManagedState& state, const platform::Environment& env);

}  // namespace lib
