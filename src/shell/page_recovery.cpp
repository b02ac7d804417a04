// SPDX-License-Identifier: MIT
#include "shell/page_recovery.h"

#include <optional>
#include <string_view>

#include "lib/app_info.h"
#include "shell/webview.h"
#include "util/log.h"

namespace shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr util::Logger kLog{"shell"};

constexpr const char* kFailedAgain = "La ventana de TRAKO KOVI DJ dejó de responder otra vez";
constexpr const char* kFailedAgainDetail =
    "Su contenido se cerró dos veces en poco tiempo. Las separaciones en curso siguen trabajando mientras la "
    "app esté abierta. Puedes recargar la ventana o salir de la app.";

// Per-view recovery state, kept in the view's object data. last_end holds the time of the latest
// end that was not asked for, and stays empty until the first one. message is the open dialog, or
// nullptr when none is showing.
struct Recovery {
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  std::function<void()> quit;
  std::optional<Clock::time_point> last_end;
  GtkWidget* message = nullptr;
};

// Gives the phrase used in the log lines "its web process {}". A reason outside the three cases
// falls through to "ended".
std::string_view reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
  }
  return "ended";
}

// The page rebuilds itself from the application after this load, as it does at start-up, so
// nothing more is restored here.
void load_page(Recovery& r) { webkit_web_view_load_uri(r.view, page_url().c_str()); }

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& r = *static_cast<Recovery*>(data);
  // The dialog is destroyed and the pointer cleared before acting, so a later end of the process
  // can open a new message.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  r.message = nullptr;
  if (response == GTK_RESPONSE_CLOSE) {
    kLog("page: quitting, as the user chose");
    r.quit();
    return;
  }
  // "Recargar", or the message closed: a window without its page is no use.
  kLog("page: loading the page again, as the user chose");
  load_page(r);
}

void ask_the_user(Recovery& r) {
  // While a message is showing, a further end only moves last_end. The open dialog's answer then
  // decides between reloading and quitting.
  if (r.message) return;
  // Modal keeps the main window from taking input while the question is open. Destroy-with-parent
  // removes the message together with the window.
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  GtkWidget* message =
      gtk_message_dialog_new(r.window, flags, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", kFailedAgain);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(message), "%s", kFailedAgainDetail);
  gtk_window_set_title(GTK_WINDOW(message), std::string(lib::kProductName).c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(message), "_Salir", GTK_RESPONSE_CLOSE, "_Recargar", GTK_RESPONSE_ACCEPT, nullptr);
  // The reload button is the default, so pressing Enter reloads the page.
  gtk_dialog_set_default_response(GTK_DIALOG(message), GTK_RESPONSE_ACCEPT);
  g_signal_connect(message, "response", G_CALLBACK(on_message_response), &r);
  r.message = message;
  gtk_widget_show(message);
}

void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& r = *static_cast<Recovery*>(data);
  // Only the application ends it on purpose, as it closes the view.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto now = Clock::now();
  // The gap is measured from the previous end, not the first one. For example, ends at 0 s and 70
  // s each reload, and a third at 100 s (30 s after the second) asks the user. An end exactly 60 s
  // later counts as a new fault.
  const bool again = r.last_end && now - *r.last_end < kPageEndsAgainWithin;
  // This is updated even when asking, so the next gap counts from this end.
  r.last_end = now;
  if (again) {
    kLog("page: its web process {} again within {} s; asking the user", reason_text(reason),
         kPageEndsAgainWithin.count());
    ask_the_user(r);
    return;
  }
  kLog("page: its web process {}; loading the page again", reason_text(reason));
  load_page(r);
}

}  // namespace

void reload_page_when_its_process_ends(WebKitWebView* view, GtkWindow* window, std::function<void()> quit) {
  auto* r = new Recovery{view, window, std::move(quit), std::nullopt, nullptr};
  // GLib calls the destroy function when the view is finalized, so the Recovery lives exactly as
  // long as the view whose signal passes it.
  g_object_set_data_full(G_OBJECT(view), "trako-page-recovery", r,
                         [](gpointer data) { delete static_cast<Recovery*>(data); });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_ended), r);
}

}  // namespace shell
