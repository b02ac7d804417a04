// SPDX-License-Identifier: MIT
// Losing the X display (the server ended or crashed, a log-out that sends no
// signal). GDK's handler of the lost connection ends the process at once,
// so the exit clean-up of a quit would never run: a running export's FFmpeg
// and a worker would go on as orphans, and this run's bridge file and
// half-written files would stay.
#pragma once

#include <functional>

namespace shell {

// Installs a handler of Xlib's fatal I/O error, after GDK's own (main
// thread, once the display is open; nothing on another windowing system).
// It runs `cleanup` and then ends and reaps the children this process
// still has (the web view's helpers among them), both on a thread of their
// own while the failed X call waits, then hands over to GDK's handler,
// which ends the process with status 1. `cleanup` must not touch GTK or X.
void run_cleanup_on_display_loss(std::function<void()> cleanup);

}  // namespace shell
