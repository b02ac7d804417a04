// SPDX-License-Identifier: MIT
// The file an export writes, claimed before FFmpeg starts so that nothing
// is ever overwritten and two exports running at once never pick one name.
//
// Call order: reserve (a lock record is made and locked; an empty
// placeholder is made new under the hidden name temp_path() and given a
// modification time drawn from the record's token (util::maker_stamp); the
// record claims the first free name, and the placeholder moves there in a
// step that fails on any existing entry: a file, a folder, a link even when
// it dangles (util::rename_new_at), else the next free name is claimed;
// then the hidden file is made new again, stamped the same way, and held
// open); run_ffmpeg writes that very file,
// through its descriptor (ffmpeg_output_args), whatever its name leads to by
// then; the caller may rework it in place (temp_fd()); commit flushes it to
// disk and renames it over the placeholder, while both are still the files
// this reservation made. An export that
// does not commit leaves nothing: the destructor removes the sibling, the
// placeholder (only while it is still the one this reservation made) and
// the record, and so does quitting the application
// (RunningExports::stop_all).
//
// The hidden names have one length whatever the final name, so every name
// the file system accepts can be exported: ".trako-export-<token>.lock" is
// the lock record and ".trako-export-<token>.part.<ext>" the file FFmpeg
// writes, for one random token. The record is locked (flock) by this
// process and by FFmpeg, which inherits the lock, for as long as either may
// write, and FFmpeg is killed when this process ends. That is how
// remove_stale_exports knows, after a crash, which leftovers are ours and
// that nobody is writing them any more. The record is on the disk before
// the files it names are made or written, so that a power cut leaves none
// of them unnamed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mix/running_exports.h"
#include "util/child_process.h"
#include "util/error.h"

namespace util {
class DriveWaiter;
}  // namespace util

namespace mix {

// <what>, <name>.
inline constexpr std::string_view kNameTakenMeanwhile =
    "No se pudo guardar el archivo de {}: otro programa puso algo en el lugar de «{}» mientras se guardaba. Se ha "
    "dejado tal como estaba.";

// <what>: an export whose request answered without it, its drive having
// stopped answering meanwhile.
inline constexpr std::string_view kLeftUnsaved =
    "No se guardó el archivo de {}: su unidad dejó de responder mientras se exportaba.";

// <folder>, <name>, <what>: a name the folder's file system refuses itself
// (too long for it, or with characters it has no place for).
inline constexpr std::string_view kNameRefused =
    "La unidad de la carpeta «{}» no admite el nombre «{}» para el archivo de {}.";

class OutputReservation {
 public:
  // In `folder`, the first free name of "<stem>.<ext>", "<stem>-2.<ext>",
  // "<stem>-3.<ext>", ..., each with its stem cut by whole characters (and
  // a "-" the cut leaves at its end dropped) where the name would not fit
  // the folder's longest name otherwise. A name is free when no entry of
  // the folder has it in any case (util::fold_case). Stale leftovers of
  // crashed exports in the folder are removed first. A name the file system
  // refuses is kNameRefused; any other failure but a taken name is "No se
  // pudo crear el archivo de <what>: " and the system's text, or, when the
  // disk is full or the folder cannot be written, the sentence that names
  // the folder (util::folder_write_error) with that as detail.
  static util::Result<OutputReservation> reserve(const std::filesystem::path& folder, std::string_view stem,
                                                 std::string_view ext, std::string_view what,
                                                 RunningExports& running);

  OutputReservation(OutputReservation&& o) noexcept;
  OutputReservation& operator=(OutputReservation&&) = delete;
  OutputReservation(const OutputReservation&) = delete;
  OutputReservation& operator=(const OutputReservation&) = delete;
  ~OutputReservation();

  // The name taken in the folder, such as "mezcla-mi-mezcla-2.wav".
  const std::string& name() const { return name_; }
  const std::filesystem::path& final_path() const { return final_; }
  // The hidden file FFmpeg writes, in the same folder, ending in the last
  // part of the same extension.
  const std::filesystem::path& temp_path() const { return temp_; }
  // The same file, held open for reading and writing.
  int temp_fd() const { return temp_fd_.get(); }
  // FFmpeg's output options for it: its format and the file as FFmpeg
  // inherits it ("-f", muxer, "/dev/fd/<n>"). Never a path that a link put
  // under the hidden name meanwhile could lead elsewhere.
  std::vector<std::string> ffmpeg_output_args() const;
  // The number FFmpeg knows the first of the caller's own pass_fds by: they
  // follow the record and this file.
  int first_caller_fd() const { return 3 + (lock_ ? 2 : 1); }

  // Starts FFmpeg for this export: the leader of a process group of its
  // own, holding the record's lock, stopped by stop_all at exit and killed
  // when this process ends any other way.
  util::Result<util::Child> spawn_ffmpeg(std::span<const std::string> argv, util::SpawnOptions options);
  // FFmpeg has ended; call before reaping it.
  void ffmpeg_ended();

  // Flushes the written file to disk and puts it in the placeholder's place
  // (RunningExports::commit); kNameTakenMeanwhile when another program put
  // something under its name or the hidden one meanwhile (that stays as it
  // is), "No se pudo escribir el archivo de <what>: " and the system's text
  // when anything else fails, or the folder's sentence as for reserve (the
  // reservation then cleans up as if never committed). An export whose
  // request has answered without it (`waiter` gone) is not kept:
  // kLeftUnsaved, and it is cleaned up the same way.
  util::Result<void> commit(const util::DriveWaiter* waiter = nullptr);

 private:
  OutputReservation() = default;

  RunningExports* running_ = nullptr;
  RunningExports::Id id_ = 0;
  util::UniqueFd lock_;  // the lock record, flock'ed; none where the file system has no locks
  util::UniqueFd temp_fd_;  // the hidden file, made new
  std::string what_;
  std::string name_;
  std::filesystem::path final_;
  std::filesystem::path temp_;
  std::shared_ptr<const util::UniqueFd> folder_;  // where both names are
  bool active_ = false;
};

// Finishes in `folder` what ended without its clean-up (a crash, SIGKILL):
// first the removals cut short (util::resolve_private_names), then, for each
// export's lock record that no process holds locked, the file its FFmpeg
// wrote while it is still under the hidden name (proven by its identity),
// the placeholder it names while that is still the empty file the export
// made (a record a power cut left naming only the placeholder's name: the
// two files while they are still empty and stamped), and the record itself; an entry
// of somebody else's that a commit cut
// short had exchanged into the hidden name goes back under its name (or the
// next free one). Anything else, a user's file of a similar name included,
// and a file without the export's stamp under the name its record claims,
// stays. Never fails; what did not go back under its own name is returned.
std::vector<util::PutBack> remove_stale_exports(const std::filesystem::path& folder);

}  // namespace mix
