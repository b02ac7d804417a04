// SPDX-License-Identifier: MIT
// The main window's smallest size on the screen it is on. The page needs
// 980 × 700 pixels, but a small screen's work area (a 1280 × 720 one, or a
// 1366 × 768 laptop, less the desktop's panels and the window's own title
// bar) can be smaller: a window that could not shrink below that would leave
// its bottom (the rail's "Ajustes") off the screen. There the smallest size
// is the work area, and the page scrolls to what does not fit.
//
// Under X11 GDK knows the work area and the window manager's frame. Under
// Wayland it knows neither, and names the monitor the window is on only
// loosely: there the window follows window_fit_rules.h, looking once the
// compositor has settled after each change (a move, a restore, a monitor
// that comes, goes or changes scale), and asks for no more than the page's
// floor meanwhile and while the compositor sets its size.
#pragma once

#include <gtk/gtk.h>

#include "shell/window_fit_rules.h"

namespace shell {

// Keeps the smallest size of `window` at `wanted` within the work area of
// the monitor it is on, as the window moves, its frame comes and the work
// area changes; under Wayland also makes a restored window fit the monitor
// it comes to. Main thread; for the life of the window.
void keep_minimum_within_work_area(GtkWindow* window, WindowSize wanted);

}  // namespace shell
