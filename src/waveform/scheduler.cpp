// SPDX-License-Identifier: MIT
#include "waveform/scheduler.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "lib/pipe_drain.h"
#include "util/atomic_file.h"
#include "util/child_process.h"
#include "util/disk_error.h"
#include "util/fs.h"
#include "util/text.h"
#include "waveform/decoder.h"

namespace waveform {
namespace fs = std::filesystem;
namespace {

util::Error fail(std::string text) { return util::Error{util::ErrorCode::io, std::move(text)}; }
util::Error fail(std::string_view prefix, std::string_view detail) {
  return fail(std::string(prefix) + std::string(detail));
}
util::Error stopped() { return fail(std::string(kSuperseded)); }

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

// Requests share a decode only for the same file as it is now, read by the
// same FFmpeg.
std::string key_of(const DecodeTask& task) {
  std::string key = task.ffmpeg.string();
  key += '\0';
  key += (task.canonical ? *task.canonical : task.file).string();
  if (task.stamp) {
    key += '\0';
    key += fmt::format("{}:{}:{}:{}", task.stamp->size, task.stamp->mtime_ns, task.stamp->inode, task.stamp->ctime_ns);
  }
  return key;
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

struct DecodeScheduler::Decode {
  // queued: waits for its first turn, no thread yet; running: has a turn;
  // paused: its FFmpeg stopped until it gets a turn again; ending: FFmpeg
  // has written everything; done: the result is set.
  enum class State { queued, running, paused, ending, done };

  std::string key;
  DecodeTask task;
  std::map<std::uint64_t, std::uint64_t> waiters;  // ticket → its rank
  State state = State::queued;
  // Set while the scheduler may signal FFmpeg to pause or go on; cleared,
  // under the lock, before FFmpeg is killed or reaped.
  util::Child* child = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> frames{0};
  std::optional<util::Result<WaveformPeaks>> result;

  std::uint64_t rank() const {
    std::uint64_t r = 0;
    for (const auto& [ticket, rank] : waiters) r = std::max(r, rank);
    return r;
  }
  bool started() const { return state == State::running || state == State::paused; }
  void signal(int sig) const {
    if (child) (void)child->send_signal(sig);
  }
};

DecodeScheduler::Ticket::Ticket(Ticket&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), decode_(std::move(o.decode_)), id_(o.id_) {}

void DecodeScheduler::Ticket::leave() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->leave(*this);
  decode_.reset();
}

DecodeScheduler::DecodeScheduler(std::size_t capacity, std::size_t left_over)
    : capacity_(std::max<std::size_t>(1, capacity)), left_over_(std::max(capacity_, left_over)) {}

DecodeScheduler::~DecodeScheduler() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [key, decode] : decodes_) stop(*decode);
    decodes_.clear();
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
}

DecodeScheduler::Ticket DecodeScheduler::join(DecodeTask task, std::uint64_t rank) {
  join_finished();
  std::lock_guard lock(mutex_);
  std::string key = key_of(task);
  auto& decode = decodes_[key];
  if (!decode) {
    decode = std::make_shared<Decode>();
    decode->key = std::move(key);
    decode->task = std::move(task);
  }
  auto held = decode;  // rebalance may drop it from the map
  const std::uint64_t id = ++next_ticket_;
  held->waiters.emplace(id, rank);
  rebalance();
  return Ticket(this, std::move(held), id);
}

std::optional<util::Result<WaveformPeaks>> DecodeScheduler::wait(Ticket& ticket, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  Decode& decode = *ticket.decode_;
  if (!ended_.wait_for(lock, timeout, [&] { return decode.state == Decode::State::done; })) return std::nullopt;
  auto result = *decode.result;
  decode.waiters.erase(ticket.id_);
  ticket.owner_ = nullptr;
  lock.unlock();
  ticket.decode_.reset();
  return result;
}

void DecodeScheduler::leave(Ticket& ticket) {
  std::lock_guard lock(mutex_);
  ticket.decode_->waiters.erase(ticket.id_);
  if (ticket.decode_->state != Decode::State::done) rebalance();
}

