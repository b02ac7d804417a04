// SPDX-License-Identifier: MIT
#include "util/drive_bound.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <string>
#include <system_error>

#include "util/detached_thread.h"
#include "util/disk_error.h"
#include "util/drive_answer.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace util {
namespace {

constexpr Logger kLog{"drive"};

std::atomic<std::size_t> g_running{0};

// The look under way at a folder's drive, which every request that looks
// at that folder meanwhile waits for: one thread per folder however long
// its drive is silent.
struct Look {
  std::shared_ptr<detail::Watch> watch = std::make_shared<detail::Watch>();
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  // This process's files on the drive when last looked at.
  std::optional<std::map<int, long long>> files;
};

struct Looks {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Look>> under_way;
  // The mount each folder lay on at its last answered look.
  std::map<std::string, std::uint64_t> mount_of;
};

Looks& looks() {
  // Never destroyed: a look blocked on a drive may end after statics are torn down.
  static Looks* l = new Looks;
  return *l;
}

// Where each of this process's open files on the mount `mount` stands, by
// descriptor, as /proc tells it without asking the drive: a read, a write
// or a listing that the drive answered moves one on, and an open or a
// close changes the set.
std::map<int, long long> files_on(std::uint64_t mount) {
  std::map<int, long long> out;
  DIR* dir = ::opendir("/proc/self/fdinfo");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    int fd = -1;
    const std::string_view name(e->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    UniqueFd info(::openat(::dirfd(dir), e->d_name, O_RDONLY | O_CLOEXEC));
    if (!info) continue;
    char buf[512];
    const ssize_t n = ::read(info.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    const auto number = [&](std::string_view field) -> std::optional<long long> {
      const auto at = text.find(field);
      if (at == std::string_view::npos) return std::nullopt;
      std::string_view rest = text.substr(at + field.size());
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      long long v = 0;
      if (std::from_chars(rest.data(), rest.data() + rest.size(), v).ec != std::errc{}) return std::nullopt;
      return v;
    };
    const auto mnt = number("mnt_id:");
    if (!mnt || static_cast<std::uint64_t>(*mnt) != mount) continue;
    out[fd] = number("pos:").value_or(-1);
  }
  ::closedir(dir);
  return out;
}

// The look's own call, the drive asked afresh (no answer the kernel kept).
// Any answer counts, a failure too: only silence is a drive that does not
// answer.
void look_once(const std::shared_ptr<Look>& look, const std::filesystem::path& folder, const std::string& key) {
  look->watch->tid.store(static_cast<int>(::gettid()), std::memory_order_relaxed);
  // Its silence counts from its call: not while a busy machine has yet to run it.
  look->watch->progress.step();
  struct statx s {};
  const bool told = ::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                            STATX_TYPE | STATX_MNT_ID, &s) == 0 &&
                    (s.stx_mask & STATX_MNT_ID) != 0;
  {
    Looks& l = looks();
    std::lock_guard lock(l.mutex);
    if (told) l.mount_of[key] = s.stx_mnt_id;
    if (auto it = l.under_way.find(key); it != l.under_way.end() && it->second == look) l.under_way.erase(it);
  }
  std::lock_guard lock(look->mutex);
  look->done = true;
  look->answered.notify_all();
}

// Whether the folder's drive answers: the look under way at it answers, or
// is not silent for `quiet` (it is left under way for the next look then).
// Silence is that of a call the drive has not answered while no other call
// of this process on that drive was answered either: a drive busy with a
// long write (a stick taking an export, its daemon serving one call at a
// time) answers the look late, and answers the export's writes meanwhile.
bool answers(const std::filesystem::path& folder, std::chrono::milliseconds quiet) {
  const std::string key = folder.lexically_normal().string();
  std::shared_ptr<Look> look;
  std::optional<std::uint64_t> mount;
  bool start = false;
  {
    Looks& l = looks();
    std::lock_guard lock(l.mutex);
    auto& slot = l.under_way[key];
    if (!slot) {
      slot = std::make_shared<Look>();
      start = true;
    }
    look = slot;
    if (const auto m = l.mount_of.find(key); m != l.mount_of.end()) mount = m->second;
  }
  if (start && !detail::start_drive_thread("drive-look", [look, folder, key] { look_once(look, folder, key); }))
    look_once(look, folder, key);
  const auto look_every =
      std::max<std::chrono::milliseconds>(quiet / detail::kLooksPerQuiet, std::chrono::milliseconds(10));
  const auto began = std::chrono::steady_clock::now();
  // Whether another call on the drive was answered during this wait.
  bool heard = false;
  std::unique_lock lock(look->mutex);
  for (;;) {
    if (look->done) return true;
    look->answered.wait_for(lock, look_every);
    if (look->done) return true;
    detail::look_at_thread(*look->watch);
    if (mount) {
      auto files = files_on(*mount);
      if (look->files && *look->files != files) {
        look->watch->progress.step();
        heard = true;
      }
      look->files = std::move(files);
    }
    if (detail::stalled(*look->watch, quiet)) return false;
    if (heard && std::chrono::steady_clock::now() - began >= quiet) return true;
  }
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
