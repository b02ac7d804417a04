// SPDX-License-Identifier: MIT
// The benchmark's yardstick: the least a WebKitGTK window can do, loading an
// empty page, and the same first-paint report as the application's
// (two animation frames after the load finished, on CLOCK_MONOTONIC).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

void on_painted(GObject* source, GAsyncResult* result, gpointer) {
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
    g_object_unref(v);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::fprintf(stderr, "first-paint %llu\n",
               static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + static_cast<unsigned long long>(ts.tv_nsec));
  std::exit(0);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));", -1, nullptr, nullptr,
      nullptr, nullptr, on_painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 820);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>empty</title>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
