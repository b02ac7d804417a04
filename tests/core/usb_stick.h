// SPDX-License-Identifier: MIT
// A DJ's USB stick for a test: a file system image the test makes and
// mounts in a mount namespace of its own (IN_PRIVATE_MOUNTS), as Debian's
// desktop would mount it. Where the kernel has no driver for them, FAT32
// and exFAT go through FUSE: exFAT through exfat-fuse, FAT32 through the
// tests' own driver over pyfatfs (tests/fixtures/fat; Debian's fusefat reads
// back zeros for what a program writes). NTFS goes through ntfs-3g as the
// desktop mounts it (with windows_names: no name Windows cannot open), ext4
// through the kernel on a loop device. The stick can be filled, and pulled
// out: its FUSE daemon killed (the kernel's ext4 cannot be cut off here, so
// that one goes through fuse2fs). A FAT32 stick unmounted cleanly is checked
// with fsck.vfat, which must find nothing wrong.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_tree.h"

namespace testutil {

enum class Stick { ext4, fat32, exfat, ntfs };

inline const char* stick_name(Stick s) {
  switch (s) {
    case Stick::ext4: return "ext4";
    case Stick::fat32: return "fat32";
    case Stick::exfat: return "exfat";
    case Stick::ntfs: return "ntfs";
  }
  return "?";
}

inline void PrintTo(Stick s, std::ostream* os) { *os << stick_name(s); }

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; its output and status when it failed. The
// system's tools (mkfs.*, losetup) are in sbin, which an ordinary user's PATH
// leaves out.
inline std::optional<std::string> shell(const std::string& line) {
  const std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\"; " + line + " 2>&1";
  std::FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  if (status == 0) return std::nullopt;
  return fmt::format("`{}` failed ({}): {}", line, status, out);
}

inline bool have_program(const char* name) {
  return !shell(fmt::format("command -v {} >/dev/null", name)).has_value();
}

// What the mount at `at` of this namespace's table was mounted from, or
// nothing where no mount is there.
inline std::optional<std::string> mount_source_of(const std::filesystem::path& at) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // The fifth field is the mount point (spaces escaped as \040); the
    // type and the source follow " - ".
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point) || point != at.string()) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type, source;
    rest >> type >> source;
    return source;
  }
  return std::nullopt;
}

// Whether `at` is a mount point of this namespace's table.
inline bool mounted_at(const std::filesystem::path& at) { return mount_source_of(at).has_value(); }

// What the mount at `at` was mounted from ("" where nothing is mounted).
inline std::string mount_source(const std::filesystem::path& at) { return mount_source_of(at).value_or(""); }

// The processes whose command line holds `arg` as one whole argument.
inline std::vector<pid_t> processes_with_argument(const std::string& arg) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string all = process_file(entry.path() / "cmdline");
    std::size_t start = 0;
    while (start < all.size()) {
      const auto end = all.find('\0', start);
      if (all.substr(start, end - start) == arg) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return found;
}

class UsbStick {
 public:
  // Makes an image of `mib` MiB in `dir` and mounts it at `dir`/stick; a
  // FAT32 image with clusters of `fat_cluster_kib` KiB where not 0. Empty on
  // success, else why the machine cannot (the test skips).
  std::string make(Stick kind, const std::filesystem::path& dir, unsigned mib, bool pullable = false,
                   unsigned fat_cluster_kib = 0) {
    kind_ = kind;
    pullable_ = pullable;
    image_ = dir / fmt::format("{}.img", stick_name(kind));
    at_ = dir / "stick";
    std::filesystem::create_directories(at_);
    {
      std::ofstream(image_).flush();
      std::filesystem::resize_file(image_, static_cast<std::uintmax_t>(mib) << 20);
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0 && (kind != Stick::ext4 || pullable))
      return "no FUSE device here (/dev/fuse)";
    const std::string img = shell_quote(image_.string());
    std::string make_fs;
    std::vector<const char*> needed;
    switch (kind) {
      case Stick::ext4:
        make_fs = "mkfs.ext4 -q -F -m 0 " + img;  // no room kept for root, who runs the tests
        needed = {"mkfs.ext4"};
        if (pullable) needed.push_back("fuse2fs");
        break;
      case Stick::fat32:
        make_fs = "mkfs.vfat -F 32 " + (fat_cluster_kib ? fmt::format("-s {} ", fat_cluster_kib * 2) : "") + img +
                  " >/dev/null";
        needed = {"mkfs.vfat"};
        if (::access(TRAKO_FAT_FUSE_PYTHON, X_OK) != 0)
          return "the tests' FAT32 driver has no environment (scripts/install.sh makes it)";
        break;
      case Stick::exfat:
        make_fs = "mkfs.exfat " + img + " >/dev/null";
        needed = {"mkfs.exfat", "mount.exfat-fuse", "losetup"};
        break;
      case Stick::ntfs:
        make_fs = "mkntfs -F -Q " + img + " >/dev/null";
        needed = {"mkntfs", "ntfs-3g"};
        break;
    }
    for (const char* program : needed)
      if (!have_program(program)) return fmt::format("{} is not installed (scripts/install.sh installs it)", program);
    if (auto failed = shell(make_fs)) return *failed;
    if (kind == Stick::exfat) {
      // exfat-fuse mounts block devices only.
      std::FILE* p = ::popen(("losetup -f --show " + img + " 2>/dev/null").c_str(), "r");
      char buf[256] = {};
      if (p == nullptr || std::fgets(buf, sizeof buf, p) == nullptr) {
        if (p) ::pclose(p);
        return "no loop device can be set up here";
      }
      ::pclose(p);
      loop_ = buf;
      while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
    }
    return mount_image();
  }

