// SPDX-License-Identifier: MIT
#include "unmixer/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>

namespace unmixer {
namespace {

constexpr int kNameAttempts = 16;  // fresh random names tried before giving up on EEXIST

std::error_code last_error() { return {errno, std::generic_category()}; }

// "." + name + "." + random hex + ".tmp" beside the target: the same file
// system for the rename, and hidden in the user's folder should a crash leave
// it behind.
std::string temp_name(const std::string& target, unsigned value) {
  char hex[16];
  auto end = std::to_chars(hex, hex + sizeof hex, value, 16).ptr;
  const auto slash = target.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, name_at) + "." + target.substr(name_at) + "." + std::string(hex, end) + ".tmp";
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::error_code write_file_atomically(const std::string& target, std::string_view content) {
  std::random_device entropy;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    temp = temp_name(target, entropy());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return last_error();
  }
  if (fd < 0) return last_error();

  std::error_code error = write_all(fd, content);
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }

  // Makes the rename itself durable. The new file is in place either way, so a
  // folder that cannot be flushed (some file systems refuse) is not an error.
  const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace unmixer
