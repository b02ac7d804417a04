// SPDX-License-Identifier: MIT
#include "lib/pcm_streams.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "mix/audio_layout.h"
#include "util/child_process.h"
#include "util/disk_error.h"
#include "util/log.h"
#include "util/random.h"

namespace lib {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"pcm streams"};
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
// How long FFmpeg has to tell a file's length.
constexpr auto kProbeDeadline = std::chrono::seconds(15);
// Sound decoded before the position asked for and dropped: a decoder
// started in the middle of a file needs a few frames to settle (an MP3's
// first 15 ms come out wrong), and so does the resampler (its first dozen
// samples). From this far before, the samples from the position on are
// those of a decode of the whole file.
constexpr double kSeekLead = 0.2;
// The file handed to FFmpeg: the one judged and measured, opened again
// through the descriptor it inherits as 3 (its own read position).
constexpr std::string_view kInheritedFile = "/dev/fd/3";
// What is kept of FFmpeg's error output.
constexpr std::size_t kErrorTail = 4096;

util::Error error(util::ErrorCode code, std::string text) { return util::Error{code, std::move(text)}; }

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The length FFmpeg tells when it opens a file: "Duration: 00:01:02.50"
// and its first audio stream's "44100 Hz".
std::optional<StemInfo> probed_length(std::string_view text) {
  static const std::regex duration(R"(Duration: (\d+):(\d\d):(\d\d(?:\.\d+)?))");
  static const std::regex rate(R"(Stream #\d+:\d+[^\n]*: Audio: [^\n]*?, (\d+) Hz)");
  const std::string s(text);
  std::smatch d, r;
  if (!std::regex_search(s, d, duration) || !std::regex_search(s, r, rate)) return std::nullopt;
  // Not std::stod: the window's locale may write a decimal comma.
  const auto number = [](const std::string& t) {
    double v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  };
  const double seconds = number(d[1]) * 3600 + number(d[2]) * 60 + number(d[3]);
  const int hz = static_cast<int>(number(r[1]));
  if (hz <= 0 || !std::isfinite(seconds)) return std::nullopt;
  return StemInfo{static_cast<std::int64_t>(std::llround(seconds * hz)), hz, {}};
}

}  // namespace

std::string file_identity(const struct stat& st) {
  return fmt::format("{}-{}-{}-{}", static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                     static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

util::Result<StemInfo> stem_info(int fd, const std::optional<fs::path>& ffmpeg) {
  if (const auto layout = mix::read_audio_layout(fd); layout && layout->sample_rate > 0) {
    // The most it decodes to where the headers tell (an MP3's encoder delay
    // and padding are in its frames): a song ends no earlier than its sound.
    const std::int64_t frames = layout->frames_at_most.value_or(layout->frames_at_least);
    if (frames > 0) return StemInfo{frames, layout->sample_rate, {}};
  }
  if (!ffmpeg) return error(util::ErrorCode::unavailable, "no FFmpeg to measure the file with");
  util::SpawnOptions options;
  options.in = util::Stdio::null;
  options.pass_fds = {fd};
  const std::vector<std::string> argv{ffmpeg->string(), "-hide_banner", "-nostdin", "-protocol_whitelist", "file,pipe",
                                      "-i", std::string(kInheritedFile)};
  // FFmpeg opens the file, says what it holds and stops: no output was named.
  auto run = util::run_captured(argv, options, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeDeadline),
                                64 * 1024);
  if (!run) return run.error();
  if (auto length = probed_length(run->err); length && length->frames > 0) return *length;
  if (const auto failed = util::drive_failure_in_output(run->err))
    return util::Error{util::ErrorCode::io, "the drive failed a read of the file", *failed, run->err};
  if (run->timed_out) return util::Error{util::ErrorCode::io, "FFmpeg told no length in time", ETIMEDOUT};
  return error(util::ErrorCode::invalid_input, "no length of its sound");
}

struct PcmStreams::Stream {
  Stream(fs::path f, util::Child c)
      : file(std::move(f)), child(std::move(c)), out(std::move(child.stdout_pipe())), err(std::move(child.stderr_pipe())) {}

  fs::path file;
  // The child's signals and waits.
  std::mutex child_mutex;
  util::Child child;  // killed and reaped with the stream
  util::UniqueFd out;
  // FFmpeg's error output, read as it comes (by the stream's one reader):
  // its last kErrorTail bytes tell a read of the file that failed from the
  // end of its sound, which FFmpeg ends the same way (status 0).
  util::UniqueFd err;
  std::string errors;
  // Under PcmStreams::mutex_:
  Clock::time_point last = Clock::now();
  bool busy = false;
};

PcmStreams::PcmStreams(FfmpegLocator ffmpeg) : ffmpeg_(std::move(ffmpeg)) {
  reaper_ = std::thread([this]() { reap_loop(); });
}

PcmStreams::~PcmStreams() {
  std::map<std::string, std::shared_ptr<Stream>> gone;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    gone.swap(streams_);
  }
  wake_.notify_all();
  reaper_.join();
}

