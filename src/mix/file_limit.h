// SPDX-License-Identifier: MIT
// An export weighed against the largest file the job folder's file system
// holds (FAT32: 4 GiB - 1 bytes), before anything is written: a WAV's size
// follows from its stems' headers (frames x channels x 3 bytes at 24 bits),
// a .stem.mp4's from its five AAC tracks' bit rate and the song's length.
// Without the check, FFmpeg fails only when the file reaches the limit,
// after minutes of writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "util/file_system.h"

namespace mix {

// The .stem.mp4's tracks: the master and four groups at 256 kbit/s.
inline constexpr std::uint64_t kStemMp4BytesPerSecond = 5 * 256'000 / 8;
// The headers FFmpeg writes before a WAV's samples (RIFF, JUNK kept for an
// RF64 header, an extensible fmt chunk, a LIST of tags), at most.
inline constexpr std::uint64_t kWavHeaderBytes = 256;

// The folder's file system's limit, where it has one that matters.
std::optional<util::FileSystemLimit> folder_file_limit(const std::filesystem::path& folder);

// Bytes of a 24-bit PCM WAV of `frames` frames of `channels` channels.
std::uint64_t wav24_bytes(std::int64_t frames, int channels);

// The refusal of a file of `bytes` bytes in `folder`, past `limit`; none
// where it fits. `what` is "la mezcla" or "la pista" (a WAV, which FLAC or a
// shorter range makes smaller), or "stems" for the .stem.mp4.
std::optional<util::Error> past_file_limit(const util::FileSystemLimit& limit, const std::filesystem::path& folder,
                                           std::uint64_t bytes, std::string_view what);

// A file that reached the limit while FFmpeg wrote it (its estimate was not
// known before: a FLAC, stems whose headers do not tell their length).
util::Error reached_file_limit(const util::FileSystemLimit& limit, const std::filesystem::path& folder,
                               std::string_view what, std::string detail);

}  // namespace mix
