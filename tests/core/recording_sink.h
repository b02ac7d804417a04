// SPDX-License-Identifier: MIT
// An event sink that records what the core sends out, for tests to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/shell_hooks.h"

namespace testutil {

struct SentEvent {
  std::string name;
  util::Json payload;
};

class RecordingSink : public lib::EventSink {
 public:
  void emit(std::string_view event, const util::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
  }
  void refresh_activity() override {
    std::lock_guard lock(mutex_);
    ++refreshes_;
  }

  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }
  // The `stage` of every event, in the order sent.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.payload.at("stage").get<std::string>());
    return out;
  }
  // True once an event that `matches` was sent; false after `timeout`.
  template <class Pred>
  bool wait_for_event(Pred matches, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (matches(e)) return true;
      return false;
    });
  }
  // True once an event with this stage was sent; false after `timeout`.
  bool wait_for_stage(std::string_view stage, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (e.payload.at("stage") == stage) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentEvent> events_;
  int refreshes_ = 0;
};

}  // namespace testutil
