// SPDX-License-Identifier: MIT
// The file an export writes, claimed before FFmpeg starts so that nothing
// is ever overwritten and two exports running at once never pick one name.
//
// Call order: reserve (an empty placeholder is created under the first free
// name with O_CREAT|O_EXCL, which fails on any existing entry: a file, a
// folder, a link even when it dangles); FFmpeg writes the hidden sibling
// temp_path() with "-n"; the caller may rework that file in place; commit
// flushes it to disk and renames it over the placeholder. An export that
// does not commit leaves nothing: the destructor removes the sibling and
// the placeholder (only while it is still the one this reservation made).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mix {

class OutputReservation {
 public:
  // In `folder`, the first free name of "<stem>.<ext>", "<stem>-2.<ext>",
  // "<stem>-3.<ext>", ... A failure other than a taken name is "No se pudo
  // crear el archivo de <what>: " and the system's text.
  static util::Result<OutputReservation> reserve(const std::filesystem::path& folder, std::string_view stem,
                                                 std::string_view ext, std::string_view what);

  OutputReservation(OutputReservation&& o) noexcept;
  OutputReservation& operator=(OutputReservation&&) = delete;
  OutputReservation(const OutputReservation&) = delete;
  OutputReservation& operator=(const OutputReservation&) = delete;
  ~OutputReservation();

  // The name taken in the folder, such as "mezcla-mi-mezcla-2.wav".
  const std::string& name() const { return name_; }
  const std::filesystem::path& final_path() const { return final_; }
  // Where FFmpeg writes: a hidden name in the same folder, ending in the
  // same extension so that FFmpeg picks the same muxer.
  const std::filesystem::path& temp_path() const { return temp_; }

  // Flushes the written file to disk and puts it in the placeholder's place;
  // "No se pudo escribir el archivo de <what>: " and the system's text when
  // that fails (the reservation then cleans up as if never committed).
  util::Result<void> commit();

 private:
  OutputReservation() = default;

  std::string what_;
  std::string name_;
  std::filesystem::path final_;
  std::filesystem::path temp_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool active_ = false;
};

}  // namespace mix
