// SPDX-License-Identifier: MIT
// The exports this process is running: each one's claimed name, the hidden
// file FFmpeg writes and FFmpeg's process. Quitting the application stops
// them all, so that no FFmpeg runs on as an orphan and no empty name or
// partial file stays behind.
//
// Call order of one export: add; spawn (FFmpeg, at most once); ffmpeg_ended
// once FFmpeg has ended and before it is reaped (so a signal from stop_all
// can never reach a process that reused its id); then commit or drop.
// stop_all may come from any thread at any point of that: from then on
// nothing new is added or started, and every later call about a claim it
// took back finds nothing (commit fails with ECANCELED).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "util/child_process.h"
#include "util/error.h"
#include "util/folder_fd.h"

namespace mix {

// An export's files, all in one folder, held open: every rename and
// removal happens in that very folder, whatever its path leads to by then.
struct ExportFiles {
  std::shared_ptr<const util::UniqueFd> folder;  // none: no files to handle
  std::filesystem::path placeholder;  // the claimed name, an empty file
  util::FileId placeholder_id;        // the placeholder as it was created
  std::filesystem::path hidden;       // where FFmpeg writes, beside it
  util::FileId hidden_id;             // the hidden file as it was made
  std::filesystem::path record;       // the lock record naming the placeholder; empty when there is none
};

// What proves an export's two files its own.
struct ExportProofs {
  util::Proof placeholder;  // the empty file that claimed the final name
  util::Proof part;         // the file FFmpeg wrote (nothing, where unknown)
};

// Settles an export that will not be committed any more (dropped, or cut
// short by a crash), in the open folder `dir`: an entry of somebody else's
// under the hidden name `part_name` (which only a commit's exchange puts
// there) goes back under `final_name`, exchanged again with the written
// file when that stands there, else under the first free numbered name;
// then what stands under the hidden name goes when it is the export's, and
// the placeholder under the final name. A written file under the final
// name (a commit that completed) stays. The name an entry went back under,
// when not its own.
std::optional<std::string> settle_export_files(int dir, const std::string& final_name, const std::string& part_name,
                                               const ExportProofs& proofs);

class RunningExports {
 public:
  using Id = std::uint64_t;

  // How long stop_all lets FFmpeg end on SIGTERM (it closes its file) before
  // SIGKILL, and then how long it waits for the killed group.
  static constexpr std::chrono::milliseconds kTermGrace{2000};
  static constexpr std::chrono::milliseconds kKillGrace{1000};

  // None once stop_all has begun.
  std::optional<Id> add(ExportFiles files);
  // Starts FFmpeg for the claim as the leader of a process group of its own,
  // killed by the kernel once this process has ended. Refused (ECANCELED)
  // when the claim was taken back.
  util::Result<util::Child> spawn(Id id, std::span<const std::string> argv, util::SpawnOptions options);
  void ffmpeg_ended(Id id);
  // Puts the hidden file in the placeholder's place, in one step that
  // removes nothing (the two names exchanged), and keeps that only when
  // what left the final name is the placeholder the claim made; then the
  // placeholder goes, proven to be it (util::remove_proven_at), and the
  // record. Another entry that stood under the final name is exchanged
  // back (EEXIST). ESTALE when the hidden name holds another file than the
  // one written. 0 or the errno of the failure.
  int commit(Id id);
  // Removes what stands under the hidden name and the final one while it
  // is proven to be the hidden file or the placeholder the claim made, then
  // the record, and forgets the claim.
  void drop(Id id);

  // At exit: SIGTERM to every running FFmpeg's group, SIGKILL to a group
  // still there after kTermGrace, then every claim's files are removed.
  // Blocks until then; safe to call twice.
  void stop_all();
  bool stopping() const;
  // The exports claimed and not yet committed or dropped.
  std::size_t count() const;

 private:
  struct Claim {
    ExportFiles files;
    pid_t ffmpeg = 0;  // running and not yet reaped; 0 otherwise
  };
  // With mutex_ held: waits until every FFmpeg left in claims_ has ended.
  bool wait_for_ffmpeg(std::chrono::milliseconds timeout) const;

  mutable std::mutex mutex_;
  std::map<Id, Claim> claims_;
  Id next_ = 1;
  bool stopping_ = false;
};

}  // namespace mix
