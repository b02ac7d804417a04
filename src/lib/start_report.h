// SPDX-License-Identifier: MIT
// How a run that an assistant's process started (mcp::host::start_app) tells
// that process whether its bridge came up: through a socket the process hands
// over as the descriptor that kStartReportVariable names. The run says
// nothing and closes it once the bridge listens, or sends the Spanish
// sentence for the assistant and closes it when the bridge cannot be made,
// so that the call is answered with the cause at once rather than after the
// whole start-up wait. A run that hands its start over to one already
// running just ends, which closes the socket too.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lib {

inline constexpr const char* kStartReportVariable = "TRAKO_KOVI_START_REPORT";
// The longest report the starting process reads.
inline constexpr std::size_t kMaxStartReportBytes = 4096;

// Takes the descriptor the variable names, when it is a socket, and removes
// the variable from the environment; the descriptor is made close-on-exec,
// so no child keeps it. Call before any other thread starts.
void take_start_report();

// Tells the starting process, once, that the bridge is up (`problem` none)
// or why it is not, and closes the socket; nothing without one.
void send_start_report(std::optional<std::string_view> problem);

}  // namespace lib
