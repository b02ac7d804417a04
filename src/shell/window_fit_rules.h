// SPDX-License-Identifier: MIT
// What size the main window may take on the monitor it is on, decided from
// what the window has seen (no GTK here: window_fit.cpp looks and acts).
//
// Under Wayland a window learns little of the desktop. Its monitors come
// with their size and scale, but not their work area; what the compositor
// tells every client of a work area is the size it gives a maximized window.
// Which monitor the window is on is named by the shell (window_fit_probe.h).
// So:
// - a measure of a work area (the size of the maximized window) belongs to
//   the monitor, place and scale it was taken on; it is dropped when that
//   monitor goes or changes, and never used for another;
// - a maximized window is on a monitor whose size holds it;
// - a restored window that comes to a monitor, or whose monitor changes, or
//   that is restored larger than the work area, is made to fit there; one
//   that fits keeps its size, and nothing here maximizes it again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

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

// A monitor as GDK gives it: an id of our own (never reused), its place and
// size in GDK's pixels (device pixels under GNOME's default layout) and its
// scale.
struct Monitor {
  std::uint64_t id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale = 1;
  // Its size in the window's own (logical) pixels.
  WindowSize logical() const;
  bool operator==(const Monitor&) const = default;
};

// The window at one look, once the compositor has settled.
struct WindowLook {
  bool shown = false;
  bool maximized = false;
  bool fullscreen = false;
  // Its content (below its own title bar, no shadows), and its whole
  // surface: the frame itself while maximized.
  WindowSize content;
  WindowSize surface;
  // The height of its own title bar as GTK counts it at this look (what it
  // adds to a content size asked for), 0 where it has none: the frame is
  // the content and that.
  int title_bar = 0;
  // The monitor GDK names for it, if any, and every monitor there is.
  std::optional<Monitor> named;
  std::vector<Monitor> monitors;
};

// What to do after a look: the smallest size to ask for, and the content
// size to resize a restored window to, where it must shrink.
struct FitStep {
  WindowSize minimum;
  std::optional<WindowSize> resize;
  bool operator==(const FitStep&) const = default;
};

class WaylandFit {
 public:
  WaylandFit(WindowSize wanted, WindowSize floor);

  // The smallest size while the compositor sets the size (maximized, full
  // screen, not shown yet) or a monitor is changing: nothing the compositor
  // may give is refused.
  WindowSize lowest() const;

  // The step for the window as it is now, settled.
  FitStep settle(const WindowLook& look);

  // What the window may use of `monitor`: the maximized size measured on it
  // as it is now, else its logical size less a tenth for the desktop's bars.
  WindowSize usable(const Monitor& monitor) const;

 private:
  std::optional<Monitor> where(const WindowLook& look, const std::vector<Monitor>& present) const;
  void measure(const Monitor& monitor, const WindowLook& look);

  struct Measured {
    Monitor monitor;
    WindowSize area;
  };
  WindowSize wanted_;
  WindowSize floor_;
  std::vector<Measured> measured_;
  // At the last settled look: its monitor, whether the compositor set its
  // size, and the smallest size asked for.
  std::optional<Monitor> place_;
  bool sized_by_compositor_ = false;
  WindowSize minimum_;
};

}  // namespace shell
