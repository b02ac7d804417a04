// SPDX-License-Identifier: MIT
// One FFmpeg run of an export, to its end: standard input from the null
// device, standard output discarded, standard error drained as it comes (so
// a chatty FFmpeg never blocks on a full pipe) and kept for the error text.
// FFmpeg writes the export's hidden file, started through its reservation
// so that quitting the application stops it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mix/output_file.h"
#include "util/error.h"

namespace mix {

inline constexpr std::string_view kFfmpegStartPrefix = "No se pudo iniciar FFmpeg: ";
inline constexpr std::string_view kFfmpegFailedPrefix = "FFmpeg terminó con un error: ";
inline constexpr std::string_view kFfmpegFailedOpen = "FFmpeg terminó con un error (";
inline constexpr std::string_view kNoOutputPrefix = "FFmpeg no generó el archivo de ";
inline constexpr std::size_t kErrorTailLines = 4;

// Runs `ffmpeg` with `args` (without the program) and checks that the
// output's hidden file is a regular file afterwards. Errors:
// kFfmpegStartPrefix and the system's text; kFfmpegFailedPrefix and the last
// 4 non-blank lines of standard error (each trimmed, the hidden file named
// by the final one), or kFfmpegFailedOpen, the exit status and ")." when it
// wrote none; kNoOutputPrefix, `what` and ".". A run that failed on a full
// disk gives the sentence that names the output's folder, with FFmpeg's
// text as its detail. `pass_fds` are handed to FFmpeg after the output's
// own, from output.first_caller_fd() on.
util::Result<void> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                              OutputReservation& output, std::string_view what,
                              const std::vector<int>& pass_fds = {});

// The last `count` lines of `text` that are not blank, trimmed, joined with
// line feeds.
std::string last_lines(std::string_view text, std::size_t count);

}  // namespace mix
