// SPDX-License-Identifier: MIT
#include "waveform/decoder.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/pipe_drain.h"
#include "util/atomic_file.h"
#include "util/child_process.h"
#include "util/fs.h"
#include "util/text.h"
#include "waveform/cache.h"

namespace waveform {
namespace fs = std::filesystem;
namespace {

util::Error fail(std::string text) { return util::Error{util::ErrorCode::io, std::move(text)}; }
util::Error fail(std::string_view prefix, std::string_view detail) {
  return fail(std::string(prefix) + std::string(detail));
}
util::Error superseded() { return fail(std::string(kSuperseded)); }

// The system's text of a wrapper error ("spawn ffmpeg: No such file or
// directory" gives "No such file or directory").
std::string system_part(const std::string& message) {
  const auto colon = message.rfind(": ");
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

std::vector<std::string> ffmpeg_argv(const fs::path& ffmpeg, const fs::path& file) {
  return {ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-nostdin",  "-threads", "1",
          "-protocol_whitelist", "file,pipe", "-i", file.string(), "-map", "0:a:0", "-vn",
          "-ac", "2", "-ar", "44100", "-f", "f32le", "pipe:1"};
}

// FFmpeg's error output, drained on a thread of its own and joined on every
// way out of the decode.
class StderrDrain {
 public:
  explicit StderrDrain(util::UniqueFd fd) {
    if (fd) thread_ = std::thread([this, f = std::move(fd)]() mutable { text_ = lib::read_fd_to_string(std::move(f)); });
  }
  ~StderrDrain() { (void)collect(); }
  StderrDrain(const StderrDrain&) = delete;
  StderrDrain& operator=(const StderrDrain&) = delete;

  // The text; empty when there was no pipe.
  std::string collect() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  std::thread thread_;
  std::string text_;
};

enum class Wait { readable, idle, failed };

Wait wait_readable(int fd, int& error) {
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(kSupersedeCheck.count()));
  if (n > 0) return Wait::readable;
  if (n == 0 || errno == EINTR) return Wait::idle;
  error = errno;
  return Wait::failed;
}

}  // namespace

bool is_current(util::Guarded<lib::WaveformSlots>& slots, const std::string& slot, std::uint64_t generation) {
  return slots.with([&](lib::WaveformSlots& s) {
    auto it = s.latest.find(slot);
    return it != s.latest.end() && it->second == generation;
  });
}

std::uint64_t begin_request(util::Guarded<lib::WaveformSlots>& slots, const std::string& slot) {
  return slots.with([&](lib::WaveformSlots& s) {
    const std::uint64_t generation = ++s.counter;
    s.latest.insert_or_assign(slot, generation);
    return generation;
  });
}

util::Result<WaveformPeaks> decode_peaks(const std::string& slot, std::uint64_t generation, const fs::path& ffmpeg,
                                         const fs::path& file, const lib::WaveformDecoder& decoder) {
  // Clones of the handles: the decode may outlive the caller's reference.
  const auto slots = decoder.slots;
  const auto gate = decoder.gate;

  // Peaks kept from an earlier decode of the same file, as it still is,
  // answer without a turn at the gate.
  std::optional<PeakCache> cache;
  if (auto dir = decoder.cache_dir->with([](const fs::path& d) { return d; }); !dir.empty()) cache.emplace(dir);
  std::optional<fs::path> canonical;
  std::optional<FileStamp> stamp;
  if (cache && file.is_absolute() && util::is_file(file)) {
    std::error_code ec;
    if (auto c = fs::canonical(file, ec); !ec) {
      canonical = std::move(c);
      stamp = stamp_of(*canonical);
    }
    if (stamp) {
      if (auto kept = cache->find(*canonical, *stamp)) {
        if (!is_current(*slots, slot, generation)) return superseded();
        return std::move(*kept);
      }
    }
  }

  // The gate, taken in short waits so that a request replaced while it
  // waits ends without ever starting FFmpeg.
  for (;;) {
    if (!is_current(*slots, slot, generation)) return superseded();
    if (gate->try_acquire_for(kSupersedeCheck)) break;
  }
  struct Turn {
    std::counting_semaphore<>& gate;
    ~Turn() { gate.release(); }
  } turn{*gate};

  if (!is_current(*slots, slot, generation)) return superseded();
  // Only an absolute path: FFmpeg would read a relative one against the
  // working folder, or take "name:..." for a protocol.
  if (!file.is_absolute() || !util::is_file(file)) return fail(std::string(kNoAudioFile));

  util::SpawnOptions options;
  options.in = util::Stdio::null;
  options.out = util::Stdio::pipe;
  options.err = util::Stdio::pipe;
  const auto argv = ffmpeg_argv(ffmpeg, file);
  auto spawned = util::Child::spawn(argv, options);
  if (!spawned) return fail(kReadFailedPrefix, system_part(spawned.error().message));
  util::Child& child = *spawned;
  // Playback comes first; a decode only fills a lane. Failing to lower it
  // changes nothing else.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(child.pid()), kDecodeNice);
  util::UniqueFd out = std::move(child.stdout_pipe());
  std::optional<StderrDrain> drain;
  try {
    drain.emplace(std::move(child.stderr_pipe()));
  } catch (const std::system_error& e) {
    return fail(kReadFailedPrefix, e.what());  // the Child kills and reaps FFmpeg
  }

  PeakAccumulator accumulator;
  // Floats, so that the whole frames at its start can be read in place;
  // 0 to 7 bytes of an unfinished frame are carried to the next read.
  std::array<float, kReadBufferBytes / sizeof(float)> buffer;
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  std::size_t held_bytes = 0;
  std::optional<util::Error> stopped;
  for (;;) {
    if (!is_current(*slots, slot, generation)) {
      stopped = superseded();
      break;
    }
    int error = 0;
    const Wait w = wait_readable(out.get(), error);
    if (w == Wait::idle) continue;
    if (w == Wait::failed) {
      stopped = fail(kReadFailedPrefix, util::system_error_text(error));
      break;
    }
    const ssize_t n = ::read(out.get(), bytes + held_bytes, kReadBufferBytes - held_bytes);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      stopped = fail(kReadFailedPrefix, util::system_error_text(errno));
      break;
    }
    if (n == 0) {
      if (held_bytes > 0) stopped = fail(std::string(kIncompleteAudio));
      break;
    }
    held_bytes += static_cast<std::size_t>(n);
    const std::size_t frames = held_bytes / kFrameBytes;
    accumulator.add_frames(buffer.data(), frames);
    const std::size_t used = frames * kFrameBytes;
    held_bytes -= used;
    if (held_bytes > 0) std::memmove(bytes, bytes + used, held_bytes);
  }

