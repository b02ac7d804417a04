// SPDX-License-Identifier: MIT
#include "shell/window_fit_probe.h"

#include <gdk/gdkwayland.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace shell {

struct MiddleProbe::Parts {
  GtkWindow* window = nullptr;
  std::function<void()> moved;
  wl_registry* registry = nullptr;
  wl_callback* listed = nullptr;
  wl_subcompositor* subcompositor = nullptr;
  wl_shm* shm = nullptr;
  wl_buffer* pixel = nullptr;
  // The probe, on `parent` (the window's surface when it was put there).
  wl_surface* surface = nullptr;
  wl_subsurface* subsurface = nullptr;
  wl_surface* parent = nullptr;
  int x = -1;
  int y = -1;
  // The outputs it is on, the last entered last.
  std::vector<wl_output*> outputs;

  // Destroys the probe before the buffer it shows and the globals it was made from, then the
  // pending sync callback and the registry.
  ~Parts() {
    drop_probe();
    if (pixel) wl_buffer_destroy(pixel);
    if (shm) wl_shm_destroy(shm);
    if (subcompositor) wl_subcompositor_destroy(subcompositor);
    if (listed) wl_callback_destroy(listed);
    if (registry) wl_registry_destroy(registry);
  }

  // The outputs are cleared because a new surface gets its own enter events, and a null `parent`
  // makes the next follow() build the probe again.
  void drop_probe() {
    if (subsurface) wl_subsurface_destroy(subsurface);
    if (surface) wl_surface_destroy(surface);
    subsurface = nullptr;
    surface = nullptr;
    parent = nullptr;
    outputs.clear();
  }

  // One transparent pixel, in a buffer of its own.
  bool make_pixel() {
    // The pixel is made once and then reused by every probe surface built on a later parent.
    if (pixel) return true;
    if (!shm) return false;
    const int fd = memfd_create("trako-window-probe", MFD_CLOEXEC);
    if (fd < 0) return false;
    // Four bytes hold one ARGB8888 pixel with a stride of 4; ftruncate fills them with zeros, so
    // the pixel's alpha is zero.
    if (ftruncate(fd, 4) != 0) {
      close(fd);
      return false;
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, 4);
    // Sent with the request: the connection holds its own copy.
    close(fd);
    pixel = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    return pixel != nullptr;
  }

  void follow() {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* own = gtk_widget_get_window(widget);
    // Returns quietly until both globals are bound, the window is mapped and a pixel exists; a
    // later call (the sync callback or the next refit) tries again.
    if (!subcompositor || !own || !gtk_widget_get_mapped(widget) || !make_pixel()) return;
    wl_surface* now = gdk_wayland_window_get_wl_surface(own);
    if (!now) return;
    // GDK can give the window a different wl_surface, so a probe on the old one is dropped and
    // rebuilt on the new one.
    if (now != parent) {
      drop_probe();
      auto* compositor = gdk_wayland_display_get_wl_compositor(gdk_window_get_display(own));
      surface = wl_compositor_create_surface(compositor);
      static const wl_surface_listener kListener{
          [](void* data, wl_surface*, wl_output* output) {
            auto& parts = *static_cast<Parts*>(data);
            // An enter event with a null output is skipped.
            if (!output) return;
            // Erasing before pushing keeps each output listed once, with the latest entered at the
            // end, where monitor() looks first.
            std::erase(parts.outputs, output);
            parts.outputs.push_back(output);
            parts.moved();
          },
          [](void* data, wl_surface*, wl_output* output) {
            auto& parts = *static_cast<Parts*>(data);
            std::erase(parts.outputs, output);
            parts.moved();
          }};
      wl_surface_add_listener(surface, &kListener, this);
      // An empty input region means the pixel never takes pointer input.
      wl_region* nothing = wl_compositor_create_region(compositor);
      wl_surface_set_input_region(surface, nothing);
      wl_region_destroy(nothing);
      subsurface = wl_subcompositor_get_subsurface(subcompositor, surface, now);
      // Desync lets the probe's own commits apply without waiting for the parent's, and placing it
      // below keeps it under the window's content.
      wl_subsurface_set_desync(subsurface);
      wl_subsurface_place_below(subsurface, now);
      wl_surface_attach(surface, pixel, 0, 0);
      wl_surface_damage(surface, 0, 0, 1, 1);
      wl_surface_commit(surface);
      parent = now;
      // Setting -1 forces the position to be sent below, even when the middle is where it was on
      // the old parent.
      x = y = -1;
    }
    // For example, a 980 × 700 surface puts the probe at (490, 350).
    const int middle_x = gdk_window_get_width(own) / 2;
    const int middle_y = gdk_window_get_height(own) / 2;
    // When the middle is unchanged, nothing is sent and no redraw is queued.
    if (middle_x == x && middle_y == y) return;
    x = middle_x;
    y = middle_y;
    // Takes effect with the window's next commit, which this asks for.
    wl_subsurface_set_position(subsurface, x, y);
    gtk_widget_queue_draw(widget);
  }
};

MiddleProbe::MiddleProbe(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

MiddleProbe::~MiddleProbe() = default;

// Returns null on any other display, or when the compositor lacks wl_subcompositor or wl_shm; the
// caller then names the monitor through GDK alone.
std::unique_ptr<MiddleProbe> MiddleProbe::start(GtkWindow* window, std::function<void()> moved) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) return nullptr;
  wl_display* connection = gdk_wayland_display_get_wl_display(display);
  if (!gdk_wayland_display_query_registry(display, "wl_subcompositor") ||
      !gdk_wayland_display_query_registry(display, "wl_shm") || !connection)
    return nullptr;
  auto parts = std::make_unique<Parts>();
  parts->window = window;
  parts->moved = std::move(moved);
  // The globals come with the events GDK dispatches; the probe is put on the
  // window once they are all there.
  parts->registry = wl_display_get_registry(connection);
  static const wl_registry_listener kGlobals{
      [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto& p = *static_cast<Parts*>(data);
        const std::string_view what = interface;
        if (what == wl_subcompositor_interface.name && !p.subcompositor)
          p.subcompositor = static_cast<wl_subcompositor*>(wl_registry_bind(registry, name, &wl_subcompositor_interface, 1));
        else if (what == wl_shm_interface.name && !p.shm)
          p.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(parts->registry, &kGlobals, parts.get());
  // The sync callback fires once the compositor has answered the requests sent before it, so the
  // globals it listed have reached the listener by then.
  parts->listed = wl_display_sync(connection);
  static const wl_callback_listener kListed{[](void* data, wl_callback* callback, uint32_t) {
    auto& p = *static_cast<Parts*>(data);
    // The callback is cleared after it is destroyed so that ~Parts does not destroy it again.
    wl_callback_destroy(callback);
    p.listed = nullptr;
    p.follow();
  }};
  wl_callback_add_listener(parts->listed, &kListed, parts.get());
  return std::unique_ptr<MiddleProbe>(new MiddleProbe(std::move(parts)));
}

void MiddleProbe::follow() { parts_->follow(); }

// Walks the outputs from the one entered last and returns the first GdkMonitor whose wl_output
// matches it; returns null when the probe is on no output GDK lists.
GdkMonitor* MiddleProbe::monitor() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(parts_->window));
  if (!display) return nullptr;
  for (auto output = parts_->outputs.rbegin(); output != parts_->outputs.rend(); ++output)
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor && gdk_wayland_monitor_get_wl_output(monitor) == *output) return monitor;
    }
  return nullptr;
}

}  // namespace shell
