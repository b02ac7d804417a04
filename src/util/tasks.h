// SPDX-License-Identifier: MIT
// Background tasks that their starter never waits for (telemetry posts and
// other fire-and-forget work). Each task runs on a thread of its own; the
// runner counts the tasks in flight so that tests, and an orderly exit, can
// wait for them. An exception leaving a task is logged and swallowed: one
// failed task never ends the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace util {

class TaskRunner {
 public:
  TaskRunner();
  // Waits for the tasks still in flight.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `task` and returns at once. `name` appears in log lines about the
  // task. When no thread can be started the task is dropped (destroyed
  // before the call returns), the failure logged, and false returned.
  bool spawn(std::string name, std::function<void()> task);

  // True once no task is in flight; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  std::size_t in_flight() const;

  // The process's runner; it lives until the process ends.
  static TaskRunner& process();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace util
