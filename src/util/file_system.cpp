// SPDX-License-Identifier: MIT
#include "util/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <string_view>

namespace util {
namespace {

// statfs's f_type of the kernel's msdos and vfat, and of every FUSE mount.
constexpr long kMsdosMagic = 0x4d44;
constexpr long kFuseMagic = 0x65735546;
// The types FUSE daemons for FAT mount under, after "fuse." or "fuseblk."
// (fusefat, the tests' driver, and daemons that name the kernel's driver).
constexpr std::array<std::string_view, 7> kFuseFatTypes = {"vfat", "msdos", "fat", "fat12", "fat16", "fat32",
                                                          "fusefat"};

// mountinfo's file system type of the mount `mount_id`; empty when not found.
std::string mount_type(std::uint64_t mount_id) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string id = std::to_string(mount_id);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(id + " ")) continue;
    // "<id> <parent> <dev> <root> <point> <options> [<tags>...] - <type> <source> <super options>"
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) return {};
    const auto start = dash + 3;
    return line.substr(start, line.find(' ', start) - start);
  }
  return {};
}

}  // namespace

bool is_fuse_fat(const std::string& fstype) {
  const auto dot = fstype.find('.');
  if (dot == std::string::npos) return false;
  const std::string_view kind = std::string_view(fstype).substr(0, dot);
  if (kind != "fuse" && kind != "fuseblk") return false;
  const std::string_view subtype = std::string_view(fstype).substr(dot + 1);
  for (const std::string_view t : kFuseFatTypes)
    if (subtype == t) return true;
  return false;
}

std::optional<FileSystemLimit> file_size_limit(int dirfd) {
  const int saved = errno;
  struct statfs s {};
  std::optional<FileSystemLimit> limit;
  if (::fstatfs(dirfd, &s) == 0) {
    if (s.f_type == kMsdosMagic) {
      limit = FileSystemLimit{"FAT32", kFatLargestFile};
    } else if (s.f_type == kFuseMagic) {
      struct statx x {};
      if (::statx(dirfd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_MNT_ID, &x) == 0 && (x.stx_mask & STATX_MNT_ID) &&
          is_fuse_fat(mount_type(x.stx_mnt_id)))
        limit = FileSystemLimit{"FAT32", kFatLargestFile};
    }
  }
  errno = saved;
  return limit;
}

}  // namespace util
