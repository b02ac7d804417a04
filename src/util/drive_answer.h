// SPDX-License-Identifier: MIT
// Work on a folder whose drive may stop answering: a stick that stalls, a
// network share that hangs, a FUSE daemon that is stopped. A call into such
// a drive blocks in the kernel for as long as the drive says nothing, and
// nothing cuts it short, so the work runs on a thread of its own and its
// caller waits only while the work goes on. Silence is judged call by call,
// never by a whole work's length: a drive that answers every call slowly
// (a home folder over Wi-Fi) is waited for however long the work takes.
// The work is taken for one whose drive does not answer once one call has
// had no answer for `quiet` while its thread is blocked (not merely waiting
// for a busy machine to run it); the caller then goes on without it. The
// thread runs on and ends whenever the drive answers; what it gives then is
// dropped.
//
// What counts as an answered call: a step the work notes (Progress::step),
// or its thread waking from a wait in the kernel (its count of voluntary
// context switches moved on: every call a drive answers late ends so),
// which a caller that waits looks at a few times within `quiet`.
//
// While a work for a key (a folder) has been silent for `quiet`, no other
// is started for that key: it has no answer at once, so a drive that hangs
// for hours holds one thread, not one per look.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace util {

// What a long work bumps after each step that reached the drive (a folder
// read, a file looked at), so that a drive that answers slowly is told from
// one that does not answer at all.
class Progress {
 public:
  Progress() { step(); }
  void step() { last_ns_.store(now_ns(), std::memory_order_relaxed); }
  // Waiting for more work from its caller, not for its drive: no silence
  // counts meanwhile. A step ends it.
  void rest() { resting_.store(true, std::memory_order_relaxed); }
  void resume() {
    step();
    resting_.store(false, std::memory_order_relaxed);
  }
  // How long since the last step (or the start); none while resting.
  std::chrono::nanoseconds silent_for() const {
    if (resting_.load(std::memory_order_relaxed)) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(now_ns() - last_ns_.load(std::memory_order_relaxed));
  }

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<std::int64_t> last_ns_{0};
  std::atomic<bool> resting_{false};
};

namespace detail {

// The thread a drive's work runs on, as its callers judge it.
struct Watch {
  Progress progress;
  std::atomic<int> tid{0};  // once it runs
  // Its voluntary context switches when last looked at; -1 before.
  std::atomic<long long> switches{-1};
};

// How long a work silent for `quiet` is still waited for while its thread
// is runnable: not blocked on its drive but not yet run by a busy machine
// (or not yet started).
inline constexpr std::chrono::seconds kRunnableWait{10};
// How often a caller that waits looks at the work's thread.
inline constexpr int kLooksPerQuiet = 10;

// Looks at the work's thread: a call it made since the last look has been
// answered (it woke from a wait) renews its progress.
void look_at_thread(Watch& watch);
// Whether the work has been silent for `quiet` while blocked in one call
// (or for kRunnableWait in any case): its drive does not answer.
bool stalled(Watch& watch, std::chrono::nanoseconds quiet);

// Notes a new work for `key`: false, and nothing noted, while another for
// it has been silent for `quiet`.
bool claim_drive_key(const std::string& key, const std::shared_ptr<Watch>& watch, std::chrono::nanoseconds quiet);
void release_drive_key(const std::string& key, const std::shared_ptr<Watch>& watch);
// Runs `fn` on a thread nobody joins, named `name`; false (and `fn`
// dropped) when no thread can be started.
bool start_drive_thread(const char* name, std::function<void()> fn);

template <class T>
struct Outcome {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<T> value;
  void give(std::optional<T> v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    done = true;
    done_cv.notify_all();
  }
};

}  // namespace detail

