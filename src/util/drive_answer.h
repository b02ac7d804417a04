// SPDX-License-Identifier: MIT
// Work on a folder whose drive may stop answering: a stick that stalls, a
// network share that hangs, a FUSE daemon that is stopped. A call into such
// a drive blocks in the kernel for as long as the drive says nothing, and
// nothing cuts it short, so the work runs on a thread of its own and its
// caller waits only while the work goes on: once it has made no progress
// for `quiet` and its thread is blocked (not merely waiting for a busy
// machine to run it), the drive is taken for one that does not answer and
// the caller goes on without it. The thread runs on and ends whenever the
// drive answers; what it gives then is dropped.
//
// While a work for a key (a folder) has been silent for `quiet`, no other
// is started for that key: it has no answer at once, so a drive that hangs
// for hours holds one thread, not one per look.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // How long since the last step (or the start).
  std::chrono::nanoseconds silent_for() const {
    return std::chrono::nanoseconds(now_ns() - last_ns_.load(std::memory_order_relaxed));
  }

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<std::int64_t> last_ns_{0};
};

namespace detail {

struct AskState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Progress progress;
  std::atomic<int> tid{0};  // the work's thread, once it runs
};

// How long a work silent for `quiet` is still waited for while its thread
// is runnable: not blocked on its drive but not yet run by a busy machine
// (or not yet started).
inline constexpr std::chrono::seconds kRunnableWait{10};

// Whether the work has been silent for `quiet` while blocked (or for
// kRunnableWait in any case): its drive does not answer.
bool stalled(const AskState& state, std::chrono::nanoseconds quiet);

// Notes a new work for `key`: false, and nothing noted, while another for
// it has been silent for `quiet`.
bool claim_drive_key(const std::string& key, const std::shared_ptr<AskState>& state, std::chrono::nanoseconds quiet);
void release_drive_key(const std::string& key, const std::shared_ptr<AskState>& state);
// Runs `fn` on a thread nobody joins; false (and `fn` dropped) when no
// thread can be started.
bool start_drive_thread(std::function<void()> fn);

}  // namespace detail

// A work started by ask(); wait() takes its answer.
template <class T>
class Asked {
 public:
  // The work's result, or none once it has made no progress for `quiet`
  // (counted from its start or its last step, so that several works waited
  // for one after another give up at about the same time), or when it was
  // never started.
  std::optional<T> wait(std::chrono::milliseconds quiet) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (state_->done) return std::move(state_->value);
      const auto silent = state_->progress.silent_for();
      if (silent < quiet) {
        state_->done_cv.wait_for(lock, quiet - silent);
        continue;
      }
      if (detail::stalled(*state_, quiet)) return std::nullopt;
      state_->done_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  // Whether the work was started.
  bool started() const { return static_cast<bool>(state_); }

 private:
  template <class U, class F>
  friend Asked<U> ask(const std::string& key, std::chrono::milliseconds quiet, F work);
  struct State : detail::AskState {
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

// Starts `work` (called with a Progress&, returning T) for the folder `key`
// on a thread of its own, unless a work for that key has been silent for
// `quiet`. Where no thread can be started it runs here, as it would without
// this.
template <class T, class F>
Asked<T> ask(const std::string& key, std::chrono::milliseconds quiet, F work) {
  Asked<T> asked;
  auto state = std::make_shared<typename Asked<T>::State>();
  if (!detail::claim_drive_key(key, state, quiet)) return asked;
  auto run = [state, key, work = std::move(work)]() mutable {
    state->tid.store(static_cast<int>(::gettid()), std::memory_order_relaxed);
    std::optional<T> value;
    try {
      value = work(state->progress);
    } catch (...) {
    }
    detail::release_drive_key(key, state);
    std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    state->done = true;
    state->done_cv.notify_all();
  };
  if (!detail::start_drive_thread(run)) run();
  asked.state_ = std::move(state);
  return asked;
}

// ask() and wait() in one.
template <class T, class F>
std::optional<T> answer_within(const std::string& key, std::chrono::milliseconds quiet, F work) {
  return ask<T>(key, quiet, std::move(work)).wait(quiet);
}

}  // namespace util
