// SPDX-License-Identifier: MIT
// The heartbeat's rising percentage and its elapsed-time text.
#pragma once

#include <cstdint>
#include <string>

namespace unmixer {

// start + trunc((end - 1 - start) * (1 - e^(-elapsed / tau))), never below
// `last`: an exponential approach that stays under `end`, and stays at `start`
// when the range is empty or inverted.
int64_t heartbeat_pct(int64_t start, int64_t end, double elapsed_s, double tau_s, int64_t last);

// Whole seconds as minutes (no leading zero, growing past 59) and two-digit
// seconds: 65 -> "1:05", 3725 -> "62:05".
std::string elapsed_text(int64_t whole_seconds);

}  // namespace unmixer
