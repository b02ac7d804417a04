// SPDX-License-Identifier: MIT
// When the drive of a running job's folder counts as gone, for the
// application's watch of the job and the worker's own: only when it is.
//
// A stick pulled out, or its mount taken away under the run (`umount -l`
// keeps whatever is open readable and writable, so the folder held open
// still answers), shows at once: the folder's name no longer leads into the
// mount the folder held lies on. A look that fails (a USB hub's hiccup, a
// network share's retry, a FUSE daemon's one EIO) says only that the drive
// may answer the next one: the drive counts as gone once it has failed
// every look for several seconds, never on one failed look.
//
// Both sides build it (it needs nothing but the C and C++ libraries).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace util {

struct DriveLook {
  enum class State {
    answers,
    // The look at the folder failed (errnum), or did not answer in time.
    fails,
    // Its name leads into another mount than the folder held: the mount it
    // lay on was taken away, or another was mounted in its place.
    moved,
  };
  State state = State::answers;
  int errnum = 0;
};

// Where an open folder lies: its mount (the mount's id where the system
// gives one, else the device) and its inode.
struct HeldFolder {
  std::uint64_t mount = 0;
  bool mount_id = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};
// None, with errno set, when the folder cannot be looked at.
std::optional<HeldFolder> held_folder(int folder);

// Looks at the folder `held` (open as `folder`), named `named`, the drive
// asked afresh (no answer the kernel kept): first its name, which tells a
// mount taken away even once the folder held no longer answers (a stick
// pulled out). A folder renamed or removed on its own drive still answers.
DriveLook look_at_drive(int folder, const HeldFolder& held, const std::filesystem::path& named);

// The looks of one run, noted in order; what they say of the drive.
class DriveVerdict {
 public:
  // A drive gone is one that failed every look for this long, and at least
  // this many looks in a row.
  static constexpr std::chrono::seconds kFailingFor{6};
  static constexpr int kFailedLooks = 4;

  void note(const DriveLook& look, std::chrono::steady_clock::time_point at);
  // The errno the drive is told gone by (ENODEV for a mount taken away, the
  // last look's for one that kept failing); none while it is not.
  std::optional<int> gone() const { return gone_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> failing_since_;
  int failed_looks_ = 0;
  std::optional<int> gone_;
};

}  // namespace util
