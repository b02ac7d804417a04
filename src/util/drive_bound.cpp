// SPDX-License-Identifier: MIT
#include "util/drive_bound.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "util/detached_thread.h"
#include "util/disk_error.h"
#include "util/drive_answer.h"
#include "util/log.h"
#include "util/text.h"

namespace util {
namespace {

constexpr Logger kLog{"drive"};

std::atomic<std::size_t> g_running{0};

// One look at the folder, the drive asked afresh (no answer the kernel
// kept); any answer counts, a failure too: only silence is a drive that
// does not answer.
bool answers(const std::filesystem::path& folder, std::chrono::milliseconds quiet) {
  const auto looked = answer_within<bool>("drive look " + folder.lexically_normal().string(), quiet,
                                          [folder](Progress&) {
                                            struct statx s {};
                                            (void)::statx(AT_FDCWD, folder.c_str(),
                                                          AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_TYPE, &s);
                                            return true;
                                          });
  return looked.has_value();
}

}  // namespace

bool DriveWaiter::gone() const {
  std::lock_guard lock(state_->mutex);
  return state_->gone;
}

bool DriveWaiter::settle() {
  std::lock_guard lock(state_->mutex);
  if (state_->gone) return false;
  state_->settled = true;
  return true;
}

std::vector<WatchedFolder> folder_in_parent(std::string_view folder_text) {
  if (!is_valid_utf8(folder_text)) return {};
  const std::string_view folder = trim_unicode_space(folder_text);
  if (folder.empty() || folder.front() != '/') return {};
  const std::filesystem::path path{std::string(folder)};
  return {{path, path.parent_path()}};
}

Error drive_not_answering(const std::filesystem::path& named) {
  return *folder_write_error(EIO, named, "no answer from the drive");
}

std::optional<std::filesystem::path> silent_folder(const std::vector<WatchedFolder>& folders,
                                                   std::chrono::milliseconds quiet) {
  for (const WatchedFolder& f : folders) {
    if (!f.look.is_absolute()) continue;
    if (!answers(f.look, quiet)) return f.named;
  }
  return std::nullopt;
}

std::size_t bound_works_running() { return g_running.load(); }

namespace detail {

void run_bound_work(std::function<void()> fn) {
  g_running.fetch_add(1);
  auto counted = [fn = std::move(fn)]() {
    fn();
    g_running.fetch_sub(1);
  };
  try {
    start_detached("drive-work", counted);
  } catch (const std::system_error& e) {
    kLog("cannot start a thread for a work on a drive: {}", e.what());
    counted();
  }
}

bool wait_ended(BoundWork& state, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state.mutex);
  return state.ended.wait_for(lock, timeout, [&] { return state.done; });
}

bool give_up(BoundWork& state) {
  std::lock_guard lock(state.mutex);
  if (state.done || state.settled) return false;
  state.gone = true;
  return true;
}

}  // namespace detail

}  // namespace util
