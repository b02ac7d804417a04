// SPDX-License-Identifier: MIT
#include "unmixer/heartbeat_curve.h"

#include <algorithm>
#include <cmath>

namespace unmixer {

int64_t heartbeat_pct(int64_t start, int64_t end, double elapsed_s, double tau_s, int64_t last) {
  const double approach = 1.0 - std::exp(-elapsed_s / tau_s);
  // With start 55, end 85 and elapsed equal to tau, approach is about 0.632, so 29 * 0.632 = 18.3
  // truncates to 18, giving 73.
  const auto pct = start + static_cast<int64_t>(std::trunc(static_cast<double>(end - 1 - start) * approach));
  return std::max(last, pct);
}

std::string elapsed_text(int64_t whole_seconds) {
  const int64_t mins = whole_seconds / 60;
  const int64_t secs = whole_seconds % 60;
  std::string text = std::to_string(mins);
  text += ':';
  if (secs < 10) text += '0';
  text += std::to_string(secs);
  return text;
}

}  // namespace unmixer
