// SPDX-License-Identifier: MIT
#include "shell/window_fit.h"

#include <algorithm>

#include "util/log.h"

namespace shell {
namespace {

constexpr util::Logger kLog{"window"};

// Below this the page's own layout no longer holds (its narrowest width).
constexpr WindowSize kFloor{320, 240};

struct Fit {
  GtkWindow* window = nullptr;
  WindowSize wanted;
  WindowSize applied;
  // The frame as last seen on the screen: a hidden window has none, and
  // comes back with it.
  WindowSize frame;
  GdkMonitor* monitor = nullptr;
  gulong workarea_signal = 0;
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

void refit(Fit& fit) {
  GdkMonitor* monitor = monitor_of(fit.window);
  follow_monitor(fit, monitor);
  if (!monitor) return;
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
  fit.applied = minimum;
  gtk_widget_set_size_request(GTK_WIDGET(fit.window), minimum.width, minimum.height);
}

}  // namespace

WindowSize fitted_minimum(WindowSize wanted, WindowSize work_area, WindowSize frame, WindowSize floor) {
  const auto fit = [](int want, int room, int least) { return std::max(std::min(want, room), std::min(want, least)); };
  return {fit(wanted.width, work_area.width - frame.width, floor.width),
          fit(wanted.height, work_area.height - frame.height, floor.height)};
}

void keep_minimum_within_work_area(GtkWindow* window, WindowSize wanted) {
  auto* fit = new Fit{window, wanted, {}, {}, nullptr, 0};
  refit(*fit);
  // Moves and resizes (to another monitor, or once the frame is known), and
  // monitors that come and go.
  g_signal_connect_swapped(window, "configure-event", G_CALLBACK(+[](gpointer data) -> gboolean {
                             refit(*static_cast<Fit*>(data));
                             return FALSE;
                           }),
                           fit);
  g_signal_connect_swapped(window, "map-event", G_CALLBACK(+[](gpointer data) -> gboolean {
                             refit(*static_cast<Fit*>(data));
                             return FALSE;
                           }),
                           fit);
  if (GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window))) {
    g_signal_connect_object(display, "monitor-added", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer window) {
                              if (auto* f = static_cast<Fit*>(g_object_get_data(G_OBJECT(window), "trako-fit"))) refit(*f);
                            }),
                            window, GConnectFlags{});
    g_signal_connect_object(display, "monitor-removed", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer window) {
                              if (auto* f = static_cast<Fit*>(g_object_get_data(G_OBJECT(window), "trako-fit"))) refit(*f);
                            }),
                            window, GConnectFlags{});
  }
  g_object_set_data_full(G_OBJECT(window), "trako-fit", fit, +[](gpointer data) {
    auto* f = static_cast<Fit*>(data);
    follow_monitor(*f, nullptr);
    delete f;
  });
}

}  // namespace shell
