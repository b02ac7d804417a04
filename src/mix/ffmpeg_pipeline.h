// SPDX-License-Identifier: MIT
// An export run as two FFmpegs side by side, so that encoding the output
// (FLAC, MP3) no longer waits for decoding, muting, mixing and limiting,
// nor they for it: the first writes the finished samples, in the sample
// format the encoder takes, through a pipe to the second, which encodes
// them into the output's hidden file exactly as a single FFmpeg would.
//
// The second is the export's FFmpeg for everything else: started through
// the reservation (so quitting the application stops it) by run_ffmpeg,
// which checks its file and words its errors. The first is killed as soon
// as the second has failed or been stopped, and when this process ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mix/output_file.h"
#include "util/error.h"

namespace mix {

// Runs `decode_args` and `encode_args` (without the program) joined by a
// pipe: its write end is handed to the first after `decode_fds`, which it
// knows as 3, 4, ... (so the pipe is "pipe:<3 + decode_fds.size()>" to it),
// its read end to the second as the first of the caller's descriptors
// ("pipe:<output.first_caller_fd()>"). Errors as run_ffmpeg's: those of the
// first when it failed on its own, else those of the second, whose failure
// ends the first at once.
util::Result<void> run_ffmpeg_pipeline(const std::filesystem::path& ffmpeg, const std::vector<std::string>& decode_args,
                                       const std::vector<int>& decode_fds,
                                       const std::vector<std::string>& encode_args, OutputReservation& output,
                                       std::string_view what);

}  // namespace mix
