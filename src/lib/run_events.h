// SPDX-License-Identifier: MIT
// What the running application does on its own events: the exit clean-up
// and the deep links that reach it (at launch, from a second start, or from
// the desktop's URL handler).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/state.h"

namespace lib {

// The application is exiting: mcp-bridge.json is removed when it still holds
// this run's token, a running worker is marked cancelled and stopped with
// its children, a running preflight check is ended with its process group,
// and every running export's FFmpeg is stopped and its claimed name and
// hidden file removed; then the worker's job ends as cancelled and its
// folder goes. This waits for those processes and for
// the job's end, a few seconds at most. Every failure is ignored; safe to
// call twice.
void on_exit(const ManagedState& state);

// A "deep-link://new-url" delivery: a JSON array of absolute URL texts for
// the sign-in entry point. Anything else is ignored without a message.
void on_deep_link_event(const ManagedState& state, std::string_view payload);

// The arguments (after the program path) that are deep links: "trakokovi:"
// in any letter case, followed by the rest of an absolute URL.
std::vector<std::string> deep_links_in(std::span<const std::string> args);

// Whether the text parses as an absolute URL.
bool is_absolute_url(std::string_view text);

}  // namespace lib