void PcmStreams::forget(const std::string& id) { streams_.erase(id); }

namespace {

// Takes what FFmpeg's error output holds now, without waiting; false once
// it holds nothing (or has ended).
bool take_errors(PcmStreams::Stream& s) {
  if (!s.err) return false;
  pollfd ready{s.err.get(), POLLIN, 0};
  if (::poll(&ready, 1, 0) <= 0) return false;
  char buf[1024];
  const ssize_t n = ::read(s.err.get(), buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    s.err.reset();
    return false;
  }
  s.errors.append(buf, static_cast<std::size_t>(n));
  if (s.errors.size() > kErrorTail) s.errors.erase(0, s.errors.size() - kErrorTail);
  return true;
}

}  // namespace

void PcmStreams::reap_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(1));
    std::vector<std::shared_ptr<Stream>> idle;
    const auto now = Clock::now();
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (!it->second->busy && now - it->second->last >= kStreamIdle) {
        idle.push_back(std::move(it->second));
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    if (idle.empty()) continue;
    lock.unlock();
    idle.clear();
    lock.lock();
  }
}

util::Result<std::string> PcmStreams::open(util::UniqueFd file, const fs::path& canonical, double from, int rate) {
  const auto ffmpeg = ffmpeg_ ? ffmpeg_() : std::nullopt;
  if (!ffmpeg) return error(util::ErrorCode::unavailable, "no FFmpeg");
  auto id = util::random_hex(16);
  if (!id) return id.error();
  {
    std::lock_guard lock(mutex_);
    if (streams_.size() + opening_ >= kMaxStreams) return error(util::ErrorCode::unavailable, "too many streams");
    ++opening_;
  }
  struct Opening {
    PcmStreams& self;
    ~Opening() {
      std::lock_guard lock(self.mutex_);
      --self.opening_;
    }
  } opening{*this};
  util::SpawnOptions options;
  options.in = util::Stdio::null;
  options.out = util::Stdio::pipe;
  options.err = util::Stdio::pipe;
  options.pass_fds = {file.get()};
  options.parent_death_signal = SIGKILL;
  // Read from the lead on (the input's times then start at 0 there), the
  // lead dropped from the output to the sample.
  const double lead_from = std::max(0.0, from - kSeekLead);
  const std::vector<std::string> argv{ffmpeg->string(), "-hide_banner", "-nostdin", "-loglevel", "error",
                                      "-protocol_whitelist", "file,pipe", "-ss", fmt::format("{:.6f}", lead_from),
                                      "-i", std::string(kInheritedFile), "-ss", fmt::format("{:.6f}", from - lead_from),
                                      "-map", "0:a:0", "-vn", "-ac", "2", "-ar", std::to_string(rate),
                                      "-f", "f32le", "pipe:1"};
  auto child = util::Child::spawn(argv, options);
  if (!child) return error(util::ErrorCode::process, child.error().message);
  file.reset();
  auto stream = std::make_shared<Stream>(canonical, std::move(*child));
  std::lock_guard lock(mutex_);
  if (stopping_) return error(util::ErrorCode::unavailable, "stopping");
  streams_.emplace(*id, std::move(stream));
  return *id;
}

