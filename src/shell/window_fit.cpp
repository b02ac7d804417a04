// SPDX-License-Identifier: MIT
#include "shell/window_fit.h"

#include <gdk/gdkwayland.h>

#include <algorithm>
#include <vector>

#include "util/log.h"

namespace shell {
namespace {

constexpr util::Logger kLog{"window"};

// Below this the page's own layout no longer holds (its narrowest width).
constexpr WindowSize kFloor{320, 240};

// How often a Wayland window looks which monitor it is on: GTK 3 tells
// nobody when its surface enters another output of the same scale.
constexpr guint kMonitorCheckMs = 500;

// A monitor as the window last saw it: a change of any of these is another
// place, whose work area is measured anew.
struct Place {
  // Compared, never used: the monitor may be gone.
  const void* monitor = nullptr;
  GdkRectangle geometry{};
  int scale = 0;
  bool operator==(const Place& o) const {
    return monitor == o.monitor && gdk_rectangle_equal(&geometry, &o.geometry) && scale == o.scale;
  }
};

Place place_of(GdkMonitor* monitor) {
  Place place;
  if (!monitor) return place;
  place.monitor = monitor;
  gdk_monitor_get_geometry(monitor, &place.geometry);
  place.scale = gdk_monitor_get_scale_factor(monitor);
  return place;
}

// What a maximized window was given on a Wayland monitor.
struct Measured {
  Place place;
  WindowSize area;
};

struct Fit {
  GtkWindow* window = nullptr;
  WindowSize wanted;
  WindowSize applied;
  // The frame as last seen on the screen: a hidden window has none, and
  // comes back with it.
  WindowSize frame;
  GdkMonitor* monitor = nullptr;
  gulong workarea_signal = 0;

  // Wayland only.
  bool wayland = false;
  // The height of its own title bar, as seen while maximized.
  int title_bar = 0;
  std::vector<Measured> measured;
  // Where the window was, and whether the compositor set its size
  // (maximized or full screen), at the last look.
  Place last_place;
  bool sized_by_compositor = false;
  guint monitor_watch = 0;
  // The size of the content a restored window that is too large is given.
  WindowSize shrink_to;
  guint shrink_asked = 0;
};

GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display) return nullptr;
  if (GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window)))
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, own)) return monitor;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

void refit(Fit& fit);

// The work area of the window's monitor changes as panels come and go.
void follow_monitor(Fit& fit, GdkMonitor* monitor) {
  if (monitor == fit.monitor) return;
  if (fit.monitor && fit.workarea_signal) g_signal_handler_disconnect(fit.monitor, fit.workarea_signal);
  if (fit.monitor) g_object_remove_weak_pointer(G_OBJECT(fit.monitor), reinterpret_cast<gpointer*>(&fit.monitor));
  fit.monitor = monitor;
  fit.workarea_signal = 0;
  if (!monitor) return;
  g_object_add_weak_pointer(G_OBJECT(monitor), reinterpret_cast<gpointer*>(&fit.monitor));
  fit.workarea_signal = g_signal_connect_swapped(monitor, "notify::workarea", G_CALLBACK(+[](gpointer data) {
                                                   refit(*static_cast<Fit*>(data));
                                                 }),
                                                 &fit);
}

void apply(Fit& fit, WindowSize minimum) {
  if (minimum == fit.applied) return;
  fit.applied = minimum;
  gtk_widget_set_size_request(GTK_WIDGET(fit.window), minimum.width, minimum.height);
}

void refit_with_work_area(Fit& fit, GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // The window manager's frame (title bar and borders) around the content,
  // once the window is on the screen.
  GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(fit.window));
  if (own && gtk_widget_get_mapped(GTK_WIDGET(fit.window))) {
    GdkRectangle extents{};
    gdk_window_get_frame_extents(own, &extents);
    fit.frame = {std::max(0, extents.width - gdk_window_get_width(own)),
                 std::max(0, extents.height - gdk_window_get_height(own))};
  }
  const WindowSize frame = fit.frame;
  const WindowSize minimum = fitted_minimum(fit.wanted, {area.width, area.height}, frame, kFloor);
  if (minimum == fit.applied) return;
  if (minimum.width < fit.wanted.width || minimum.height < fit.wanted.height)
    kLog("the screen's work area is {}x{} (frame {}x{}): the window's smallest size is {}x{}", area.width,
         area.height, frame.width, frame.height, minimum.width, minimum.height);
  apply(fit, minimum);
}

