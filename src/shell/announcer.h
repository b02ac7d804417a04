// SPDX-License-Identifier: MIT
// What the page asks the desktop to say to a screen reader: each text is a
// native label with the notification role, shown over the web view. A
// screen reader speaks a notification as it appears, wherever the focus is;
// it reads nothing of the page's own live regions from this web view.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace shell {

// An overlay holding `view`, over which the announcements are shown; the
// window takes it in the view's place.
GtkWidget* announcer_around(GtkWidget* view);

// Says `text` (trimmed, its first kAnnounceMaxChars characters) once, now.
// Nothing happens for an empty text or before the overlay exists.
void announce(std::string_view text);

inline constexpr long kAnnounceMaxChars = 600;

}  // namespace shell
