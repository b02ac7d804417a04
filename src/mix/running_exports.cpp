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

std::string name_of(const std::filesystem::path& p) { return p.filename().string(); }

// The empty placeholder the claim made.
bool is_placeholder(const ExportFiles& f, const util::EntryLook& there) {
  return S_ISREG(there.mode) && there.size == 0 && there.id.same(f.placeholder_id);
}

// The hidden file the claim made (and FFmpeg wrote).
bool is_hidden_file(const ExportFiles& f, const util::EntryLook& there) {
  return S_ISREG(there.mode) && there.id.same(f.hidden_id);
}

void remove_files(const ExportFiles& f) {
  if (!f.folder) return;
  const int dir = f.folder->get();
  // Only what this export made, under either of its names (a commit cut
  // short may leave them exchanged): an entry put under a name meanwhile is
  // someone else's.
  const auto ours = [&](const util::EntryLook& there) { return is_hidden_file(f, there) || is_placeholder(f, there); };
  (void)util::remove_proven_at(dir, name_of(f.hidden), f.hidden, ours);
  (void)util::remove_proven_at(dir, name_of(f.placeholder), f.placeholder, ours);
  // Last: while the record is there, a crash leaves nothing the sweep misses.
  if (!f.record.empty()) ::unlinkat(dir, name_of(f.record).c_str(), 0);
}

// Without exchanges (a file system that has none): the placeholder goes,
// proven to be it, and the written file takes the free name, never over an
// entry put there meanwhile.
int commit_without_exchange(const ExportFiles& f) {
  const int dir = f.folder->get();
  const auto removed = util::remove_proven_at(dir, name_of(f.placeholder), f.placeholder,
                                              [&](const util::EntryLook& there) { return is_placeholder(f, there); });
  if (!removed.ok()) return removed.error == ESTALE ? EEXIST : removed.error;
  return util::rename_new_at(dir, name_of(f.hidden).c_str(), name_of(f.placeholder).c_str());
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
  if (!f.folder) return EBADF;
  const int dir = f.folder->get();
  const std::string final_name = name_of(f.placeholder);
  const std::string hidden_name = name_of(f.hidden);
  // Nobody else knows the hidden name: what is there is the file written.
  const auto written = util::look_entry_at(dir, hidden_name.c_str());
  if (!written || !is_hidden_file(f, *written)) return ESTALE;
  if (::renameat2(dir, hidden_name.c_str(), dir, final_name.c_str(), RENAME_EXCHANGE) == 0) {
    // A file put in the placeholder's place by someone else is never
    // replaced: it goes back under its name, and the export stays unsaved.
    const auto left = util::look_entry_at(dir, hidden_name.c_str());
    if (!left || !is_placeholder(f, *left)) {
      ::renameat2(dir, hidden_name.c_str(), dir, final_name.c_str(), RENAME_EXCHANGE);
      return EEXIST;
    }
    // The placeholder, now under the hidden name, goes.
    (void)util::remove_proven_at(dir, hidden_name, f.hidden,
                                 [&](const util::EntryLook& there) { return is_placeholder(f, there); });
  } else {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) return e;
    if (const int without = commit_without_exchange(f); without != 0) return without;
  }
  if (!f.record.empty()) ::unlinkat(dir, name_of(f.record).c_str(), 0);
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
