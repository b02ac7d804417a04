// SPDX-License-Identifier: MIT
#include "shell/window_fit.h"

#include <gdk/gdkwayland.h>

#include <algorithm>
#include <optional>

#include "shell/window_fit_probe.h"
#include "util/log.h"

namespace shell {
namespace {

constexpr util::Logger kLog{"window"};

// Below this the page's own layout no longer holds (its narrowest width).
constexpr WindowSize kFloor{320, 240};

// How often a Wayland window looks which monitor GDK names for it: GTK 3
// tells nobody when its surface enters another output of the same scale.
constexpr guint kLookMs = 250;

// How long nothing must change (the window's size and state, the monitors,
// the one it is on) before a Wayland window looks where it is and acts: a
// monitor that goes or comes reaches the window in several steps (its
// output, the compositor's move, a new size), a restore in two (the state,
// then the size GTK lays itself out at).
constexpr guint kSettleMs = 500;

struct Fit {
  GtkWindow* window = nullptr;
  WindowSize wanted;
  WindowSize applied;

  // X11: the frame as last seen on the screen (a hidden window has none,
  // and comes back with it), and the monitor whose work area is followed.
  WindowSize frame;
  GdkMonitor* monitor = nullptr;
  gulong workarea_signal = 0;

  // Wayland only.
  std::optional<WaylandFit> rules;
  std::unique_ptr<MiddleProbe> probe;
  std::optional<Monitor> named;
  guint look_source = 0;
  guint settle_source = 0;
};

// GTK holds the window's whole surface, its shadows and title bar with it,
// to this size: the smallest frame it keeps is no larger than the frame
// the rules resize a window to.
void apply(Fit& fit, WindowSize minimum) {
  if (minimum == fit.applied) return;
  fit.applied = minimum;
  gtk_widget_set_size_request(GTK_WIDGET(fit.window), minimum.width, minimum.height);
}

// --- X11: the work area and the frame, as GDK knows them ---

GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display) return nullptr;
  if (GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window)))
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, own)) return monitor;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

void refit_x11(Fit& fit);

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
                                                   refit_x11(*static_cast<Fit*>(data));
                                                 }),
                                                 &fit);
}

void refit_x11(Fit& fit) {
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
  apply(fit, minimum);
}

// --- Wayland: looks once the compositor has settled ---

// An id for each GdkMonitor, never given to another one (an address may be).
std::uint64_t monitor_id(GdkMonitor* monitor) {
  static const GQuark key = g_quark_from_static_string("trako-monitor-id");
  static std::uint64_t last = 0;
  if (auto id = reinterpret_cast<std::uintptr_t>(g_object_get_qdata(G_OBJECT(monitor), key))) return id;
  g_object_set_qdata(G_OBJECT(monitor), key, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(++last)));
  return last;
}

Monitor seen(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  return {monitor_id(monitor), geometry.x, geometry.y, geometry.width, geometry.height,
          gdk_monitor_get_scale_factor(monitor)};
}

// The monitor that holds the middle of the window, else the one GDK names.
std::optional<Monitor> named_monitor(const Fit& fit) {
  if (fit.probe)
    if (GdkMonitor* monitor = fit.probe->monitor()) return seen(monitor);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(fit.window));
  GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(fit.window));
  if (!display || !own) return std::nullopt;
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, own)) return seen(monitor);
  return std::nullopt;
}

bool sized_by_compositor(GdkWindow* own) {
  return gdk_window_get_state(own) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
}

// The height GTK adds to a content size for the window's own title bar (the
// "titlebar" it draws itself, where shown): at each look, as it counts it
// then, not as it did once.
int title_bar_height(GtkWindow* window) {
  int height = 0;
  gtk_container_forall(GTK_CONTAINER(window), +[](GtkWidget* widget, gpointer data) {
    if (!gtk_widget_get_visible(widget) || !gtk_widget_get_child_visible(widget) ||
        !gtk_style_context_has_class(gtk_widget_get_style_context(widget), GTK_STYLE_CLASS_TITLEBAR))
      return;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(widget, &minimum, &natural);
    auto& most = *static_cast<int*>(data);
    most = std::max(most, natural);
  }, &height);
  return height;
}

void unsettle(Fit& fit, bool monitors_changing);