void DecodeScheduler::stop(Decode& decode) {
  decode.stopping = true;
  if (decode.state == Decode::State::queued) {
    decode.state = Decode::State::done;
    decode.result = stopped();
  }
  // A started decode's thread notices within kSupersedeCheck, paused or not,
  // and kills its FFmpeg.
}

void DecodeScheduler::rebalance() {
  using State = Decode::State;
  if (closing_) return;

  // What nobody waits for: dropped before it starts; stopped when its peaks
  // could not be kept; else left to run on. An ending decode has read all.
  std::vector<std::pair<std::uint64_t, Decode*>> left;  // frames read, decode
  for (auto it = decodes_.begin(); it != decodes_.end();) {
    Decode& d = *it->second;
    if (d.waiters.empty() && d.state != State::ending && (d.state == State::queued || !d.task.keepable())) {
      stop(d);
      it = decodes_.erase(it);
      continue;
    }
    if (d.waiters.empty() && d.started()) left.emplace_back(d.frames.load(std::memory_order_relaxed), &d);
    ++it;
  }
  // Past the bound, the ones that read least are stopped: the least paid for.
  if (left.size() > left_over_) {
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = left_over_; i < left.size(); ++i) {
      Decode& d = *left[i].second;  // its thread holds it
      stop(d);
      decodes_.erase(std::string(d.key));
    }
  }

  // The turns: the highest rank first; at equal rank (only among those
  // nobody waits for) one under way before one not begun, and then the one
  // that has read most. Those nobody waits for get none while a request
  // waits: on a busy machine they would take the processor from it.
  struct Contender {
    std::shared_ptr<Decode> decode;
    std::uint64_t rank;
    bool started;
    std::uint64_t frames;
  };
  std::vector<Contender> contenders;
  for (auto& [key, d] : decodes_) {
    if (d->state == State::queued || d->started())
      contenders.push_back({d, d->rank(), d->started(), d->frames.load(std::memory_order_relaxed)});
  }
  std::sort(contenders.begin(), contenders.end(), [](const Contender& a, const Contender& b) {
    return std::tie(a.rank, a.started, a.frames) > std::tie(b.rank, b.started, b.frames);
  });
  const bool awaited = !contenders.empty() && contenders.front().rank > 0;
  for (std::size_t i = 0; i < contenders.size(); ++i) {
    Decode& d = *contenders[i].decode;
    if (i < capacity_ && (contenders[i].rank > 0 || !awaited)) {
      if (d.state == State::queued) {
        start(contenders[i].decode);
      } else if (d.state == State::paused) {
        d.state = State::running;
        d.signal(SIGCONT);
      }
    } else if (d.state == State::running) {
      d.state = State::paused;
      d.signal(SIGSTOP);
    }
  }
}

void DecodeScheduler::start(const std::shared_ptr<Decode>& decode) {
  decode->state = Decode::State::running;
  try {
    threads_.emplace_back([this, decode] { run(decode); });
  } catch (const std::system_error& e) {
    decode->state = Decode::State::done;
    decode->result = fail(kReadFailedPrefix, e.what());
    decodes_.erase(std::string(decode->key));
    ended_.notify_all();
  }
}

void DecodeScheduler::run(const std::shared_ptr<Decode>& decode) {
  auto result = decode_file(*decode);
  // Kept whoever still waits, so that a later open finds it; only when the
  // file did not change while it was read, so that the entry's stamp is the
  // one of the audio it holds.
  const DecodeTask& task = decode->task;
  if (result && task.keepable() && stamp_of(*task.canonical) == task.stamp)
    task.cache->keep(*task.canonical, *task.stamp, *result);

  std::lock_guard lock(mutex_);
  decode->result = std::move(result);
  decode->state = Decode::State::done;
  if (auto it = decodes_.find(decode->key); it != decodes_.end() && it->second == decode) decodes_.erase(it);
  finished_.push_back(std::this_thread::get_id());
  rebalance();
  ended_.notify_all();
}

void DecodeScheduler::join_finished() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    for (const auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      ended.push_back(std::move(*it));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : ended) t.join();  // each has handed its result and only returns
}

