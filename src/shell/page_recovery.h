// SPDX-License-Identifier: MIT
// The page's web process can end under the window (a fault of the web
// engine or of the system's renderer, or a kill): the view then keeps its
// last picture and answers no click or key. The page is loaded again and
// rebuilds itself from the application, as at start-up, while a running
// separation or download goes on. A second end soon after is not retried on
// its own, which could loop for good: a message says what happened and
// offers to load the page again or to quit.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

namespace shell {

// How soon a second end of the web process counts as the page failing
// again rather than a new, unrelated fault.
inline constexpr std::chrono::seconds kPageEndsAgainWithin{60};

// Follows the view's web process for the life of the view (main thread).
// `quit` ends the application through its usual exit.
void reload_page_when_its_process_ends(WebKitWebView* view, GtkWindow* window, std::function<void()> quit);

}  // namespace shell