  // FAT32 only: unmounted cleanly and checked with `fsck.vfat -n`; its
  // report when it finds anything wrong, else empty.
  std::string unmount_and_check() {
    if (kind_ != Stick::fat32) return {};
    if (auto why = unmount(); !why.empty()) return why;
    if (auto failed = shell("fsck.vfat -n " + shell_quote(image_.string()))) return *failed;
    return {};
  }

  // FAT32 only: a file of `size` bytes at `rel`, in folders made as needed,
  // whose clusters are allocated and never written: on the sparse image it
  // reads as zeros and costs no disk (the stick is unmounted for it and
  // mounted again). Empty on success.
  std::string allocate(const std::string& rel, std::uint64_t size) {
    if (kind_ != Stick::fat32) return "only a FAT32 stick allocates files";
    if (auto why = unmount(); !why.empty()) return why;
    if (auto failed = shell(fmt::format("{} {} --allocate {} {} {}", shell_quote(TRAKO_FAT_FUSE_PYTHON),
                                        shell_quote(TRAKO_FAT_FUSE), shell_quote(image_.string()),
                                        shell_quote("/" + rel), size)))
      return *failed;
    return mount_image();
  }


  UsbStick() = default;
  UsbStick(const UsbStick&) = delete;
  UsbStick& operator=(const UsbStick&) = delete;
  ~UsbStick() {
    for (pid_t p : hung_) ::kill(p, SIGKILL);
    for (pid_t p : detached_) ::kill(p, SIGKILL);
    if (mounted_) {
      for (pid_t p : daemons()) ::kill(p, SIGKILL);
      ::umount2(at_.c_str(), MNT_DETACH);
    }
    if (!loop_.empty()) (void)shell("losetup -d " + shell_quote(loop_));
  }

  const std::filesystem::path& root() const { return at_; }
  bool mounted() const { return mounted_; }
  std::filesystem::path operator/(const std::string& rel) const { return at_ / rel; }

  // The FUSE daemon serving the stick: the process whose arguments name its
  // mount point.
  std::vector<pid_t> daemons() const { return processes_with_argument(at_.string()); }

  // A stick that stops answering (a hung drive, a network share that
  // stalls): its FUSE daemon stopped, every call on it waiting; answering
  // again once resumed. The destructor ends a stopped daemon too.
  std::string hang() {
    const auto pids = daemons();
    if (pids.empty()) return "no FUSE daemon serves the stick";
    for (pid_t p : pids) ::kill(p, SIGSTOP);
    hung_ = pids;
    return {};
  }
  void answer() {
    for (pid_t p : hung_) ::kill(p, SIGCONT);
    hung_.clear();
  }

  // Taken away as a desktop's "eject" or `umount -l` does while files are
  // open: detached from the tree, its daemon left serving what is open.
  // Empty on success.
  std::string detach() {
    if (::umount2(at_.c_str(), MNT_DETACH) != 0) return fmt::format("umount -l: {}", std::strerror(errno));
    detached_ = daemons();
    mounted_ = false;
    return {};
  }

