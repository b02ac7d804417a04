// SPDX-License-Identifier: MIT
#include "util/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "util/log.h"

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(TaskRunner, SpawnReturnsAtOnceAndWaitIdleSeesTheEnd) {
  TaskRunner tasks;
  std::promise<void> gate;
  // A shared future lets the task block until the test opens the gate.
  auto opened = gate.get_future().share();
  std::atomic<bool> done{false};
  // spawn returns true without waiting for the blocked task.
  EXPECT_TRUE(tasks.spawn("slow", [opened, &done] {
    opened.wait();
    done = true;
  }));
  EXPECT_EQ(tasks.in_flight(), 1u);
  // wait_idle returns false when the time runs out while a task is still running.
  EXPECT_FALSE(tasks.wait_idle(50ms)) << "the task is still blocked";
  gate.set_value();
  EXPECT_TRUE(tasks.wait_idle(5s));
  EXPECT_TRUE(done);
  EXPECT_EQ(tasks.in_flight(), 0u);
}

TEST(TaskRunner, ExceptionIsLoggedAndTheProcessGoesOn) {
  std::vector<std::string> lines;
  std::mutex m;
  // The task logs from its own thread, so the captured lines are guarded by a mutex. The previous
  // sink is kept so it can be restored.
  auto previous = set_line_sink([&](std::string_view l) {
    std::lock_guard lock(m);
    lines.emplace_back(l);
  });
  {
    // The runner is destroyed inside this scope, before the sink is restored.
    TaskRunner tasks;
    tasks.spawn("telemetry", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(tasks.wait_idle(5s));
  }
  set_line_sink(previous);
  // Exactly one line is logged, in the form "task: <name> failed: <what()>".
  EXPECT_EQ(lines, std::vector<std::string>{"task: telemetry failed: boom"});
}

TEST(TaskRunner, DestructorWaitsForTasksInFlight) {
  std::atomic<int> finished{0};
  {
    TaskRunner tasks;
    for (int i = 0; i < 4; ++i)
      tasks.spawn("t", [&] {
        std::this_thread::sleep_for(20ms);
        ++finished;
      });
  }
  // The destructor has waited, so all four increments have happened.
  EXPECT_EQ(finished.load(), 4);
}

}  // namespace
}  // namespace util
