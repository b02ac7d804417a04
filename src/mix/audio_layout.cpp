// SPDX-License-Identifier: MIT
#include "mix/audio_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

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
// Samples of an MP3's frames that FFmpeg may leave out: the encoder's
// delay and padding (12 bits each in the LAME tag) and the decoder's delay.
constexpr std::int64_t kMp3MostSkipped = 4095 + 4095 + 529;
// Bytes read at once when counting an MP3's frames.
constexpr std::size_t kMp3ScanBytes = 64 * 1024;
// Metadata blocks a FLAC file may hold; more is not a file we know.
constexpr int kMostFlacBlocks = 1024;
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
  explicit Reader(util::UniqueFd fd) : fd_(std::move(fd)) {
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

std::uint64_t le64(Bytes p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

std::optional<AudioLayout> wav_layout(const Reader& in) {
  std::array<unsigned char, 12> riff{};
  if (!in.read(0, riff.data(), riff.size()) || !is_tag(riff.data() + 8, "WAVE")) return std::nullopt;
  // RF64 (EBU Tech 3306), the form of a WAV past 4 GiB: its "ds64" chunk
  // holds the data chunk's length, whose own field is then 0xFFFFFFFF.
  const bool rf64 = is_tag(riff.data(), "RF64");
  if (!rf64 && !is_tag(riff.data(), "RIFF")) return std::nullopt;
  std::optional<std::uint64_t> data_length;
  int rate = 0;
  int channel_count = 0;
  std::int64_t block_align = 0;
  std::uint32_t bits = 0;
  bool floats = false;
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
      bits = le16(f.data() + 14);
      // WAVE_FORMAT_EXTENSIBLE names its format in the first two bytes of
      // its sub-format.
      if (format == 0xFFFE) format = length >= 40 ? le16(f.data() + 24) : 0;
      const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      floats = format == 3 && (bits == 32 || bits == 64);
      rate = static_cast<int>(std::min<std::uint32_t>(le32(f.data() + 4), 1'000'000));
      block_align = le16(f.data() + 12);
      if (!(pcm || floats) || channels == 0 || rate <= 0 || block_align != channels * (bits / 8)) return std::nullopt;
      channel_count = static_cast<int>(channels);
    } else if (rf64 && n == 0) {
      // The first chunk of an RF64: "ds64", with the RIFF and data lengths.
      std::array<unsigned char, 16> ds64{};
      if (!is_tag(chunk.data(), "ds64") || length < 16 || !in.read(at + 8, ds64.data(), ds64.size()))
        return std::nullopt;
      data_length = le64(ds64.data() + 8);
    } else if (is_tag(chunk.data(), "data")) {
      if (block_align == 0) return std::nullopt;  // FFmpeg wants the format first
      const std::int64_t there = in.size() - (at + 8);
      // A length of 0 or 0xFFFFFFFF (a file written as a stream) means up
      // to the end of the file, as FFmpeg reads it; in an RF64 the ds64
      // chunk gives it.
      std::int64_t bytes = there;
      if (rf64 && length == 0xFFFFFFFF && data_length)
        bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(*data_length, static_cast<std::uint64_t>(there)));
      else if (length != 0 && length != 0xFFFFFFFF)
        bytes = std::min<std::int64_t>(length, there);
      AudioLayout layout{Container::wav, rate, std::max<std::int64_t>(bytes, 0) / block_align,
                         std::max<std::int64_t>(kWavPacketBytes / block_align, 1), 0};
      layout.frames_at_most = layout.frames_at_least;
      layout.longest_frame = layout.packet_frames;
      layout.float_exact = bits <= 24 || (floats && bits == 32);
      layout.channels = channel_count;
      return layout;
    }
    at += 8 + static_cast<std::int64_t>(length) + (length & 1);
  }
  return std::nullopt;
}

// Whether anything follows a FLAC file's metadata blocks (a stream info
// that gives no length does not say there are no frames).
bool has_flac_frames(const Reader& in) {
  std::int64_t at = 4;  // after "fLaC"
  for (int n = 0; n < kMostFlacBlocks; ++n) {
    std::array<unsigned char, 4> block{};
    if (!in.read(at, block.data(), block.size())) return true;  // not known
    at += 4 + be24(block.data() + 1);
    if ((block[0] & 0x80) != 0) return at < in.size();  // the last block
  }
  return true;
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
  const int bits = (((info[12] & 0x01) << 4) | (info[13] >> 4)) + 1;
  const std::int64_t total = (static_cast<std::int64_t>(info[13] & 0x0f) << 32) | be32(info + 14);
  if (rate <= 0) return std::nullopt;
  AudioLayout layout{Container::flac, rate, total, 1, longest > 0 ? longest : kFlacLongestBlock, bits <= 24};
  layout.channels = ((info[12] >> 1) & 0x07) + 1;
  if (total > 0) layout.frames_at_most = total;
  else if (!has_flac_frames(in)) layout.frames_at_most = 0;
  return layout;
}

// One MPEG audio Layer III frame header.
struct Mp3Header {
  std::uint32_t version = 0;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  int sample_rate = 0;
  std::int64_t bytes = 0;     // the whole frame
  std::int64_t samples = 0;   // per frame
  bool mono = false;
};

