// SPDX-License-Identifier: MIT
// The tray icon on Linux: an Ayatana AppIndicator (a StatusNotifierItem with
// its menu exported over D-Bus). It has no tooltip and no click events of
// its own: the title carries the tooltip text, the menu opens on a click,
// and the middle click opens the main window. Its pictures are PNG files
// written into the data folder, one per level.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "lib/state.h"
#include "util/error.h"

namespace shell {

struct TrayActions {
  std::function<void()> open;  // "Abrir TRAKO" and the middle click
  std::function<void()> quit;  // "Salir de TRAKO"
};

// Builds the menu and the indicator, writes the icon pictures and the
// notice image, and registers tray::TrayState. Main thread only. The error
// says which step failed.
util::Result<void> build_tray(lib::ManagedState& state, const std::filesystem::path& data_dir, TrayActions actions);

// Writes the icon pictures and the notice image again where they have gone
// (the data folder removed while the app runs); nothing without a tray.
void restore_tray_pictures(const lib::ManagedState& state, const std::filesystem::path& data_dir);

// Follows whether a desktop's tray host shows the icon: the session's
// status-notifier watcher as its name comes and goes, its
// IsStatusNotifierHostRegistered property as hosts register and leave (a
// panel can start late, crash or be replaced), and whether its
// RegisteredStatusNotifierItems lists the icon (a watcher can refuse it).
// `changed` runs on the main thread with every answer: true only while a
// host is registered and the icon is listed; after each change the watcher
// announces; false whenever no watcher runs (at once without a session bus).
// A new watcher first gives the icon a few seconds to register before a
// host without it counts as false. It lives as long as the process. Main
// thread only.
void watch_tray_host(std::function<void(bool registered)> changed);

// The main window was closed while the icon shows: the first time, a desktop
// notification says where the application went (when the desktop shows
// them). Main thread only.
void show_close_notice(const lib::ManagedState& state);

}  // namespace shell