// A work started by ask() or DriveReader::post(); wait() takes its answer.
template <class T>
class Asked {
 public:
  // The work's result, or none once its thread has had no answer from its
  // drive for `quiet` (counted from its start or its last answered call, so
  // that several works waited for one after another give up at about the
  // same time), or when it was never started or was dropped.
  std::optional<T> wait(std::chrono::milliseconds quiet) {
    if (!outcome_) return std::nullopt;
    const auto look_every = std::max<std::chrono::nanoseconds>(quiet / detail::kLooksPerQuiet,
                                                               std::chrono::milliseconds(10));
    std::unique_lock lock(outcome_->mutex);
    for (;;) {
      if (outcome_->done) return std::move(outcome_->value);
      const auto silent = watch_->progress.silent_for();
      if (silent < quiet) {
        outcome_->done_cv.wait_for(lock, std::min<std::chrono::nanoseconds>(quiet - silent, look_every));
        if (!outcome_->done) detail::look_at_thread(*watch_);
        continue;
      }
      if (detail::stalled(*watch_, quiet)) return std::nullopt;
      outcome_->done_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  // Whether the work was started.
  bool started() const { return static_cast<bool>(outcome_); }

 private:
  template <class U, class F>
  friend Asked<U> ask(const std::string& key, std::chrono::milliseconds quiet, F work);
  friend class DriveReader;
  std::shared_ptr<detail::Watch> watch_;
  std::shared_ptr<detail::Outcome<T>> outcome_;
};

// Starts `work` (called with a Progress&, returning T) for the folder `key`
// on a thread of its own, unless a work for that key has been silent for
// `quiet`. Where no thread can be started it runs here, as it would without
// this.
template <class T, class F>
Asked<T> ask(const std::string& key, std::chrono::milliseconds quiet, F work) {
  Asked<T> asked;
  auto watch = std::make_shared<detail::Watch>();
  if (!detail::claim_drive_key(key, watch, quiet)) return asked;
  auto outcome = std::make_shared<detail::Outcome<T>>();
  auto run = [watch, outcome, key, work = std::move(work)]() mutable {
    watch->tid.store(static_cast<int>(::gettid()), std::memory_order_relaxed);
    std::optional<T> value;
    try {
      value = work(watch->progress);
    } catch (...) {
    }
    detail::release_drive_key(key, watch);
    outcome->give(std::move(value));
  };
  if (!detail::start_drive_thread("drive-look", run)) run();
  asked.watch_ = std::move(watch);
  asked.outcome_ = std::move(outcome);
  return asked;
}

// ask() and wait() in one.
template <class T, class F>
std::optional<T> answer_within(const std::string& key, std::chrono::milliseconds quiet, F work) {
  return ask<T>(key, quiet, std::move(work)).wait(quiet);
}

// One watched reader for a folder: a thread of its own that runs the works
// posted to it in order, each answered call of each renewing its progress,
// so that a folder of a thousand entries is read on one thread, judged call
// by call, and a caller can take each answer as it comes.
class DriveReader {
 public:
  // A reader for `key`; none while a work for that key has been silent for
  // `quiet` (its drive does not answer: nothing is started), or when no
  // thread can be started.
  static std::shared_ptr<DriveReader> open(const std::string& key, std::chrono::milliseconds quiet);
  // Closes it (see close()).
  ~DriveReader();
  DriveReader(const DriveReader&) = delete;
  DriveReader& operator=(const DriveReader&) = delete;

  // Queues `work` (called with a Progress&, returning T) after those posted
  // before. A work posted after close() is never started.
  template <class T, class F>
  Asked<T> post(F work) {
    Asked<T> asked;
    auto outcome = std::make_shared<detail::Outcome<T>>();
    const bool queued = enqueue([outcome, work = std::move(work)](Progress* progress) mutable {
      std::optional<T> value;
      if (progress) {
        try {
          value = work(*progress);
        } catch (...) {
        }
      }
      outcome->give(std::move(value));
    });
    if (!queued) return asked;
    asked.watch_ = shared_->watch;
    asked.outcome_ = std::move(outcome);
    return asked;
  }

  // No more works: those not yet begun are dropped (their wait gives none)
  // and the thread ends after the one under way, whenever its drive
  // answers.
  void close();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    // Called with the reader's progress to run, or with none to drop.
    std::deque<std::function<void(Progress*)>> works;
    bool closed = false;
    std::shared_ptr<detail::Watch> watch = std::make_shared<detail::Watch>();
  };
  DriveReader() = default;
  bool enqueue(std::function<void(Progress*)> work);
  static void run(const std::shared_ptr<Shared>& shared, const std::string& key);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace util
