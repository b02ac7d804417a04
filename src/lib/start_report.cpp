// SPDX-License-Identifier: MIT
#include "lib/start_report.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "util/text.h"

namespace lib {
namespace {

std::atomic<int> report_fd{-1};

}  // namespace

void take_start_report() {
  const char* value = std::getenv(kStartReportVariable);
  if (!value) return;
  int fd = -1;
  const char* end = value + std::strlen(value);
  const auto [ptr, ec] = std::from_chars(value, end, fd);
  ::unsetenv(kStartReportVariable);
  // Only a socket: a number that names a standard stream or a file is not
  // a report this run owes anyone.
  struct stat st {};
  if (ec != std::errc() || ptr != end || fd < 3 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  report_fd = fd;
}

void send_start_report(std::optional<std::string_view> problem) {
  const int fd = report_fd.exchange(-1);
  if (fd < 0) return;
  if (problem) {
    std::string_view rest = util::utf8_prefix(*problem, kMaxStartReportBytes);
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
}

}  // namespace lib
