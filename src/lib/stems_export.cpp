// SPDX-License-Identifier: MIT
#include "lib/stems_export.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "history/job_folders.h"
#include "mix/audio_layout.h"
#include "mix/export_common.h"
#include "mix/ffmpeg_run.h"
#include "mix/file_limit.h"
#include "mix/mp4_stem_box.h"
#include "mix/output_file.h"
#include "mix/stems_layout.h"
#include "mix/track_check.h"

namespace lib {
namespace fs = std::filesystem;

util::Result<std::string> export_ni_stems_file(const ExportStemsRequest& request, const fs::path& ffmpeg,
                                               mix::RunningExports& running, const util::DriveWaiter* waiter) {
  // The canonical folder is used for every check and for the reservation; its text as the request
  // gave it is used only for the returned path.
  auto folder = mix::check_export_folder(request.output_dir);
  if (!folder) return folder.error();

  std::map<std::string, fs::path> files;
  // Every stem, also one no group takes, must lie in the job; the first one that fails ends the
  // export.
  for (const auto& [name, path] : request.stems) {
    auto file = mix::check_track_in_job(folder->canonical, path);
    if (!file) return file.error();
    files.emplace(name, std::move(*file));
  }

  const mix::StemsPlan plan = mix::plan_stems(request.stems);
  // A request whose stems fill no group of the layout is refused as invalid input, before anything
  // is written.
  if (plan.used.empty()) return util::Error{util::ErrorCode::invalid_input, std::string(kNoStemsToExport)};

  // Refused before anything is written: a file larger than the folder's
  // file system holds (FAT32), as long as the longest stem at the tracks'
  // bit rate (a refusal besides the documented ones).
  if (const auto limit = mix::folder_file_limit(folder->canonical)) {
    // Estimated size is the longest used stem's length times the fixed MP4 byte rate: 441000
    // frames at 44100 Hz give 10 seconds; the track with the most seconds decides.
    double seconds = 0;
    bool known = true;
    for (const std::string& stem : plan.used) {
      const auto layout = mix::read_audio_layout(files.at(stem));
      // A stem whose layout, frame count or sample rate cannot be read marks the size unknown, and
      // the export then goes ahead without the limit check.
      if (!layout || !layout->frames_at_most || layout->sample_rate <= 0) {
        known = false;
        break;
      }
      seconds = std::max(seconds, static_cast<double>(*layout->frames_at_most) / layout->sample_rate);
    }
    const auto bytes = static_cast<std::uint64_t>(seconds * mix::kStemMp4BytesPerSecond);
    if (known)
      if (auto refused = mix::past_file_limit(*limit, fs::path(folder->text), bytes, kStemsWhat))
        return std::move(*refused);
  }

  // A label with no usable slug text gives the name "stems".
  const std::string name = mix::has_slug_text(request.label) ? mix::label_slug(request.label) : "stems";
  auto output = mix::OutputReservation::reserve(folder->canonical, name, "stem.mp4", kStemsWhat, running);
  if (!output) return output.error();

  std::vector<std::string> args = mix::base_args();
  for (const std::string& stem : plan.used)
    args.insert(args.end(), {"-protocol_whitelist", "file,pipe", "-i", files.at(stem).string()});
  // The reservation's last output argument is the target the stems layout writes to.
  const auto outputs = mix::stems_output_args(plan, output->ffmpeg_output_args().back());
  args.insert(args.end(), outputs.begin(), outputs.end());

  if (auto ran = mix::run_ffmpeg(ffmpeg, args, *output, kStemsWhat); !ran) return ran.error();
  // A failure from here on leaves no file: the reservation removes it.
  if (auto inserted = mix::insert_stem_metadata(output->temp_fd(), output->final_path().parent_path(),
                                                       mix::stem_metadata()); !inserted)
    return inserted.error();
  // Only a successful commit gives the file its name; `waiter` is passed on to it.
  if (auto done = output->commit(waiter); !done) return done.error();
  return path_text(fs::path(folder->text) / output->name());
}

}  // namespace lib
