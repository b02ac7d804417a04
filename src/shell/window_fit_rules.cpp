// SPDX-License-Identifier: MIT
#include "shell/window_fit_rules.h"

#include <algorithm>

#include "util/log.h"

namespace shell {
namespace {

constexpr util::Logger kLog{"window"};

bool holds(WindowSize outer, WindowSize inner) { return inner.width <= outer.width && inner.height <= outer.height; }

bool present_as_is(const std::vector<Monitor>& present, const Monitor& monitor) {
  return std::find(present.begin(), present.end(), monitor) != present.end();
}

}  // namespace

WindowSize fitted_minimum(WindowSize wanted, WindowSize work_area, WindowSize frame, WindowSize floor) {
  const auto fit = [](int want, int room, int least) { return std::max(std::min(want, room), std::min(want, least)); };
  return {fit(wanted.width, work_area.width - frame.width, floor.width),
          fit(wanted.height, work_area.height - frame.height, floor.height)};
}

// GDK 3 gives a monitor's size in device pixels under GNOME's default layout
// (logical ones elsewhere); divided by the scale either way, it is at worst
// counted too small.
WindowSize Monitor::logical() const {
  const int s = std::max(1, scale);
  return {width / s, height / s};
}

WaylandFit::WaylandFit(WindowSize wanted, WindowSize floor) : wanted_(wanted), floor_(floor), minimum_(lowest()) {}

WindowSize WaylandFit::lowest() const {
  return {std::min(wanted_.width, floor_.width), std::min(wanted_.height, floor_.height)};
}

// GNOME's top bar takes 32 of 600 pixels, a side dock some 64 of 1024; the
// window's own title bar is part of its size.
WindowSize WaylandFit::usable(const Monitor& monitor) const {
  for (const auto& m : measured_)
    if (m.monitor == monitor) return m.area;
  const WindowSize logical = monitor.logical();
  return {logical.width - logical.width / 10, logical.height - logical.height / 10};
}

std::optional<Monitor> WaylandFit::where(const WindowLook& look, const std::vector<Monitor>& present) const {
  if (present.empty()) return std::nullopt;
  if (present.size() == 1) return present.front();
  std::optional<Monitor> named;
  if (look.named && present_as_is(present, *look.named)) named = look.named;
  if (look.maximized || look.fullscreen) {
    // The compositor's size for the window is its monitor's work area (or
    // whole size): a smaller monitor is not the one.
    std::vector<Monitor> holding;
    for (const auto& m : present)
      if (holds(m.logical(), look.surface)) holding.push_back(m);
    if (named && present_as_is(holding, *named)) return named;
    if (holding.size() == 1) return holding.front();
  }
  return named;
}

void WaylandFit::measure(const Monitor& monitor, const WindowLook& look) {
  const auto known = std::find_if(measured_.begin(), measured_.end(),
                                  [&](const Measured& m) { return m.monitor.id == monitor.id; });
  if (known != measured_.end() && known->monitor == monitor && known->area == look.surface) return;
  if (known != measured_.end()) measured_.erase(known);
  measured_.push_back({monitor, look.surface});
  const WindowSize smallest = fitted_minimum(wanted_, look.surface, {}, floor_);
  if (!(smallest == wanted_))
    kLog("maximized on a monitor of {}x{} at scale {}, the window is given {}x{}: restored, its smallest size is {}x{}",
         monitor.width, monitor.height, monitor.scale, look.surface.width, look.surface.height, smallest.width,
         smallest.height);
}

FitStep WaylandFit::settle(const WindowLook& look) {
  std::vector<Monitor> present;
  for (const auto& m : look.monitors)
    if (m.width > 0 && m.height > 0) present.push_back(m);
  // A measure lasts while its monitor is there as it was.
  std::erase_if(measured_, [&](const Measured& m) { return !present_as_is(present, m.monitor); });

  if (!look.shown) {
    place_.reset();
    sized_by_compositor_ = false;
    minimum_ = lowest();
    return {minimum_, std::nullopt};
  }
  const std::optional<Monitor> place = where(look, present);
  if (look.maximized || look.fullscreen) {
    if (place && look.maximized && !look.fullscreen) measure(*place, look);
    place_ = place;
    sized_by_compositor_ = true;
    minimum_ = lowest();
    return {minimum_, std::nullopt};
  }

  const bool restored_now = sized_by_compositor_;
  const bool moved = !(place == place_);
  sized_by_compositor_ = false;
  place_ = place;
  // Nowhere known (a monitor going): nothing the compositor gives is
  // refused until it is.
  if (!place) {
    minimum_ = lowest();
    return {minimum_, std::nullopt};
  }
  const WindowSize usable_here = usable(*place);
  minimum_ = fitted_minimum(wanted_, usable_here, {}, floor_);
  FitStep step{minimum_, std::nullopt};
  // Only as it comes somewhere or is restored: a window the user makes
  // larger stays so.
  if (!moved && !restored_now) return step;
  // The title bar of this look: a window restored before it was ever seen
  // maximized has no other.
  const int title_bar = std::max(0, look.title_bar);
  const WindowSize frame{look.content.width, look.content.height + title_bar};
  if (holds(usable_here, frame)) return step;
  const WindowSize fitting{frame.width <= usable_here.width ? frame.width : minimum_.width,
                           frame.height <= usable_here.height ? frame.height : minimum_.height};
  kLog("does not fit: a {}x{} window on a monitor of {}x{} at scale {} is made {}x{}", frame.width, frame.height,
       place->width, place->height, place->scale, fitting.width, fitting.height);
  step.resize = WindowSize{fitting.width, std::max(1, fitting.height - title_bar)};
  return step;
}

}  // namespace shell
