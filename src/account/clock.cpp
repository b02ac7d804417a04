// SPDX-License-Identifier: MIT
#include "account/clock.h"

#include <fmt/format.h>

#include <chrono>

namespace account {
namespace {

template <class Duration>
std::uint64_t since_epoch() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count; it reads as 0, so callers never see a wrapped
  // huge value.
  if (d.count() < 0) return 0;
  // duration_cast truncates toward zero, so 1.9 s after the epoch gives 1 second.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Duration>(d).count());
}

}  // namespace

std::uint64_t now_unix_secs() { return since_epoch<std::chrono::seconds>(); }
std::uint64_t now_unix_ms() { return since_epoch<std::chrono::milliseconds>(); }

std::string utc_stamp(std::uint64_t unix_secs) {
  // Days to a civil date in the proleptic Gregorian calendar (H. Hinnant's
  // days_from_civil inverse), valid for every 64-bit count of seconds.
  const std::uint64_t days = unix_secs / 86400;
  const std::uint64_t secs = unix_secs % 86400;
  // Worked example for unix_secs 0: z 719468, era 4, doe 135080, yoe 369, year 1969, doy 306, mp
  // 10, day 1, month 1, and month <= 2 lifts the year to 1970, giving "1970-01-01 00:00:00Z".
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::uint64_t year = yoe + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", year, month, day, secs / 3600, secs / 60 % 60,
                     secs % 60);
}

}  // namespace account