// What a window may use of a Wayland monitor it was never maximized on: its
// size in logical pixels, less a tenth for the desktop's bars (GNOME's top
// bar takes 32 of 600 pixels, a side dock some 64 of 1024; the window's own
// title bar is part of its size). GDK 3 gives the size in logical pixels or,
// under GNOME's default layout, in device pixels; it is divided by the
// scale either way, which at worst counts too little: a smaller smallest
// size until the window is maximized there.
WindowSize estimated_work_area(WindowSize monitor, int scale) {
  const int s = std::max(1, scale);
  const WindowSize logical{monitor.width / s, monitor.height / s};
  return {logical.width - logical.width / 10, logical.height - logical.height / 10};
}

WindowSize usable_area(const Fit& fit, const Place& place) {
  for (const auto& m : fit.measured)
    if (m.place == place) return m.area;
  return estimated_work_area({place.geometry.width, place.geometry.height}, place.scale);
}

// The size the compositor gave the maximized window, once GTK has laid
// itself out at it (until then its window keeps the shadows of a restored
// one around it). No shadows around a maximized window: its whole size is
// its frame, title bar included.
void measure(Fit& fit, const Place& place, GdkWindow* own) {
  GtkWidget* widget = GTK_WIDGET(fit.window);
  const WindowSize area{gdk_window_get_width(own), gdk_window_get_height(own)};
  if (area.width != gtk_widget_get_allocated_width(widget) || area.height != gtk_widget_get_allocated_height(widget))
    return;
  int width = 0;
  int height = 0;
  gtk_window_get_size(fit.window, &width, &height);
  fit.title_bar = std::max(0, area.height - height);
  const auto known = std::find_if(fit.measured.begin(), fit.measured.end(),
                                  [&](const Measured& m) { return m.place.monitor == place.monitor; });
  if (known != fit.measured.end() && known->place == place && known->area == area) return;
  if (known != fit.measured.end()) fit.measured.erase(known);
  fit.measured.push_back({place, area});
  const WindowSize smallest = fitted_minimum(fit.wanted, area, {}, kFloor);
  if (smallest.width < fit.wanted.width || smallest.height < fit.wanted.height)
    kLog("maximized on a monitor of {}x{} at scale {}, the window is given {}x{}: restored, its smallest size is {}x{}",
         place.geometry.width, place.geometry.height, place.scale, area.width, area.height, smallest.width,
         smallest.height);
}

// A restored window larger than what it may use of its monitor (just
// restored to the size it had before it was maximized, or come to another
// monitor, or its monitor changed) is made to fit, at its smallest size
// where it is too large. Where that is the whole work area it is maximized:
// a restored window could not be smaller.
void fit_restored(Fit& fit, const Place& place, WindowSize usable) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(fit.window, &width, &height);
  const WindowSize frame{width, height + fit.title_bar};
  if (frame.width <= usable.width && frame.height <= usable.height) return;
  const WindowSize smallest = fitted_minimum(fit.wanted, usable, {}, kFloor);
  const WindowSize fitting{frame.width <= usable.width ? frame.width : smallest.width,
                           frame.height <= usable.height ? frame.height : smallest.height};
  if (fitting == usable) {
    kLog("does not fit: a {}x{} window on a monitor of {}x{} at scale {} is maximized", frame.width, frame.height,
         place.geometry.width, place.geometry.height, place.scale);
    gtk_window_maximize(fit.window);
    return;
  }
  const WindowSize content{fitting.width, fitting.height - fit.title_bar};
  if (fit.shrink_asked && content == fit.shrink_to) return;
  kLog("does not fit: a {}x{} window on a monitor of {}x{} at scale {} is made {}x{}", frame.width, frame.height,
       place.geometry.width, place.geometry.height, place.scale, fitting.width, fitting.height);
  fit.shrink_to = content;
  // Asked once GTK is done with the compositor's size: from within its
  // handling, GTK forgets it.
  if (!fit.shrink_asked)
    fit.shrink_asked = g_idle_add(+[](gpointer data) -> gboolean {
      auto& f = *static_cast<Fit*>(data);
      f.shrink_asked = 0;
      gtk_window_resize(f.window, f.shrink_to.width, f.shrink_to.height);
      return G_SOURCE_REMOVE;
    }, &fit);
}

