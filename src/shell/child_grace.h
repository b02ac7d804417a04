// SPDX-License-Identifier: MIT
// The grace of this process's own children (the web view's helpers, a
// preflight interpreter) when a restart or a lost display ends them.
#pragma once

#include <chrono>

namespace shell {

// How long the children get to end on SIGTERM before they are killed.
inline constexpr std::chrono::milliseconds kChildrenGrace{2000};

}  // namespace shell
