// SPDX-License-Identifier: MIT
#include "util/tasks.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "util/detached_thread.h"
#include "util/log.h"

namespace util {
namespace {

constexpr Logger kLog{"task"};

}  // namespace

// Held by the runner and by every running task, so that a task finishing
// after its runner is gone still has somewhere to report to.
struct TaskRunner::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::size_t running = 0;
};

TaskRunner::TaskRunner() : shared_(std::make_shared<Shared>()) {}

TaskRunner::~TaskRunner() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->running == 0; });
}

bool TaskRunner::spawn(std::string name, std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->running;
  }
  auto finish = [](const std::shared_ptr<Shared>& shared) {
    std::lock_guard lock(shared->mutex);
    --shared->running;
    shared->idle.notify_all();
  };
  try {
    // Named for its task before it runs: it would carry its creator's name
    // otherwise (a bridge thread's, say), and so would every thread it
    // starts; a crash report names the thread.
    const std::string thread_name = name.substr(0, 15);
    start_detached(thread_name, [shared = shared_, name, task = std::move(task), finish]() mutable noexcept {
      try {
        task();
      } catch (const std::exception& e) {
        kLog("{} failed: {}", name, e.what());
      } catch (...) {
        kLog("{} failed", name);
      }
      // What the task holds is released before anyone waiting hears of the end.
      task = nullptr;
      finish(shared);
    });
    return true;
  } catch (const std::system_error& e) {
    kLog("cannot start {}: {}", name, e.what());
    finish(shared_);
    return false;
  }
}

bool TaskRunner::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(lock, timeout, [&] { return shared_->running == 0; });
}

std::size_t TaskRunner::in_flight() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

TaskRunner& TaskRunner::process() {
  // Never destroyed: detached tasks may still run while statics are torn down.
  static TaskRunner* runner = new TaskRunner();
  return *runner;
}

}  // namespace util
