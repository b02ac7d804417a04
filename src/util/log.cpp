// SPDX-License-Identifier: MIT
#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "util/folder_fd.h"

namespace util {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LineSink& sink() {
  static LineSink s;
  return s;
}

void folder_log(const std::string& line) { log_line("remove", line); }

// The folder steps, shared with the worker, write what little they log here.
[[maybe_unused]] const bool kFolderLogSet = (set_folder_log(&folder_log), true);

}  // namespace

void write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(text);
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a broken standard error
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + 2 + text.size());
  line.append(prefix).append(": ").append(text);
  write_line(line);
}

LineSink set_line_sink(LineSink s) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(sink(), std::move(s));
}

}  // namespace util
