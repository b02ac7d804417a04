// SPDX-License-Identifier: MIT
#include "shell/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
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

int on_io_error(Display* display) {
  if (!g_cleaning.exchange(true)) {
    kLog("display: the connection to the X server is lost; cleaning up before the end");
    // On a thread of its own: what the clean-up hands to the main thread
    // (the tray's and the page's updates) is then queued there and never
    // runs, where on the main thread it would run at once, inside this
    // failed X call.
    try {
      std::thread(clean_up).join();
    } catch (const std::system_error&) {
      clean_up();
    }
  }
  // GDK's own handler ends the process, with status 1.
  if (g_gdk_handler) g_gdk_handler(display);
  ::_exit(1);
}

}  // namespace

void run_cleanup_on_display_loss(std::function<void()> cleanup) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display) || g_cleanup) return;
  g_cleanup = new std::function<void()>(std::move(cleanup));
  g_gdk_handler = XSetIOErrorHandler(on_io_error);
}

}  // namespace shell
