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
  // Picks the TrayHost call that apply makes. window_hidden is passed only by host_on and
  // host_off.
  enum Kind { first_show, close, host_on, host_off } kind;
  bool window_hidden = false;  // for host_on and host_off
  // Defaults to none, the step most events expect.
  WindowStep expected = WindowStep::none;
};

// icon_built and minimized go to the TrayHost constructor. The events are then applied in order to
// that one instance.
struct Case {
  std::string name;
  bool icon_built;
  bool minimized;
  std::vector<Event> events;
};

// Turns each kind into exactly one TrayHost call and returns its step. The last return is reached
// only for a value outside the enum.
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
  // A close quits unless a built icon has a host reported present; once one is, a close hides. A
  // --minimized start shows nothing until the host answer is known. With no host, or no icon at
  // all, it then shows minimized, whichever of first_show and the answer comes second. A host
  // leaving while the window is hidden gives show. A repeated answer, or a second first_show,
  // gives none.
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
    // Each case gets its own TrayHost, so no state carries over between cases.
    TrayHost host(c.icon_built, c.minimized);
    // The case name and event index in the message point at the step that failed.
    for (std::size_t i = 0; i < c.events.size(); ++i)
      EXPECT_EQ(apply(host, c.events[i]), c.events[i].expected) << c.name << ", event " << i;
  }
}

struct ItemsCase {
  std::string name;
  std::vector<std::string> items;
  bool ours;
};

TEST(TrayHost, OurItemIsRecognisedInEveryFormAWatcherLists) {
  // Two names of our own; an entry may use either one.
  const std::vector<std::string> names = {":1.4", "com.kovidj.trakokovi"};
  const tray::OurItem us{names, "/org/ayatana/NotificationItem/trako"};
  // An entry is ours when it is one of our names alone, our path alone, or a name then "/" or "@"
  // then our path or "/StatusNotifierItem". The name must match whole: ":1.42" and ":1." do not
  // match ":1.4". Our path under someone else's name is not ours, and "/StatusNotifierItem" alone
  // is not ours either.
  const ItemsCase cases[] = {
      // The forms of our own item.
      {"name/path (KDE's watcher)", {":1.4/org/ayatana/NotificationItem/trako"}, true},
      {"name@path (GNOME Shell's extension)", {":1.4@/org/ayatana/NotificationItem/trako"}, true},
      {"the name alone", {":1.4"}, true},
      {"the path alone", {"/org/ayatana/NotificationItem/trako"}, true},
      {"name with the default item path", {":1.4/StatusNotifierItem"}, true},
      {"name@ with the default item path", {":1.4@/StatusNotifierItem"}, true},
      {"our well-known name and path", {"com.kovidj.trakokovi/org/ayatana/NotificationItem/trako"}, true},
      {"our well-known name@path", {"com.kovidj.trakokovi@/org/ayatana/NotificationItem/trako"}, true},
      {"ours after others'",
       {":1.9@/StatusNotifierItem", "/org/kde/other", ":1.4@/org/ayatana/NotificationItem/trako"}, true},
      // Other items.
      {"no items", {}, false},
      {"a name that only begins with ours", {":1.42/org/ayatana/NotificationItem/trako"}, false},
      {"a name@ that only begins with ours", {":1.42@/org/ayatana/NotificationItem/trako"}, false},
      {"a shorter name", {":1.", ":1./org/ayatana/NotificationItem/trako", ":1.@/x"}, false},
      {"a longer name alone", {":1.4x", ":1.40"}, false},
      {"another path alone", {"/org/ayatana/NotificationItem/trako2", "/StatusNotifierItem"}, false},
      {"our path under another name", {":1.9/org/ayatana/NotificationItem/trako", ":1.9@/org/ayatana/NotificationItem/trako"},
       false},
      {"another well-known name",
       {"org.kde.StatusNotifierItem-1-1/StatusNotifierItem", "org.kde.StatusNotifierItem-1-1@/StatusNotifierItem"}, false},
      {"an empty entry, a lone @ and a lone /", {"", "@", "@/org/ayatana/NotificationItem/trako"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::lists_our_item(c.items, us), c.ours) << c.name;
  // Without names and a path of our own nothing is ours, not even an empty entry.
  const std::vector<std::string> odd = {"", "/", "@", "/org/ayatana/NotificationItem/trako"};
  const std::vector<std::string> none, empty = {""};
  EXPECT_FALSE(tray::lists_our_item(odd, tray::OurItem{none, ""}));
  EXPECT_FALSE(tray::lists_our_item(odd, tray::OurItem{empty, ""}));
}

}  // namespace
