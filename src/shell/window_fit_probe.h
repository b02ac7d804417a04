// SPDX-License-Identifier: MIT
// Which monitor holds the middle of a Wayland window. GDK 3 names the
// output its surface entered last; a restored window's shadow reaches a few
// pixels into a neighbouring monitor, and GNOME Shell draws a window larger
// for a moment as it restores it, so that is often the other monitor. A
// transparent one-pixel sub-surface in the middle of the window, taking no
// input, enters only the monitor the middle of the window is on.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

namespace shell {

class MiddleProbe {
 public:
  // Null where the compositor offers no sub-surfaces. `moved` is called on
  // the main thread as the probe enters or leaves a monitor.
  static std::unique_ptr<MiddleProbe> start(GtkWindow* window, std::function<void()> moved);
  ~MiddleProbe();
  MiddleProbe(const MiddleProbe&) = delete;
  MiddleProbe& operator=(const MiddleProbe&) = delete;

  // Keeps the probe on the window's surface (a hidden window comes back with
  // a new one) and in its middle. After every map and resize.
  void follow();

  // The monitor the middle of the window entered last and has not left;
  // null while it knows none.
  GdkMonitor* monitor() const;

  struct Parts;

 private:
  explicit MiddleProbe(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace shell
