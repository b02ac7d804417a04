// SPDX-License-Identifier: MIT
// Losing the display (the X server or the Wayland compositor ended or
// crashed, a log-out that sends no signal). GDK ends the process at once on
// a lost connection, so the exit clean-up of a quit would never run: a
// running export's FFmpeg and a worker would go on as orphans, and this
// run's bridge file and half-written files would stay.
#pragma once

#include <functional>

namespace shell {

// On X11, a handler of Xlib's fatal I/O error, after GDK's own; on Wayland,
// a watch of the compositor connection's socket that comes before GDK's
// events (main thread, once the display is open; nothing on another
// windowing system). Either runs `cleanup` and then ends and reaps the
// children this process still has (the web view's helpers among them),
// both on a thread of their own while the main thread waits, and the
// process ends with status 1, as GDK ends it. `cleanup` must not touch GTK
// or the display.
void run_cleanup_on_display_loss(std::function<void()> cleanup);

}  // namespace shell
