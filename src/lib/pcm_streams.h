// SPDX-License-Identifier: MIT
// Stem files read as decoded sound, for the page's audio graph: FFmpeg
// decodes a file from a position to interleaved 32-bit float stereo at the
// rate the page plays at, and the page takes it a chunk at a time, one
// request per chunk. A single long response would not do: the web view reads
// a response as fast as it comes, whatever the page takes of it, and holds
// it all (the whole decoded file of an hour-long stem, gigabytes). So the
// decode stays open between requests and FFmpeg waits on its full pipe until
// the next chunk is asked for. A stream ends with its file's sound, when the
// page closes it, when a request for it is dropped (its chunk went nowhere,
// so nothing after it can follow in order), and after kStreamIdle without a
// request. At most kMaxStreams decode at once.
//
// Call order per stream: open, then any number of read, then close (or
// nothing: the idle bound ends it).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/error.h"
#include "util/unique_fd.h"

namespace lib {

inline constexpr std::size_t kMaxStreams = 24;
inline constexpr auto kStreamIdle = std::chrono::seconds(15);
// A chunk asked for is at most this many frames (2 MiB of stereo floats).
inline constexpr std::int64_t kMaxChunkFrames = 262144;
// Rates a stream may be asked for (Hz).
inline constexpr int kMinStreamRate = 8000;
inline constexpr int kMaxStreamRate = 384000;
// FFmpeg gives a chunk's sound within this long, or the stream has failed.
inline constexpr auto kChunkDeadline = std::chrono::seconds(30);

// What tells one version of a file from another: its size, modification
// time, device and inode, as text ("size-mtime_ns-dev-ino"). A file
// written again or put in its place has another; a read does not change it.
std::string file_identity(const struct stat& st);

// A stem's length in frames at its own rate, and its identity.
struct StemInfo {
  std::int64_t frames = 0;
  int rate = 0;
  std::string identity;
};

// The length of the regular file open as `fd`: from its headers (WAV, FLAC,
// MP3: exact for the first two, an MP3's up to its encoder's padding, some
// 50 ms, longer), else as FFmpeg tells it when it opens the file (to 10 ms).
// Fails with invalid_input when neither tells one, with io and the errno
// when the file's drive failed a read (or ETIMEDOUT: no answer in time).
util::Result<StemInfo> stem_info(int fd, const std::optional<std::filesystem::path>& ffmpeg);

struct PcmChunk {
  std::string bytes;  // whole frames, 8 bytes each
  bool end = false;   // the file's sound ends with these
};

class PcmStreams {
 public:
  // Where FFmpeg is, asked at each open: as the application finds it.
  using FfmpegLocator = std::function<std::optional<std::filesystem::path>()>;
  explicit PcmStreams(FfmpegLocator ffmpeg);
  // Ends every decode.
  ~PcmStreams();
  PcmStreams(const PcmStreams&) = delete;
  PcmStreams& operator=(const PcmStreams&) = delete;

  // Starts decoding the regular file open as `file` (`canonical` names it)
  // from `from` seconds at `rate` Hz; the stream's id (32 hex digits).
  // Fails with unavailable when no FFmpeg is found or kMaxStreams decode
  // already, process when FFmpeg cannot start.
  util::Result<std::string> open(util::UniqueFd file, const std::filesystem::path& canonical, double from, int rate);

  // The next at most `frames` frames of the stream `id` of `canonical`.
  // `peer` is the asking connection's socket: when it hangs up meanwhile the
  // stream ends. Fails with not_found for no such stream (never one, ended,
  // or another file's), invalid_input while another read of it is under
  // way, network when the peer left, and io: with the errno when the file
  // could not be read now (its drive failed a read, which FFmpeg ends like
  // the file's end and tells only in its error output; ETIMEDOUT when it
  // gave nothing by kChunkDeadline), without one when FFmpeg refused what
  // the file holds (not sound it decodes). The stream ends with a failure.
  util::Result<PcmChunk> read(const std::string& id, const std::filesystem::path& canonical, std::int64_t frames,
                              int peer);

  // Ends the stream (a read under way ends with what it has); nothing for an
  // unknown one.
  void close(const std::string& id, const std::filesystem::path& canonical);

  // Streams decoding now.
  std::size_t count() const;

  struct Stream;

 private:
  void reap_loop();
  // Removes the stream from the table; its FFmpeg is killed and reaped once
  // the last holder lets go. Called with the mutex held.
  void forget(const std::string& id);

  FfmpegLocator ffmpeg_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  std::size_t opening_ = 0;  // streams being started, counted against kMaxStreams
  bool stopping_ = false;
  std::thread reaper_;
};

}  // namespace lib
