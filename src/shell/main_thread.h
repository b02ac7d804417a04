// SPDX-License-Identifier: MIT
// Handing work to the main thread, where every GTK and WebKit call runs.
#pragma once

#include <functional>

namespace shell {

// Runs `fn` on the main loop: at once when called on the main thread,
// otherwise as soon as the loop is free. Work posted after the loop has
// ended is dropped.
void post_to_main(std::function<void()> fn);

// Whether the caller is the thread that runs the main loop.
bool on_main_thread();

}  // namespace shell
