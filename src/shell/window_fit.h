// SPDX-License-Identifier: MIT
// The main window's smallest size on the screen it is on. The page needs
// 980 × 700 pixels, but a small screen's work area (a 1280 × 720 one, or a
// 1366 × 768 laptop, less the desktop's panels and the window's own title
// bar) can be smaller: a window that could not shrink below that would leave
// its bottom (the rail's "Ajustes") off the screen. There the smallest size
// is the work area, and the page scrolls to what does not fit.
//
// Under X11 GDK knows the work area and the window manager's frame. Under
// Wayland it knows neither: it answers a monitor's whole geometry (in device
// pixels under GNOME at scale 2) and the window draws its own title bar. The
// one thing a Wayland compositor tells every client of its work area is the
// size it gives a maximized window, in the window's own (logical) pixels,
// title bar included. So there, while maximized or full screen, the window
// asks for no more than the page's floor and takes what the compositor
// gives it on any monitor it is on or moved to; that size is kept as the
// monitor's work area, which bounds the window's smallest size once it is
// restored. A monitor it has not been maximized on counts a tenth of its
// logical size for the desktop's bars. A restored window too large for its
// monitor (restored to its usual size, or come to a smaller monitor) is
// made to fit, or maximized where its smallest size is the whole work area.
#pragma once

#include <gtk/gtk.h>

namespace shell {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The smallest size of the window's content: `wanted`, less where the work
// area less the window manager's frame around the content is smaller, but
// never below `floor`.
WindowSize fitted_minimum(WindowSize wanted, WindowSize work_area, WindowSize frame, WindowSize floor);

// Keeps the smallest size of `window` at `wanted` within the work area of
// the monitor it is on, as the window moves, its frame comes and the work
// area changes. Main thread; for the life of the window.
void keep_minimum_within_work_area(GtkWindow* window, WindowSize wanted);

}  // namespace shell
