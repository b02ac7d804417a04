// SPDX-License-Identifier: MIT
#include "tray/tray_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tray::TrayHost;
using tray::WindowStep;

// One thing that happens to the window, in order, and the step it asks for.
struct Event {
  enum Kind { first_show, close, host_on, host_off } kind;
  bool window_hidden = false;  // for host_on and host_off
  WindowStep expected = WindowStep::none;
};

struct Case {
  std::string name;
  bool icon_built;
  bool minimized;
  std::vector<Event> events;
};

WindowStep apply(TrayHost& host, const Event& e) {
  switch (e.kind) {
    case Event::first_show:
      return host.first_show();
    case Event::close:
      return host.close_requested();
    case Event::host_on:
      return host.host_changed(true, e.window_hidden);
    case Event::host_off:
      return host.host_changed(false, e.window_hidden);
  }
  return WindowStep::none;
}

TEST(TrayHost, WindowStepsFollowWhetherAHostShowsTheIcon) {
  using E = Event;
  const WindowStep none = WindowStep::none, show = WindowStep::show, minimized = WindowStep::show_minimized,
                   hide = WindowStep::hide, quit = WindowStep::quit;
  const Case cases[] = {
      {"a plain start shows the window; a close hides it once a host shows the icon",
       true, false, {{E::first_show, false, show}, {E::host_on, false, none}, {E::close, false, hide}}},
      {"no watcher: a close ends the application",
       true, false, {{E::first_show, false, show}, {E::host_off, false, none}, {E::close, false, quit}}},
      {"a close before the watcher answered ends the application", true, false,
       {{E::first_show, false, show}, {E::close, false, quit}}},
      {"no icon: a registered host changes nothing", false, false,
       {{E::first_show, false, show}, {E::host_on, false, none}, {E::close, false, quit}}},
      {"--minimized with a host stays hidden", true, true,
       {{E::first_show, false, none}, {E::host_on, true, none}, {E::close, false, hide}}},
      {"--minimized with a host known before the first show stays hidden", true, true,
       {{E::host_on, true, none}, {E::first_show, false, none}}},
      {"--minimized without a host shows minimized once the watcher answers", true, true,
       {{E::first_show, false, none}, {E::host_off, true, minimized}, {E::close, false, quit}}},
      {"--minimized without a host known before the first show", true, true,
       {{E::host_off, true, none}, {E::first_show, false, minimized}}},
      {"--minimized without an icon shows minimized at once", false, true, {{E::first_show, false, minimized}}},
      {"a host that leaves brings the hidden window back, shown", true, true,
       {{E::first_show, false, none}, {E::host_on, true, none}, {E::host_off, true, show}, {E::close, false, quit}}},
      {"a host that leaves while the window shows changes nothing", true, false,
       {{E::first_show, false, show}, {E::host_on, false, none}, {E::host_off, false, none}}},
      {"a host that comes later makes closes hide; the same answer twice does nothing", true, false,
       {{E::first_show, false, show},
        {E::host_off, false, none},
        {E::close, false, quit},
        {E::host_on, false, none},
        {E::host_on, false, none},
        {E::close, false, hide},
        {E::host_off, true, show},
        {E::host_off, true, none}}},
      {"the first show happens once", true, false, {{E::first_show, false, show}, {E::first_show, false, none}}},
  };
  for (const auto& c : cases) {
    TrayHost host(c.icon_built, c.minimized);
    for (std::size_t i = 0; i < c.events.size(); ++i)
      EXPECT_EQ(apply(host, c.events[i]), c.events[i].expected) << c.name << ", event " << i;
  }
}

struct ItemsCase {
  std::string name;
  std::vector<std::string> items;
  bool ours;
};

TEST(TrayHost, OurItemIsTheOneRegisteredFromOurBusName) {
  const std::string us = ":1.4";
  const ItemsCase cases[] = {
      // What a watcher records for the indicator: our unique name and its path.
      {"our name and the indicator's path", {":1.4/org/ayatana/NotificationItem/trako"}, true},
      {"our name among others", {":1.9/StatusNotifierItem", ":1.4/org/ayatana/NotificationItem/trako"}, true},
      {"our name alone", {":1.4"}, true},
      {"our name with any path", {":1.4/StatusNotifierItem"}, true},
      // Not ours.
      {"no items", {}, false},
      {"a name that only begins with ours", {":1.42/org/ayatana/NotificationItem/trako"}, false},
      {"a shorter name", {":1.4x", ":1./org/ayatana/NotificationItem/trako"}, false},
      {"a path without a bus name", {"/org/ayatana/NotificationItem/trako"}, false},
      {"a well-known name", {"org.kde.StatusNotifierItem-1-1/StatusNotifierItem"}, false},
      {"an empty entry", {""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::lists_our_item(c.items, us), c.ours) << c.name;
  // Without a bus name of our own nothing is ours, not even an empty entry.
  const std::vector<std::string> odd = {"", "/org/ayatana/NotificationItem/trako"};
  EXPECT_FALSE(tray::lists_our_item(odd, ""));
}

}  // namespace
