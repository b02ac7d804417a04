// SPDX-License-Identifier: MIT
#include "shell/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>

#include "shell/child_grace.h"
#include "util/child_process.h"
#include "util/log.h"

namespace shell {
namespace {

constexpr util::Logger kLog{"shell"};

std::function<void()>* g_cleanup = nullptr;
XIOErrorHandler g_gdk_handler = nullptr;
std::atomic<bool> g_cleaning{false};

void clean_up() {
  if (g_cleanup) (*g_cleanup)();
  util::end_child_processes(kChildrenGrace);
}

// Once, however the loss is noticed. On a thread of its own: what the
// clean-up hands to the main thread (the tray's and the page's updates) is
// then queued there and never runs, where on the main thread it would run at
// once, on a display that is gone.
void clean_up_once(std::string_view what) {
  if (g_cleaning.exchange(true)) return;
  kLog("display: {}; cleaning up before the end", what);
  try {
    std::thread(clean_up).join();
  } catch (const std::system_error&) {
    clean_up();
  }
}

int on_io_error(Display* display) {
  clean_up_once("the connection to the X server is lost");
  // GDK's own handler ends the process, with status 1.
  if (g_gdk_handler) g_gdk_handler(display);
  ::_exit(1);
}

// Wayland: GDK ends the process with _exit(1) wherever it meets the lost
// connection (reading, flushing or dispatching its events), with no handler
// to hook and no signal. A source of our own on the connection's socket, at
// a priority above GDK's events, sees the hang-up first: in the same wake-up
// its check comes before GDK's read, and its prepare (which looks at the
// socket without waiting) comes before GDK's flush, so GDK never gets to
// the dead connection.
struct WaylandWatch {
  GSource source;
  wl_display* display;
  gpointer tag;
};

constexpr GIOCondition kLost = static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR | G_IO_NVAL);

bool wayland_lost(wl_display* display) {
  if (wl_display_get_error(display) != 0) return true;
  pollfd connection{wl_display_get_fd(display), 0, 0};
  return ::poll(&connection, 1, 0) > 0 && (connection.revents & (POLLHUP | POLLERR | POLLNVAL));
}

gboolean watch_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return wayland_lost(reinterpret_cast<WaylandWatch*>(source)->display);
}

gboolean watch_check(GSource* source) {
  auto* w = reinterpret_cast<WaylandWatch*>(source);
  return (g_source_query_unix_fd(source, w->tag) & kLost) || wl_display_get_error(w->display) != 0;
}

gboolean watch_dispatch(GSource*, GSourceFunc, gpointer) {
  clean_up_once("the connection to the Wayland compositor is lost");
  // As GDK would end it.
  ::_exit(1);
}

GSourceFuncs g_watch_funcs = {watch_prepare, watch_check, watch_dispatch, nullptr, nullptr, nullptr};

void watch_wayland(wl_display* display) {
  GSource* source = g_source_new(&g_watch_funcs, sizeof(WaylandWatch));
  auto* w = reinterpret_cast<WaylandWatch*>(source);
  w->display = display;
  w->tag = g_source_add_unix_fd(source, wl_display_get_fd(display), kLost);
  g_source_set_name(source, "display loss");
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_attach(source, nullptr);
  g_source_unref(source);  // the main context holds it for the process's life
}

}  // namespace

void run_cleanup_on_display_loss(std::function<void()> cleanup) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || g_cleanup) return;
  if (GDK_IS_X11_DISPLAY(display)) {
    g_cleanup = new std::function<void()>(std::move(cleanup));
    g_gdk_handler = XSetIOErrorHandler(on_io_error);
  } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
    g_cleanup = new std::function<void()>(std::move(cleanup));
    watch_wayland(gdk_wayland_display_get_wl_display(display));
  }
}

}  // namespace shell
