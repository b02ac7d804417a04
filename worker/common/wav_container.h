// SPDX-License-Identifier: MIT
// Which container a WAV file of the worker's takes: a RIFF header counts
// its sizes in 32 bits, so past 4 GiB (an hour and a half of 32-bit float
// stereo at 44.1 kHz is 1.3 GB; a long DJ set runs 4 hours and more) the
// file is written as RF64 (EBU Tech 3306), the standard large form that
// FFmpeg, libsndfile and DJ software read; below that it stays a plain WAV.
// The writers know their size before they start: channels x frames x
// bytes per sample.
#pragma once

#include <cstdint>

namespace worker {

// The most sample bytes a RIFF WAV holds: its 32-bit RIFF size less the
// chunks a writer puts before the samples (fmt, fact, PEAK, LIST).
inline constexpr std::uint64_t kRiffLargestData = 0xFFFFFFFFull - 4096;

// libsndfile's name of the container for `data_bytes` of samples: "WAV",
// or "RF64" past `largest` (kRiffLargestData; the modules' RIFF_LARGEST_DATA).
inline const char* wav_container(std::uint64_t data_bytes, std::uint64_t largest = kRiffLargestData) {
  return data_bytes > largest ? "RF64" : "WAV";
}

}  // namespace worker
