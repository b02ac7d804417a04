// SPDX-License-Identifier: MIT
#include "mix/running_exports.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/atomic_file.h"
#include "util/process_groups.h"

namespace mix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool is_placeholder(const ExportFiles& f) {
  struct stat info {};
  return ::lstat(f.placeholder.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == f.device &&
         info.st_ino == f.inode;
}

// The hidden file this export made, still under its name.
bool is_hidden_file(const ExportFiles& f) {
  struct stat info {};
  return ::lstat(f.hidden.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == f.device &&
         info.st_ino == f.hidden_inode;
}

void remove_files(const ExportFiles& f) {
  // Only what this export made: an entry put under a name meanwhile is someone else's.
  if (is_hidden_file(f)) ::unlink(f.hidden.c_str());
  // An entry someone else put under the name meanwhile is theirs.
  if (is_placeholder(f)) ::unlink(f.placeholder.c_str());
  // Last: while the record is there, a crash leaves nothing the sweep misses.
  if (!f.record.empty()) ::unlink(f.record.c_str());
}

}  // namespace

std::optional<RunningExports::Id> RunningExports::add(ExportFiles files) {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  const Id id = next_++;
  claims_.emplace(id, Claim{std::move(files), 0});
  return id;
}

util::Result<util::Child> RunningExports::spawn(Id id, std::span<const std::string> argv,
                                                util::SpawnOptions options) {
  // Under the lock, so that stop_all sees every FFmpeg that started.
  std::lock_guard lock(mutex_);
  auto it = claims_.find(id);
  if (it == claims_.end()) return util::Error{util::ErrorCode::process, "spawn: " + util::system_error_text(ECANCELED)};
  options.new_process_group = true;
  // Its file is thrown away once this process is gone: FFmpeg would write
  // it for nothing, for as long as the export takes.
  options.parent_death_signal = SIGKILL;
  auto child = util::Child::spawn(argv, options);
  if (child) it->second.ffmpeg = child->pid();
  return child;
}

void RunningExports::ffmpeg_ended(Id id) {
  std::lock_guard lock(mutex_);
  if (auto it = claims_.find(id); it != claims_.end()) it->second.ffmpeg = 0;
}

int RunningExports::commit(Id id) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(id);
  if (it == claims_.end()) return ECANCELED;
  const ExportFiles& f = it->second.files;
  // A file put in the placeholder's place by someone else is never
  // replaced, nor is anything but the file written given its name.
  if (!is_placeholder(f)) return EEXIST;
  if (!is_hidden_file(f)) return ESTALE;
  if (::rename(f.hidden.c_str(), f.placeholder.c_str()) != 0) return errno;
  if (!f.record.empty()) ::unlink(f.record.c_str());
  claims_.erase(it);
  return 0;
}

void RunningExports::drop(Id id) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(id);
  if (it == claims_.end()) return;
  remove_files(it->second.files);
  claims_.erase(it);
}

bool RunningExports::wait_for_ffmpeg(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    bool all_ended = true;
    for (const auto& [id, claim] : claims_)
      if (claim.ffmpeg != 0 && !util::has_ended(claim.ffmpeg)) all_ended = false;
    if (all_ended) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void RunningExports::stop_all() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  // Each FFmpeg leads its own group and is not reaped before ffmpeg_ended,
  // which waits for this lock: the group ids are still theirs.
  for (const auto& [id, claim] : claims_)
    if (claim.ffmpeg != 0) ::kill(-claim.ffmpeg, SIGTERM);
  if (!wait_for_ffmpeg(kTermGrace)) {
    for (const auto& [id, claim] : claims_)
      if (claim.ffmpeg != 0 && !util::has_ended(claim.ffmpeg)) ::kill(-claim.ffmpeg, SIGKILL);
    (void)wait_for_ffmpeg(kKillGrace);
  }
  for (const auto& [id, claim] : claims_) remove_files(claim.files);
  claims_.clear();
}

std::size_t RunningExports::count() const {
  std::lock_guard lock(mutex_);
  return claims_.size();
}

bool RunningExports::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

}  // namespace mix
