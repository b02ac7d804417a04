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

// Other names tried for an entry that goes back when its own is taken.
constexpr int kPutBackNames = 99;

std::string name_of(const std::filesystem::path& p) { return p.filename().string(); }

// The empty placeholder the claim made.
util::Proof placeholder_proof(const ExportFiles& f) {
  util::Proof p = util::Proof::file(f.placeholder_id);
  p.any.front().size = 0;
  return p;
}

bool is_placeholder(const ExportFiles& f, const util::EntryLook& there) { return placeholder_proof(f).accepts(there); }

// The hidden file the claim made (and FFmpeg wrote).
bool is_hidden_file(const ExportFiles& f, const util::EntryLook& there) {
  return util::Proof::file(f.hidden_id).accepts(there);
}

void remove_files(const ExportFiles& f) {
  if (!f.folder) return;
  const int dir = f.folder->get();
  // Only what this export made, under either of its names (a commit cut
  // short may leave them exchanged): an entry put under a name meanwhile is
  // someone else's.
  (void)settle_export_files(dir, name_of(f.placeholder), name_of(f.hidden),
                            ExportProofs{placeholder_proof(f), util::Proof::file(f.hidden_id)});
  // Last: while the record is there, a crash leaves nothing the sweep misses.
  if (!f.record.empty()) ::unlinkat(dir, name_of(f.record).c_str(), 0);
}

// Without exchanges (a file system that has none): the placeholder goes,
// proven to be it, and the written file takes the free name, never over an
// entry put there meanwhile.
int commit_without_exchange(const ExportFiles& f) {
  const int dir = f.folder->get();
  const auto removed = util::remove_proven_at(dir, name_of(f.placeholder), f.placeholder, placeholder_proof(f));
  if (!removed.ok()) return removed.error == ESTALE ? EEXIST : removed.error;
  return util::rename_new_at(dir, name_of(f.hidden).c_str(), name_of(f.placeholder).c_str());
}

}  // namespace

std::optional<std::string> settle_export_files(int dir, const std::string& final_name, const std::string& part_name,
                                               const ExportProofs& proofs) {
  std::optional<std::string> moved;
  const auto at_part = util::look_entry_at(dir, part_name.c_str());
  if (at_part && !proofs.part.accepts(*at_part) && !proofs.placeholder.accepts(*at_part)) {
    // Somebody else's, which a commit exchanged out of the final name and
    // had no time to put back. (With the placeholder still under the final
    // name nothing was exchanged: somebody put it under this very name, and
    // there it stays.)
    const auto at_final = util::look_entry_at(dir, final_name.c_str());
    const bool written_at_final = at_final && proofs.part.accepts(*at_final);
    const bool exchanged = !(at_final && proofs.placeholder.accepts(*at_final));
    if (exchanged && (!written_at_final ||
                      ::renameat2(dir, part_name.c_str(), dir, final_name.c_str(), RENAME_EXCHANGE) != 0)) {
      for (int n = 1; n <= kPutBackNames; ++n) {
        const std::string to = n == 1 ? final_name : util::numbered_name(final_name, n);
        const int e = util::rename_new_at(dir, part_name.c_str(), to.c_str());
        if (e == 0) {
          if (n > 1) moved = to;
          break;
        }
        if (e != EEXIST && e != ENOTEMPTY) break;
      }
    }
  }
  util::Proof ours = proofs.part;
  ours.any.insert(ours.any.end(), proofs.placeholder.any.begin(), proofs.placeholder.any.end());
  (void)util::remove_proven_at(dir, part_name, part_name, ours);
  (void)util::remove_proven_at(dir, final_name, final_name, proofs.placeholder);
  return moved;
}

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
    (void)util::remove_proven_at(dir, hidden_name, f.hidden, placeholder_proof(f));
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