util::Result<WaveformPeaks> DecodeScheduler::decode_file(Decode& decode) {
  if (decode.stopping) return stopped();
  const fs::path& file = decode.task.file;
  if (!util::is_file(file)) return fail(std::string(kNoAudioFile));

  util::SpawnOptions options;
  options.in = util::Stdio::null;
  options.out = util::Stdio::pipe;
  options.err = util::Stdio::pipe;
  // A paused FFmpeg would otherwise outlive an application that was killed.
  options.parent_death_signal = SIGKILL;
  // Playback comes first; a decode only fills a lane.
  options.nice = kDecodeNice;
  const auto argv = ffmpeg_argv(decode.task.ffmpeg, file);
  auto spawned = util::Child::spawn(argv, options);
  if (!spawned) return fail(kReadFailedPrefix, system_part(spawned.error().message));
  util::Child& child = *spawned;

  // From here the scheduler may pause and resume FFmpeg; it is handed back
  // (and resumed when paused, so that it can end) before it is killed or
  // waited for.
  {
    std::lock_guard lock(mutex_);
    decode.child = &child;
    if (decode.state == Decode::State::paused) decode.signal(SIGSTOP);
  }
  struct Handback {
    DecodeScheduler& scheduler;
    Decode& decode;
    bool done = false;
    void operator()() {
      if (std::exchange(done, true)) return;
      std::lock_guard lock(scheduler.mutex_);
      if (decode.state == Decode::State::paused) decode.signal(SIGCONT);
      decode.child = nullptr;
      decode.state = Decode::State::ending;
    }
    ~Handback() { (*this)(); }
  } handback{*this, decode};

  util::UniqueFd out = std::move(child.stdout_pipe());
  std::optional<StderrDrain> drain;
  try {
    drain.emplace(std::move(child.stderr_pipe()));
  } catch (const std::system_error& e) {
    handback();
    return fail(kReadFailedPrefix, e.what());  // the Child kills and reaps FFmpeg
  }

  PeakAccumulator accumulator;
  // Floats, so that the whole frames at its start can be read in place;
  // 0 to 7 bytes of an unfinished frame are carried to the next read.
  std::array<float, kReadBufferBytes / sizeof(float)> buffer;
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  std::size_t held_bytes = 0;
  std::optional<util::Error> error;
  for (;;) {
    if (decode.stopping) {
      error = stopped();
      break;
    }
    int wait_error = 0;
    const Wait w = wait_readable(out.get(), wait_error);
    if (w == Wait::idle) continue;
    if (w == Wait::failed) {
      error = fail(kReadFailedPrefix, util::system_error_text(wait_error));
      break;
    }
    const ssize_t n = ::read(out.get(), bytes + held_bytes, kReadBufferBytes - held_bytes);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = fail(kReadFailedPrefix, util::system_error_text(errno));
      break;
    }
    if (n == 0) {
      if (held_bytes > 0) error = fail(std::string(kIncompleteAudio));
      break;
    }
    held_bytes += static_cast<std::size_t>(n);
    const std::size_t frames = held_bytes / kFrameBytes;
    accumulator.add_frames(buffer.data(), frames);
    decode.frames.fetch_add(frames, std::memory_order_relaxed);
    const std::size_t used = frames * kFrameBytes;
    held_bytes -= used;
    if (held_bytes > 0) std::memmove(bytes, bytes + used, held_bytes);
  }
  handback();

  if (error) {
    (void)child.send_signal(SIGKILL);
    out.reset();
    (void)child.wait();
    (void)drain->collect();
    return *error;
  }

  out.reset();
  auto status = child.wait();
  const std::string errors = drain->collect();
  if (!status) return fail(system_part(status.error().message));
  // A read the drive failed ends FFmpeg's decode as the file's end does,
  // told only in its error output: the peaks would be of part of the sound.
  if (const auto failed = util::drive_failure_in_output(errors))
    return util::Error{util::ErrorCode::io, std::string(kReadFailedPrefix) + util::system_error_text(*failed), *failed};
  if (!status->success()) return fail(kFfmpegFailedPrefix, util::trim_unicode_space(errors));
  return finish_peaks(std::move(accumulator));
}

}  // namespace waveform
