// SPDX-License-Identifier: MIT
// The decodes behind the waveform requests. A decode belongs to a file as
// it is now (its path, size, times and inode, through one FFmpeg), not to a
// request: requests for the same file share one decode, and a request that
// ends early, replaced by a newer one of its slot, only leaves it.
//
// Up to `capacity` decodes run at once, and the newest request comes first:
// a decode ranks by the newest request waiting for it. When more decodes
// want to run than may, the lowest-ranked running one is paused (its FFmpeg
// stopped with SIGSTOP, what it has read kept) and goes on once it has a
// turn again. A decode nobody waits for any more (its requests replaced, or
// released by the page) gives way to every decode a request waits for, so
// the job opened last gets its lanes first; what an earlier job started is
// neither in the way nor lost:
//   - a decode nobody waits for that has not started is dropped;
//   - one that has started goes on once no request waits, and its peaks are
//     kept for the next open; unless nothing can keep them (no cache, or a
//     file without a stamp), or more than `left_over` such decodes are
//     pending, and then it is stopped, those that read least first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "waveform/cache.h"
#include "waveform/peaks.h"

namespace waveform {

// What one decode reads, and where its peaks are kept.
struct DecodeTask {
  std::filesystem::path ffmpeg;
  std::filesystem::path file;  // absolute
  // Where the peaks are kept once decoded: the cache, the file's canonical
  // path and its stamp when the decode began; without all three nothing is
  // kept.
  std::optional<PeakCache> cache;
  std::optional<std::filesystem::path> canonical;
  std::optional<FileStamp> stamp;

  bool keepable() const { return cache && canonical && stamp; }
};

class DecodeScheduler {
  struct Decode;

 public:
  // `capacity`: decodes that may run at once (at least one); `left_over`:
  // decodes nobody waits for that may wait for a turn (at least `capacity`).
  DecodeScheduler(std::size_t capacity, std::size_t left_over);
  // Stops every decode, its FFmpeg killed and reaped.
  ~DecodeScheduler();
  DecodeScheduler(const DecodeScheduler&) = delete;
  DecodeScheduler& operator=(const DecodeScheduler&) = delete;

  std::size_t capacity() const { return capacity_; }

  // A request's place at a decode; leaving it, or destroying it, tells the
  // scheduler that the request no longer waits.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { leave(); }
    void leave();

   private:
    friend class DecodeScheduler;
    Ticket(DecodeScheduler* owner, std::shared_ptr<Decode> decode, std::uint64_t id)
        : owner_(owner), decode_(std::move(decode)), id_(id) {}
    DecodeScheduler* owner_;
    std::shared_ptr<Decode> decode_;
    std::uint64_t id_;
  };

  // Waits for the decode of `task`'s file, joining the one under way or
  // queueing a new one. `rank` orders the requests: the higher (the newer),
  // the sooner its decode runs.
  Ticket join(DecodeTask task, std::uint64_t rank);

  // Waits at most `timeout` for the ticket's decode to end; its result once
  // it has (the ticket is then left).
  std::optional<util::Result<WaveformPeaks>> wait(Ticket& ticket, std::chrono::milliseconds timeout);

 private:
  void leave(Ticket& ticket);
  // Under the lock: drops and stops what nobody waits for, as above, then
  // gives the turns to the highest-ranked decodes and pauses the others.
  void rebalance();
  void stop(Decode& decode);
  void start(const std::shared_ptr<Decode>& decode);
  // The decode's thread: runs FFmpeg, keeps the peaks, hands the result.
  void run(const std::shared_ptr<Decode>& decode);
  util::Result<WaveformPeaks> decode_file(Decode& decode);
  void join_finished();

  const std::size_t capacity_;
  const std::size_t left_over_;
  std::mutex mutex_;
  std::condition_variable ended_;
  // The decodes a request may join: queued, running, paused or ending.
  // A decode that was stopped or has ended is no longer here.
  std::map<std::string, std::shared_ptr<Decode>> decodes_;
  std::uint64_t next_ticket_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  bool closing_ = false;
};

}  // namespace waveform
