// SPDX-License-Identifier: MIT
// Whether the desktop really shows the tray icon, and what that means for the
// main window. The icon is seen only while a status-notifier host (a panel)
// is registered with the session's watcher and the watcher lists our icon
// among its items; a desktop without one shows nothing, however well the
// icon was built, and a watcher that refused the icon's registration has
// nothing to hand its host. Without a visible icon the window
// is the only way back into the application, so it is never left hidden:
// closing it ends the application, and a host that goes away brings a hidden
// window back. No toolkit code: the shell feeds in what the watcher says and
// carries out the answers on the main thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tray {

// Who registered our icon: the unique name of the connection it registered
// over and any well-known names that connection owns, and the icon's
// object path.
struct OurItem {
  std::span<const std::string> bus_names;
  std::string_view path;
};

// Whether the watcher's RegisteredStatusNotifierItems names our icon.
// Watchers write each entry in a form of their own, from the name that
// registered the item and the object path it gave:
//   ":1.42/org/ayatana/NotificationItem/trako"   name and path (KDE's watcher, most)
//   ":1.42@/org/ayatana/NotificationItem/trako"  joined by "@" (GNOME Shell's extension)
//   ":1.42"                                       the name alone
//   "/org/ayatana/NotificationItem/trako"         the path alone
// An entry with a name counts when the name is one of ours exactly (":1.4"
// is not ":1.42"), whatever its path; a path alone counts when it is our
// icon's path.
bool lists_our_item(std::span<const std::string> items, const OurItem& ours);

// What the shell does with the main window.
enum class WindowStep {
  none,
  show,            // show it, restore it if minimized, give it focus
  show_minimized,  // show it minimized
  hide,            // hide it: the tray icon brings it back
  quit,            // end the application through its usual exit
};

class TrayHost {
 public:
  // `icon_built`: the tray icon exists (without it no host can show one).
  // `launched_minimized`: the process was started with --minimized.
  TrayHost(bool icon_built, bool launched_minimized);

  // The window's first appearance, once set-up is done: shown and focused;
  // with --minimized kept hidden while the icon shows (and until the
  // watcher's first answer), shown minimized otherwise.
  WindowStep first_show();

  // The user asked to close the main window: hidden while the icon shows;
  // otherwise, before the watcher's first answer included, the application
  // ends.
  WindowStep close_requested() const;

  // The watcher's answer, at first and on every change: whether a host is
  // registered (false while no watcher runs). When the icon stops showing,
  // a hidden window comes back (minimized when it was kept hidden only by a
  // --minimized start waiting for this answer).
  WindowStep host_changed(bool registered, bool window_hidden);

  // Whether the icon is seen on the desktop now.
  bool shown() const { return host_ == Host::present; }
  // Whether the watcher has answered (or there is no icon to show).
  bool known() const { return host_ != Host::unknown; }

 private:
  enum class Host { unknown, present, absent };
  bool icon_built_;
  Host host_;
  bool launched_minimized_;
  bool first_shown_ = false;
  // The window was kept hidden by --minimized until the first answer.
  bool waiting_minimized_ = false;
};

}  // namespace tray
