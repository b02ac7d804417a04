// SPDX-License-Identifier: MIT
#include "mix/audio_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "util/atomic_file.h"
#include "util/child_process.h"

namespace mix {
namespace {

// FFmpeg's WAV demuxer reads PCM in packets of at most this many bytes
// (its option max_size), whole frames each.
constexpr std::int64_t kWavPacketBytes = 4096;
// Chunks a WAV header may hold before its data chunk ("LIST", "bext",
// "JUNK", ...); more is not a file we know.
constexpr int kMostWavChunks = 64;
// MPEG-1 Layer III's highest bit rate, and room for tags at the end of an
// MP3 (ID3v1, APE) that hold no audio.
constexpr std::int64_t kMp3MostBitsPerSecond = 320'000;
constexpr std::int64_t kMp3TrailingTagBytes = 64 * 1024;
// FLAC's stream info may leave its longest block open (0).
constexpr std::int64_t kFlacLongestBlock = 65'535;

using Bytes = const unsigned char*;

std::uint32_t le16(Bytes p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(Bytes p) { return le16(p) | (le16(p + 2) << 16); }
std::uint32_t be16(Bytes p) { return (p[0] << 8) | p[1]; }
std::uint32_t be24(Bytes p) { return (p[0] << 16) | (p[1] << 8) | p[2]; }
std::uint32_t be32(Bytes p) { return (be16(p) << 16) | be16(p + 2); }
bool is_tag(Bytes p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

class Reader {
 public:
  explicit Reader(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {
    struct stat st {};
    if (fd_ && ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
  }
  std::int64_t size() const { return size_; }
  // All `n` bytes at `offset`, or false.
  bool read(std::int64_t offset, unsigned char* out, std::size_t n) const {
    if (offset < 0 || offset + static_cast<std::int64_t>(n) > size_) return false;
    return util::read_at(fd_.get(), static_cast<std::uint64_t>(offset), out, n);
  }

 private:
  util::UniqueFd fd_;
  std::int64_t size_ = -1;
};

std::optional<AudioLayout> wav_layout(const Reader& in) {
  std::array<unsigned char, 12> riff{};
  if (!in.read(0, riff.data(), riff.size()) || !is_tag(riff.data(), "RIFF") || !is_tag(riff.data() + 8, "WAVE"))
    return std::nullopt;
  int rate = 0;
  std::int64_t block_align = 0;
  std::int64_t at = 12;
  for (int n = 0; n < kMostWavChunks; ++n) {
    std::array<unsigned char, 8> chunk{};
    if (!in.read(at, chunk.data(), chunk.size())) return std::nullopt;
    const std::uint32_t length = le32(chunk.data() + 4);
    if (is_tag(chunk.data(), "fmt ")) {
      std::array<unsigned char, 40> f{};
      if (length < 16 || !in.read(at + 8, f.data(), std::min<std::size_t>(length, f.size()))) return std::nullopt;
      std::uint32_t format = le16(f.data());
      const std::uint32_t channels = le16(f.data() + 2);
      const std::uint32_t bits = le16(f.data() + 14);
      // WAVE_FORMAT_EXTENSIBLE names its format in the first two bytes of
      // its sub-format.
      if (format == 0xFFFE) format = length >= 40 ? le16(f.data() + 24) : 0;
      const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      const bool floats = format == 3 && (bits == 32 || bits == 64);
      rate = static_cast<int>(std::min<std::uint32_t>(le32(f.data() + 4), 1'000'000));
      block_align = le16(f.data() + 12);
      if (!(pcm || floats) || channels == 0 || rate <= 0 || block_align != channels * (bits / 8)) return std::nullopt;
    } else if (is_tag(chunk.data(), "data")) {
      if (block_align == 0) return std::nullopt;  // FFmpeg wants the format first
      const std::int64_t there = in.size() - (at + 8);
      // A length of 0 or 0xFFFFFFFF (a file written as a stream) means up
      // to the end of the file, as FFmpeg reads it.
      const std::int64_t bytes = (length == 0 || length == 0xFFFFFFFF) ? there : std::min<std::int64_t>(length, there);
      AudioLayout layout{Container::wav, rate, std::max<std::int64_t>(bytes, 0) / block_align,
                         std::max<std::int64_t>(kWavPacketBytes / block_align, 1), 0};
      layout.longest_frame = layout.packet_frames;
      return layout;
    }
    at += 8 + static_cast<std::int64_t>(length) + (length & 1);
  }
  return std::nullopt;
}

std::optional<AudioLayout> flac_layout(const Reader& in) {
  // "fLaC", the first metadata block's header (type 0: stream info, at
  // least 34 bytes), then the stream info.
  std::array<unsigned char, 42> h{};
  if (!in.read(0, h.data(), h.size()) || !is_tag(h.data(), "fLaC") || (h[4] & 0x7f) != 0 || be24(h.data() + 5) < 34)
    return std::nullopt;
  const Bytes info = h.data() + 8;
  const std::int64_t longest = be16(info + 2);
  const int rate = static_cast<int>((info[10] << 12) | (info[11] << 4) | (info[12] >> 4));
  const std::int64_t total = (static_cast<std::int64_t>(info[13] & 0x0f) << 32) | be32(info + 14);
  if (rate <= 0) return std::nullopt;
  return AudioLayout{Container::flac, rate, total, 1, longest > 0 ? longest : kFlacLongestBlock};
}

std::optional<AudioLayout> mp3_layout(const Reader& in) {
  std::int64_t at = 0;
  std::array<unsigned char, 10> id3{};
  if (in.read(0, id3.data(), id3.size()) && std::memcmp(id3.data(), "ID3", 3) == 0) {
    // An ID3v2 tag first: its size in four 7-bit bytes, a footer after it
    // when flagged.
    const std::int64_t size = (id3[6] & 0x7f) << 21 | (id3[7] & 0x7f) << 14 | (id3[8] & 0x7f) << 7 | (id3[9] & 0x7f);
    at = 10 + size + ((id3[5] & 0x10) ? 10 : 0);
  }
  std::array<unsigned char, 4> h{};
  if (!in.read(at, h.data(), h.size())) return std::nullopt;
  const std::uint32_t header = be32(h.data());
  const std::uint32_t version = (header >> 19) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const std::uint32_t layer = (header >> 17) & 3;    // 1: Layer III
  const std::uint32_t bitrate = (header >> 12) & 15;
  const std::uint32_t rate_index = (header >> 10) & 3;
  if ((header >> 21) != 0x7ff || version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate_index == 3)
    return std::nullopt;
  constexpr std::array<int, 3> kRates = {44100, 48000, 32000};
  const int rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const std::int64_t audio_bytes = std::max<std::int64_t>(in.size() - at - kMp3TrailingTagBytes, 0);
  return AudioLayout{Container::mp3, rate, audio_bytes * 8 * rate / kMp3MostBitsPerSecond, 1,
                     version == 3 ? 1152 : 576};
}

}  // namespace

std::optional<AudioLayout> read_audio_layout(const std::filesystem::path& file) {
  const Reader in(file);
  if (in.size() < 0) return std::nullopt;
  if (auto wav = wav_layout(in)) return wav;
  if (auto flac = flac_layout(in)) return flac;
  return mp3_layout(in);
}

}  // namespace mix
