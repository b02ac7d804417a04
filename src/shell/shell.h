// SPDX-License-Identifier: MIT
// The desktop shell: one GTK window with a WebKitGTK web view showing the
// embedded page, the page's IPC to the command table, events to the page,
// the open dialog, drag and drop, one instance per user, and opening links
// and folders in the desktop's own applications. A thin layer: command
// bodies live in the core; the shell only carries requests and events. All
// GTK and WebKit calls stay on the main thread.
#pragma once

#include <string>
#include <vector>

#include "lib/state.h"

namespace shell {

// Runs the application's event loop on the calling (main) thread until it
// quits, then ends the process with its exit status at once (see
// end_process in app.cpp): it does not return. `args` are the process's
// arguments, the program path first. The managed state has been registered.
int run(lib::ManagedState& state, const std::vector<std::string>& args);

}  // namespace shell
