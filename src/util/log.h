// SPDX-License-Identifier: MIT
// Log lines on standard error: short English texts behind a subsystem prefix
// ("bridge bind: Address in use"). Each line goes out in one write, so lines
// from several threads never mix. Each .cpp keeps one file-local Logger:
//
//   constexpr util::Logger kLog{"engine"};
//   kLog("no interpreter under {}", folder);
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// Writes `text` and a line break to standard error (or to the test sink).
void write_line(std::string_view text);

// Writes "<prefix>: <text>" as one line.
void log_line(std::string_view prefix, std::string_view text);

class Logger {
 public:
  constexpr explicit Logger(std::string_view prefix) : prefix_(prefix) {}

  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    log_line(prefix_, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::string_view prefix_;
};

// Tests catch the lines here; an empty function restores standard error.
// Returns the previous sink.
using LineSink = std::function<void(std::string_view line)>;
LineSink set_line_sink(LineSink sink);

}  // namespace util