// The header in `h`, when it is a Layer III frame of a known bit rate.
std::optional<Mp3Header> mp3_header(Bytes h) {
  const std::uint32_t header = be32(h);
  const std::uint32_t version = (header >> 19) & 3;
  const std::uint32_t layer = (header >> 17) & 3;  // 1: Layer III
  const std::uint32_t bitrate = (header >> 12) & 15;
  const std::uint32_t rate_index = (header >> 10) & 3;
  if ((header >> 21) != 0x7ff || version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate_index == 3)
    return std::nullopt;
  constexpr std::array<int, 3> kRates = {44100, 48000, 32000};
  constexpr std::array<int, 15> kMpeg1Kbps = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  constexpr std::array<int, 15> kMpeg2Kbps = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  Mp3Header out;
  out.version = version;
  out.sample_rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  out.samples = version == 3 ? 1152 : 576;
  const std::int64_t bits_per_second = 1000LL * (version == 3 ? kMpeg1Kbps : kMpeg2Kbps)[bitrate];
  out.bytes = out.samples / 8 * bits_per_second / out.sample_rate + ((header >> 9) & 1);
  out.mono = ((header >> 6) & 3) == 3;
  return out;
}

// The frame count of a Xing/Info or VBRI tag in the first frame, when the
// tag also gives the stream's size and the file holds all of it (a cut
// file's tag overstates it).
std::optional<std::int64_t> mp3_tagged_frames(const Reader& in, std::int64_t at, const Mp3Header& first) {
  const std::int64_t side_info = first.version == 3 ? (first.mono ? 17 : 32) : (first.mono ? 9 : 17);
  std::array<unsigned char, 18> tag{};
  if (in.read(at + 4 + side_info, tag.data(), 12) && (is_tag(tag.data(), "Xing") || is_tag(tag.data(), "Info"))) {
    const std::uint32_t flags = be32(tag.data() + 4);
    if ((flags & 3) != 3) return std::nullopt;  // frames and bytes
    std::array<unsigned char, 8> counts{};
    if (!in.read(at + 4 + side_info + 8, counts.data(), counts.size())) return std::nullopt;
    if (be32(counts.data() + 4) > in.size() - at) return std::nullopt;
    return be32(counts.data());
  }
  if (in.read(at + 4 + 32, tag.data(), tag.size()) && is_tag(tag.data(), "VBRI")) {
    if (be32(tag.data() + 10) > in.size() - at) return std::nullopt;
    return be32(tag.data() + 14);
  }
  return std::nullopt;
}

// What may follow the last frame without holding audio: an ID3v1 tag, an
// APE tag, a Lyrics3 tag.
bool is_trailing_tag(const Reader& in, std::int64_t at) {
  std::array<unsigned char, 11> head{};
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(head.size(), in.size() - at));
  if (!in.read(at, head.data(), n)) return false;
  const auto starts = [&](std::string_view word) {
    return n >= word.size() && std::memcmp(head.data(), word.data(), word.size()) == 0;
  };
  return starts("TAG") || starts("APETAGEX") || starts("LYRICSBEGIN");
}

struct Mp3Frames {
  std::int64_t count = 0;
  // The frames run to the file's end, or to a tag there.
  bool to_the_end = false;
};

// The frames from `at` on that follow one another with the first one's
// version and sample rate, counted up to the end of the file or the first
// bytes that are not such a frame (a tag at the end).
Mp3Frames mp3_counted_frames(const Reader& in, std::int64_t at, const Mp3Header& first) {
  std::vector<unsigned char> buffer(kMp3ScanBytes);
  std::int64_t buffer_at = 0, buffer_end = 0;  // file offsets the buffer holds
  Mp3Frames frames;
  while (at + 4 <= in.size()) {
    if (at < buffer_at || at + 4 > buffer_end) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kMp3ScanBytes, in.size() - at));
      if (!in.read(at, buffer.data(), n)) return frames;
      buffer_at = at;
      buffer_end = at + static_cast<std::int64_t>(n);
    }
    const auto h = mp3_header(buffer.data() + (at - buffer_at));
    if (!h || h->version != first.version || h->sample_rate != first.sample_rate || at + h->bytes > in.size()) break;
    ++frames.count;
    at += h->bytes;
  }
  frames.to_the_end = at + 4 > in.size() || is_trailing_tag(in, at);
  return frames;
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
  const auto first = mp3_header(h.data());
  if (!first) return std::nullopt;
  // Its length by counting the frames, whatever the bit rate, constant or
  // not; a tag frame counted so holds no audio. The encoder's tag is
  // trusted only where it agrees with them: one that names more frames than
  // the file holds would have a range read from past the audio's end.
  const Mp3Frames counted = mp3_counted_frames(in, at, *first);
  std::int64_t frames = counted.count - 1;
  // Whether the first frame may hold audio: not when it is the tag's.
  std::int64_t audio_frames = counted.count;
  if (const auto tagged = mp3_tagged_frames(in, at, *first); tagged && *tagged <= counted.count && *tagged >= frames)
    frames = audio_frames = *tagged;
  AudioLayout layout{Container::mp3, first->sample_rate,
                     std::max<std::int64_t>(frames * first->samples - kMp3MostSkipped, 0), 1, first->samples, true};
  layout.channels = first->mono ? 1 : 2;
  if (counted.to_the_end) layout.frames_at_most = audio_frames * first->samples;
  return layout;
}

std::optional<AudioLayout> read_layout(const Reader& in) {
  if (in.size() < 0) return std::nullopt;
  if (auto wav = wav_layout(in)) return wav;
  if (auto flac = flac_layout(in)) return flac;
  return mp3_layout(in);
}

}  // namespace

std::optional<AudioLayout> read_audio_layout(const std::filesystem::path& file) {
  return read_layout(Reader(util::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY))));
}

std::optional<AudioLayout> read_audio_layout(int fd) {
  return read_layout(Reader(util::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0))));
}

}  // namespace mix