  // Unmounted cleanly (its mount point left empty, as a stick pulled out
  // after an eject leaves it): every file closed, the daemon gone once it
  // wrote what it held. Empty on success.
  std::string unmount() {
    if (!mounted_) return "not mounted";
    const auto pids = daemons();
    // A process that was killed a moment ago may not have closed its files yet.
    int busy = 0;
    while (::umount2(at_.c_str(), 0) != 0) {
      if (errno != EBUSY || ++busy > 100) return fmt::format("cannot unmount the stick: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    mounted_ = false;
    const auto running = [](pid_t p) {
      const std::string stat = process_file(fmt::format("/proc/{}/stat", p));
      const auto paren = stat.rfind(')');
      return !stat.empty() && paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    };
    for (int wait = 0; wait < 400 && std::any_of(pids.begin(), pids.end(), running); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (std::any_of(pids.begin(), pids.end(), running)) return "the stick's daemon did not end";
    return {};
  }

  // Mounted again at `dir`/stick after unmount() (a new mount: FUSE file
  // systems give their files other inode numbers). Empty on success.
  std::string mount_again(const std::filesystem::path& dir) {
    at_ = dir / "stick";
    std::filesystem::create_directories(at_);
    return mount_image();
  }

  // An ext4 stick after unmount(): mounted again at `dir`/stick from
  // another loop device than before, as a stick put back often comes back
  // as another device (a spare image holds the one it had where that is
  // the next free one). Empty on success.
  std::string mount_again_on_another_device(const std::filesystem::path& dir) {
    if (kind_ != Stick::ext4 || pullable_) return "only the kernel's ext4 stick is mounted from a loop device";
    at_ = dir / "stick";
    std::filesystem::create_directories(at_);
    const std::filesystem::path spare = image_.parent_path() / "spare.img";
    {
      std::ofstream(spare).flush();
      std::filesystem::resize_file(spare, 1u << 20);
    }
    return mount_image(fmt::format(
        "dev=$(losetup -f) || exit 1; spare=; "
        "if [ \"$dev\" = {0} ]; then spare=$(losetup -f --show {1}) || exit 1; dev=$(losetup -f) || exit 1; fi; "
        "mount -o loop=\"$dev\" {2} {3}; rc=$?; [ -z \"$spare\" ] || losetup -d \"$spare\"; exit $rc",
        shell_quote(device_), shell_quote(spare.string()), shell_quote(image_.string()), shell_quote(at_.string())));
  }

  // Pulled out: its daemon gone at once (every call on it then fails with
  // ENOTCONN, as on a stick that left), and the mount detached. Empty on
  // success.
  std::string pull() {
    const auto pids = daemons();
    if (pids.empty()) return "no FUSE daemon serves the stick";
    for (pid_t p : pids) ::kill(p, SIGKILL);
    // Detached from the tree; whatever still holds a file of it keeps the dead connection.
    ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
    return {};
  }

  // Bytes free for files.
  std::uint64_t free_bytes() const {
    struct statvfs s {};
    if (::statvfs(at_.c_str(), &s) != 0) return 0;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
  }

  // Fills the stick up to its last `room` bytes with a file of the user's,
  // `name` at its root. Empty on success.
  std::string fill(std::uint64_t room, const std::string& name = "relleno.bin") {
    const std::uint64_t free = free_bytes();
    if (free <= room) return fmt::format("only {} bytes free", free);
    const std::filesystem::path filler = at_ / name;
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    if (f == nullptr) return "cannot write the filler";
    static const std::string block(1 << 16, 'x');
    std::uint64_t left = free - room;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (std::fwrite(block.data(), 1, n, f) != n) break;
      left -= n;
    }
    std::fclose(f);
    // Clusters round the filler up: room is what is left now.
    return {};
  }

 private:
  // How the image is mounted at `at_`, as a desktop mounts such a stick.
  std::string mount_command() const {
    const std::string img = shell_quote(image_.string());
    const std::string mp = shell_quote(at_.string());
    switch (kind_) {
      case Stick::ext4: return pullable_ ? "fuse2fs -o fakeroot " + img + " " + mp : "mount -o loop " + img + " " + mp;
      case Stick::fat32:
        // In the foreground, in the background of the shell: the test waits for the mount below.
        return shell_quote(std::string(TRAKO_FAT_FUSE_PYTHON)) + " " + shell_quote(std::string(TRAKO_FAT_FUSE)) +
               " " + img + " " + mp + " >/dev/null 2>&1 &";
      case Stick::exfat: return "mount.exfat-fuse " + shell_quote(loop_) + " " + mp + " >/dev/null";
      case Stick::ntfs: return "ntfs-3g -o windows_names " + img + " " + mp;
    }
    return {};
  }

  std::string mount_image() { return mount_image(mount_command()); }
  std::string mount_image(const std::string& command) {
    if (auto failed = shell(command)) return "cannot mount the image here: " + *failed;
    for (int wait = 0; wait < 200 && !mounted_at(at_); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!mounted_at(at_)) return "the image is not mounted";
    mounted_ = true;
    device_ = mount_source(at_);
    return {};
  }

  Stick kind_ = Stick::ext4;
  std::filesystem::path image_;
  std::filesystem::path at_;
  std::string loop_;
  // What the stick was last mounted from (a loop device, an image).
  std::string device_;
  bool mounted_ = false;
  bool pullable_ = false;
  // Daemons stopped by hang(), and those serving a stick detach() took away.
  std::vector<pid_t> hung_;
  std::vector<pid_t> detached_;
};

}  // namespace testutil