util::Result<PcmChunk> PcmStreams::read(const std::string& id, const fs::path& canonical, std::int64_t frames,
                                        int peer) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mutex_);
    const auto it = streams_.find(id);
    if (it == streams_.end() || it->second->file != canonical) return error(util::ErrorCode::not_found, "no such stream");
    if (it->second->busy) return error(util::ErrorCode::invalid_input, "a read of the stream is under way");
    s = it->second;
    s->busy = true;
  }
  PcmChunk chunk;
  chunk.bytes.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(frames, 1, kMaxChunkFrames)) * kFrameBytes);
  std::size_t got = 0;
  std::optional<util::Error> failure;
  bool ended = false;
  const auto deadline = Clock::now() + kChunkDeadline;
  while (got < chunk.bytes.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      failure = util::Error{util::ErrorCode::io, "FFmpeg gave no sound in time", ETIMEDOUT};
      break;
    }
    // A negative descriptor (the error output ended) is left out of the poll.
    pollfd fds[3] = {{s->out.get(), POLLIN, 0}, {peer, POLLRDHUP, 0}, {s->err.get(), POLLIN, 0}};
    const int n = ::poll(fds, 3, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = util::Error{util::ErrorCode::io, "poll: " + std::string(std::strerror(errno)), errno};
      break;
    }
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      failure = error(util::ErrorCode::network, "the page left");
      break;
    }
    if (fds[2].revents != 0) take_errors(*s);
    if (fds[0].revents == 0) continue;
    const ssize_t r = ::read(s->out.get(), chunk.bytes.data() + got, chunk.bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failure = util::Error{util::ErrorCode::io, "read: " + std::string(std::strerror(errno)), errno};
      break;
    }
    if (r == 0) {
      ended = true;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (ended) {
    std::lock_guard lock(s->child_mutex);
    auto status = s->child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kChunkDeadline));
    const bool exited = status && *status;
    // Ended: nothing more comes of its error output than what it holds now.
    while (exited && take_errors(*s)) {
    }
    if (const auto drive = util::drive_failure_in_output(s->errors)) {
      // The drive failed a read: FFmpeg took it for the end of the file.
      failure = util::Error{util::ErrorCode::io, "the drive failed a read of the file", *drive, s->errors};
      kLog("decode of {} ended by a failed read", canonical.string());
    } else if (!exited) {
      failure = util::Error{util::ErrorCode::io, "FFmpeg did not end", ETIMEDOUT};
    } else if (!(*status)->success()) {
      // Its own exit status: FFmpeg refused what the file holds. Killed (the
      // page closed the stream meanwhile), it tells nothing of the file.
      const bool refused = (*status)->signal == 0;
      failure = util::Error{util::ErrorCode::io, "FFmpeg failed: " + util::describe_exit(**status),
                            refused ? 0 : EINTR, s->errors};
      kLog("decode of {} failed: {}", canonical.string(), util::describe_exit(**status));
    }
  }
  chunk.bytes.resize(got - got % kFrameBytes);
  chunk.end = ended;
  std::lock_guard lock(mutex_);
  s->busy = false;
  s->last = Clock::now();
  if (failure || ended) forget(id);
  if (failure) return *failure;
  return chunk;
}

void PcmStreams::close(const std::string& id, const fs::path& canonical) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mutex_);
    const auto it = streams_.find(id);
    if (it == streams_.end() || it->second->file != canonical) return;
    s = std::move(it->second);
    streams_.erase(it);
  }
  // A read under way ends at once with what it has; else the stream ends
  // here, with its last holder.
  std::lock_guard lock(s->child_mutex);
  (void)s->child.send_signal(SIGKILL);
}

std::size_t PcmStreams::count() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

}  // namespace lib
