// SPDX-License-Identifier: MIT
// What a folder's file system holds at most, which neither pathconf nor
// statvfs tells: FAT keeps a file's size in 32 bits, so no file there
// passes 4 GiB - 1 bytes, and a write past that fails half-way (EFBIG)
// after minutes of work. The kernel's vfat says so by its statfs magic; a
// FUSE daemon for FAT by the type it mounts under ("fuseblk.vfat",
// "fuse.fat32"), which /proc/self/mountinfo shows for the folder's mount.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace util {

// FAT's largest file: its 32-bit size field full.
inline constexpr std::uint64_t kFatLargestFile = 0xFFFFFFFFu;

struct FileSystemLimit {
  std::string name;           // as users know it: "FAT32"
  std::uint64_t largest_file;  // bytes
};

// The limit of the file system the open folder `dirfd` lies on; none where
// files may grow past anything this app writes (or nothing says otherwise).
std::optional<FileSystemLimit> file_size_limit(int dirfd);

// Whether a FUSE mount of the type `fstype` (mountinfo's field: "fuseblk",
// "fuse.fat32") serves FAT.
bool is_fuse_fat(const std::string& fstype);

}  // namespace util