void refit_wayland(Fit& fit, GdkMonitor* monitor) {
  GtkWidget* widget = GTK_WIDGET(fit.window);
  GdkWindow* own = gtk_widget_get_window(widget);
  const bool mapped = own && gtk_widget_get_mapped(widget);
  const GdkWindowState state = mapped ? gdk_window_get_state(own) : GdkWindowState{};
  const Place place = place_of(monitor);
  const bool moved = !(place == fit.last_place);
  fit.last_place = place;
  const bool just_restored = fit.sized_by_compositor;
  // Not on the screen yet (it comes maximized), maximized or full screen:
  // the compositor sets the size, bounded by nothing but the floor.
  if (!mapped || (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
    fit.sized_by_compositor = mapped;
    if (monitor && (state & GDK_WINDOW_STATE_MAXIMIZED) && !(state & GDK_WINDOW_STATE_FULLSCREEN))
      measure(fit, place, own);
    apply(fit, {std::min(fit.wanted.width, kFloor.width), std::min(fit.wanted.height, kFloor.height)});
    return;
  }
  fit.sized_by_compositor = false;
  if (!monitor) return;
  const WindowSize usable = usable_area(fit, place);
  apply(fit, fitted_minimum(fit.wanted, usable, {}, kFloor));
  // A window the user makes larger stays so.
  if (moved || just_restored) fit_restored(fit, place, usable);
}

void refit(Fit& fit) {
  GdkMonitor* monitor = monitor_of(fit.window);
  follow_monitor(fit, monitor);
  if (fit.wayland) refit_wayland(fit, monitor);
  else if (monitor) refit_with_work_area(fit, monitor);
}

gboolean refit_on_event(gpointer data) {
  refit(*static_cast<Fit*>(data));
  return FALSE;
}

void refit_on_monitors(gpointer window) {
  if (auto* f = static_cast<Fit*>(g_object_get_data(G_OBJECT(window), "trako-fit"))) refit(*f);
}

}  // namespace

WindowSize fitted_minimum(WindowSize wanted, WindowSize work_area, WindowSize frame, WindowSize floor) {
  const auto fit = [](int want, int room, int least) { return std::max(std::min(want, room), std::min(want, least)); };
  return {fit(wanted.width, work_area.width - frame.width, floor.width),
          fit(wanted.height, work_area.height - frame.height, floor.height)};
}

void keep_minimum_within_work_area(GtkWindow* window, WindowSize wanted) {
  auto* fit = new Fit;
  fit->window = window;
  fit->wanted = wanted;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  fit->wayland = display && GDK_IS_WAYLAND_DISPLAY(display);
  refit(*fit);
  // Moves and resizes (to another monitor, or once the frame is known),
  // maximizing and restoring, a new scale, and monitors that come, go and
  // change.
  g_signal_connect_swapped(window, "configure-event", G_CALLBACK(refit_on_event), fit);
  g_signal_connect_swapped(window, "map-event", G_CALLBACK(refit_on_event), fit);
  g_signal_connect_swapped(window, "window-state-event", G_CALLBACK(refit_on_event), fit);
  g_signal_connect_swapped(window, "notify::scale-factor", G_CALLBACK(refit_on_event), fit);
  if (display) {
    g_signal_connect_object(display, "monitor-added", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer window) {
                              refit_on_monitors(window);
                            }),
                            window, GConnectFlags{});
    g_signal_connect_object(display, "monitor-removed",
                            G_CALLBACK(+[](GdkDisplay*, GdkMonitor* monitor, gpointer window) {
                              auto* f = static_cast<Fit*>(g_object_get_data(G_OBJECT(window), "trako-fit"));
                              if (!f) return;
                              std::erase_if(f->measured, [&](const Measured& m) { return m.place.monitor == monitor; });
                              refit(*f);
                            }),
                            window, GConnectFlags{});
    g_signal_connect_object(gdk_display_get_default_screen(display), "monitors-changed",
                            G_CALLBACK(+[](GdkScreen*, gpointer window) { refit_on_monitors(window); }), window,
                            GConnectFlags{});
  }
  if (fit->wayland)
    fit->monitor_watch = g_timeout_add(kMonitorCheckMs, +[](gpointer data) -> gboolean {
      auto& f = *static_cast<Fit*>(data);
      if (gtk_widget_get_mapped(GTK_WIDGET(f.window)) && !(place_of(monitor_of(f.window)) == f.last_place)) refit(f);
      return G_SOURCE_CONTINUE;
    }, fit);
  g_object_set_data_full(G_OBJECT(window), "trako-fit", fit, +[](gpointer data) {
    auto* f = static_cast<Fit*>(data);
    if (f->monitor_watch) g_source_remove(f->monitor_watch);
    if (f->shrink_asked) g_source_remove(f->shrink_asked);
    follow_monitor(*f, nullptr);
    delete f;
  });
}

}  // namespace shell
