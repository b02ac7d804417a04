// SPDX-License-Identifier: MIT
#include "shell/main_thread.h"

#include <glib.h>

namespace shell {

// `fn` is moved to the heap. The destroy function frees it whether it ran at once or from an idle
// source.
void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes each posting run just once.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// True only while the calling thread holds the default context, as it does while it runs that
// loop.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace shell