gboolean settle(gpointer data) {
  auto& fit = *static_cast<Fit*>(data);
  fit.settle_source = 0;
  GtkWidget* widget = GTK_WIDGET(fit.window);
  GdkWindow* own = gtk_widget_get_window(widget);
  WindowLook look;
  look.shown = own && gtk_widget_get_mapped(widget);
  if (look.shown) {
    const GdkWindowState state = gdk_window_get_state(own);
    look.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    look.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    gtk_window_get_size(fit.window, &look.content.width, &look.content.height);
    look.surface = {gdk_window_get_width(own), gdk_window_get_height(own)};
    look.title_bar = title_bar_height(fit.window);
    // Until GTK has laid itself out at the compositor's size, its window
    // keeps the shadows of a restored one around it.
    if ((look.maximized || look.fullscreen) && !(look.surface == WindowSize{gtk_widget_get_allocated_width(widget),
                                                                             gtk_widget_get_allocated_height(widget)})) {
      unsettle(fit, false);
      return G_SOURCE_REMOVE;
    }
  }
  look.named = fit.named = named_monitor(fit);
  GdkDisplay* display = gtk_widget_get_display(widget);
  for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) look.monitors.push_back(seen(monitor));
  const FitStep step = fit.rules->settle(look);
  apply(fit, step.minimum);
  if (step.resize) gtk_window_resize(fit.window, step.resize->width, step.resize->height);
  return G_SOURCE_REMOVE;
}

// Something changed: the window looks again once nothing has for a while.
// Meanwhile, where the compositor sets its size or a monitor is changing,
// it asks for no more than the floor: GTK holds a window to its smallest
// size even against the compositor's maximized size, and a monitor that
// shrinks (a scale doubled, a smaller one left) would have it larger than
// the screen.
void unsettle(Fit& fit, bool monitors_changing) {
  GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(fit.window));
  const bool mapped = own && gtk_widget_get_mapped(GTK_WIDGET(fit.window));
  if (!mapped || sized_by_compositor(own) || monitors_changing) apply(fit, fit.rules->lowest());
  if (fit.settle_source) g_source_remove(fit.settle_source);
  fit.settle_source = g_timeout_add(kSettleMs, settle, &fit);
}

void refit(Fit& fit, bool monitors_changing) {
  if (!fit.rules) return refit_x11(fit);
  if (fit.probe) fit.probe->follow();
  unsettle(fit, monitors_changing);
}

gboolean refit_on_event(gpointer data) {
  refit(*static_cast<Fit*>(data), false);
  return FALSE;
}

void refit_on_monitors(gpointer window) {
  if (auto* fit = static_cast<Fit*>(g_object_get_data(G_OBJECT(window), "trako-fit"))) refit(*fit, true);
}

}  // namespace

void keep_minimum_within_work_area(GtkWindow* window, WindowSize wanted) {
  auto* fit = new Fit;
  fit->window = window;
  fit->wanted = wanted;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (display && GDK_IS_WAYLAND_DISPLAY(display)) {
    fit->rules.emplace(wanted, kFloor);
    fit->probe = MiddleProbe::start(window, [fit]() { unsettle(*fit, false); });
  }
  refit(*fit, false);
  // Moves and resizes (to another monitor, or once the frame is known),
  // maximizing and restoring, a new scale, and monitors that come, go and
  // change.
  g_signal_connect_swapped(window, "configure-event", G_CALLBACK(refit_on_event), fit);
  g_signal_connect_swapped(window, "map-event", G_CALLBACK(refit_on_event), fit);
  g_signal_connect_swapped(window, "window-state-event", G_CALLBACK(refit_on_event), fit);
  g_signal_connect_swapped(window, "notify::scale-factor", G_CALLBACK(+[](gpointer data) {
                             refit(*static_cast<Fit*>(data), true);
                           }),
                           fit);
  if (display) {
    g_signal_connect_object(display, "monitor-added", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer window) {
                              refit_on_monitors(window);
                            }),
                            window, GConnectFlags{});
    g_signal_connect_object(display, "monitor-removed", G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer window) {
                              refit_on_monitors(window);
                            }),
                            window, GConnectFlags{});
    g_signal_connect_object(gdk_display_get_default_screen(display), "monitors-changed",
                            G_CALLBACK(+[](GdkScreen*, gpointer window) { refit_on_monitors(window); }), window,
                            GConnectFlags{});
  }
  if (fit->rules)
    fit->look_source = g_timeout_add(kLookMs, +[](gpointer data) -> gboolean {
      auto& f = *static_cast<Fit*>(data);
      if (!gtk_widget_get_mapped(GTK_WIDGET(f.window))) return G_SOURCE_CONTINUE;
      auto now = named_monitor(f);
      if (!(now == f.named)) {
        f.named = now;
        unsettle(f, false);
      }
      return G_SOURCE_CONTINUE;
    }, fit);
  g_object_set_data_full(G_OBJECT(window), "trako-fit", fit, +[](gpointer data) {
    auto* f = static_cast<Fit*>(data);
    if (f->look_source) g_source_remove(f->look_source);
    if (f->settle_source) g_source_remove(f->settle_source);
    follow_monitor(*f, nullptr);
    delete f;
  });
}

}  // namespace shell
