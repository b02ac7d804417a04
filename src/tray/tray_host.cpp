// SPDX-License-Identifier: MIT
#include "tray/tray_host.h"

namespace tray {

bool lists_our_item(std::span<const std::string> items, const OurItem& ours) {
  for (std::string_view item : items) {
    if (item.empty()) continue;
    if (item.front() == '/') {
      if (!ours.path.empty() && item == ours.path) return true;
      continue;
    }
    // Bus names hold neither "/" nor "@": the name ends at the first.
    const std::string_view name = item.substr(0, item.find_first_of("/@"));
    for (const auto& ours_name : ours.bus_names)
      if (!ours_name.empty() && name == ours_name) return true;
  }
  return false;
}

TrayHost::TrayHost(bool icon_built, bool launched_minimized)
    : icon_built_(icon_built),
      host_(icon_built ? Host::unknown : Host::absent),
      launched_minimized_(launched_minimized) {}

WindowStep TrayHost::first_show() {
  if (first_shown_) return WindowStep::none;
  first_shown_ = true;
  if (!launched_minimized_) return WindowStep::show;
  switch (host_) {
    case Host::present:
      return WindowStep::none;
    case Host::unknown:
      waiting_minimized_ = true;
      return WindowStep::none;
    case Host::absent:
      break;
  }
  return WindowStep::show_minimized;
}

WindowStep TrayHost::close_requested() const {
  return host_ == Host::present ? WindowStep::hide : WindowStep::quit;
}

WindowStep TrayHost::host_changed(bool registered, bool window_hidden) {
  // Without an icon no host has anything to show.
  const Host next = registered && icon_built_ ? Host::present : Host::absent;
  const bool waited = waiting_minimized_;
  waiting_minimized_ = false;
  if (next == host_) return WindowStep::none;
  host_ = next;
  // Before its first show the window is hidden only because it is new.
  if (next == Host::present || !window_hidden || !first_shown_) return WindowStep::none;
  return waited ? WindowStep::show_minimized : WindowStep::show;
}

}  // namespace tray
