// SPDX-License-Identifier: MIT
// What a stem's headers say about reading it from the middle: its
// container, sample rate, a length it has at least, and how FFmpeg splits
// its samples into frames. Only the containers whose samples FFmpeg gives
// exactly, at exact times, wherever reading starts are known: WAV (and its
// large form RF64) holding integer or float PCM, FLAC and MP3 (Layer III). Any other file, or one
// whose headers do not read cleanly, has no layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace mix {

enum class Container { wav, flac, mp3 };

struct AudioLayout {
  Container container = Container::wav;
  int sample_rate = 0;
  // Frames FFmpeg decodes from the file at least: WAV from its data chunk,
  // FLAC from its stream info (0 when it does not say), MP3 by counting its
  // frames (its encoder's tag is trusted only where it agrees with them).
  std::int64_t frames_at_least = 0;
  // FFmpeg hands a WAV's samples on in packets of this many frames counted
  // from the frame it starts reading at (its demuxer's 4,096-byte packets).
  // FLAC and MP3 frames lie where the file puts them, wherever reading
  // starts: 1.
  std::int64_t packet_frames = 1;
  // The longest run of frames the decoder puts out at once.
  std::int64_t longest_frame = 1;
  // Every sample FFmpeg decodes is exactly a single-precision float:
  // integers of at most 24 bits, 32-bit floats, MP3 (decoded to floats).
  bool float_exact = false;
  // Frames FFmpeg decodes at most, where the headers tell: none for a FLAC
  // whose stream info does not say, and for an MP3 whose frames stop before
  // the file's end.
  std::optional<std::int64_t> frames_at_most = std::nullopt;
  // Channels of each frame.
  int channels = 0;
};

std::optional<AudioLayout> read_audio_layout(const std::filesystem::path& file);
// The same for a file open as `fd`.
std::optional<AudioLayout> read_audio_layout(int fd);

}  // namespace mix
