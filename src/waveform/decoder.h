// SPDX-License-Identifier: MIT
// Waveform decoding for the player: FFmpeg decodes a file to 32-bit float
// stereo at 44.1 kHz on a pipe and the frames become peaks. Requests are
// grouped by player slot: a newer request of a slot makes an older one end
// with kSuperseded at once, whether or not its decode has begun.
//
// Beyond one decode at a time with nothing kept (an hour-long set of eight
// stems filled its lanes one by one over 24 s on every open), and a
// replaced request's FFmpeg killed (a job opened in the middle of another's
// load waited for that job's decodes, and what they had read was thrown
// away), these speed choices: the peaks of a finished decode are kept
// (waveform/cache.h) and a file whose stamp still matches is answered from
// them without a turn; up to one decode per processor runs at once, its
// FFmpeg at a lower scheduling priority than the page's playback; and the
// decodes are the scheduler's (waveform/scheduler.h): the newest request's
// first, and one nobody waits for any more (replaced, or released by the
// page) is finished and kept, or stopped, never read in part and thrown
// away.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/state.h"
#include "util/error.h"
#include "waveform/peaks.h"

namespace waveform {

inline constexpr std::string_view kNoFfmpeg = "No se encuentra FFmpeg para leer la onda.";
inline constexpr std::string_view kSuperseded = "Lectura de onda sustituida por otro archivo.";
inline constexpr std::string_view kNoAudioFile = "No se encuentra el archivo de audio.";
inline constexpr std::string_view kReadFailedPrefix = "No se pudo leer la onda: ";
inline constexpr std::string_view kIncompleteAudio = "Audio incompleto al leer la onda.";
inline constexpr std::string_view kFfmpegFailedPrefix = "No se pudo leer la onda de audio. ";

inline constexpr std::string_view kDefaultSlot = "song";
inline constexpr std::size_t kReadBufferBytes = 32768;
// The scheduling priority (nice value) of the decodes' FFmpeg.
inline constexpr int kDecodeNice = 10;
// How often a request that waits for its decode looks whether a newer
// request replaced it, and a decode that waits for FFmpeg's next bytes
// whether it is to stop: the bound on how long a stopped decode keeps its
// FFmpeg running.
inline constexpr std::chrono::milliseconds kSupersedeCheck{20};

// Whether `generation` is still the newest request of `slot`.
bool is_current(util::Guarded<lib::WaveformSlots>& slots, const std::string& slot, std::uint64_t generation);

// Makes a request the newest of its slot; its generation.
std::uint64_t begin_request(util::Guarded<lib::WaveformSlots>& slots, const std::string& slot);

// The page no longer waits for these slots' lanes: the newest request of
// each ends with kSuperseded at its next check, as if a newer one had come,
// and its decode gives way to those a request waits for. A slot without a
// request is left as it is.
void release_slots(util::Guarded<lib::WaveformSlots>& slots, const std::vector<std::string>& names);

// One request: answers from the kept peaks when they still match the file,
// else waits for the decode of `file` (FFmpeg's output reduced to peaks,
// which are then kept), which it shares with any other request for the
// same file. Blocks: run it off the main thread.
util::Result<WaveformPeaks> decode_peaks(const std::string& slot, std::uint64_t generation,
                                         const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                                         const lib::WaveformDecoder& decoder);

// The command's body: finds FFmpeg (kNoFfmpeg, before the slot table is
// touched), makes the request the newest of its slot and decodes.
util::Result<WaveformPeaks> load_waveform(const lib::EngineManager& engine, const lib::WaveformDecoder& decoder,
                                          const std::string& path, const std::string& slot);

}  // namespace waveform