  if (stopped) {
    (void)child.send_signal(SIGKILL);
    out.reset();
    (void)child.wait();
    (void)drain->collect();
    return *stopped;
  }

  out.reset();
  auto status = child.wait();
  const std::string errors = drain->collect();
  if (!status) return fail(system_part(status.error().message));
  if (!status->success()) return fail(kFfmpegFailedPrefix, util::trim_unicode_space(errors));
  if (!is_current(*slots, slot, generation)) return superseded();
  auto peaks = finish_peaks(std::move(accumulator));
  // Kept only when the file did not change while it was read, so that the
  // entry's stamp is the one of the audio it holds.
  if (peaks && cache && stamp && stamp_of(*canonical) == stamp) cache->keep(*canonical, *stamp, *peaks);
  return peaks;
}

util::Result<WaveformPeaks> load_waveform(const lib::EngineManager& engine, const lib::WaveformDecoder& decoder,
                                          const std::string& path, const std::string& slot) {
  const auto ffmpeg = engine.ffmpeg_path();
  if (!ffmpeg) return fail(std::string(kNoFfmpeg));
  const std::uint64_t generation = begin_request(*decoder.slots, slot);
  return decode_peaks(slot, generation, *ffmpeg, fs::path(path), decoder);
}

}  // namespace waveform
