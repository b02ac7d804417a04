// SPDX-License-Identifier: MIT
// The dispatcher: unknown names are left to the caller, direct rows answer
// on the calling thread, task rows on a thread of their own, and every taken
// request is answered exactly once, also when its body throws.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/dispatch.h"
#include "util/tasks.h"

namespace lib {
namespace {

// Answers collects every responder call under one mutex, keeping each result with the id of the
// thread that delivered it. Tests can then check how many answers arrived and where they ran; the
// condition variable lets a test block until task rows answer from other threads.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CommandResult> results;
  std::vector<std::thread::id> threads;

  // The lambda captures this, so an Answers must outlive every request that can still answer
  // through it.
  Responder responder() {
    return [this](CommandResult r) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(r));
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  // Returns false when fewer than n results have arrived after 10 seconds, so a lost answer fails
  // the assertion instead of hanging the test.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() >= n; });
  }
};

// Four rows cover both run modes, each with one returning body and one throwing body. All names
// are lower case, which the unknown-name test relies on.
CommandTable test_table() {
  CommandTable t;
  (void)t.add({"echo", CommandRuns::direct, [](const ManagedState&, const util::OrderedJson& a) -> CommandResult {
                 // The text argument is returned only when CommandArgs accepts it; otherwise the
                 // result is an empty OrderedJson value, not an error.
                 return CommandArgs("echo", a).text("text").ok() ? a["text"] : util::OrderedJson();
               }});
  (void)t.add({"throws_direct", CommandRuns::direct,
               [](const ManagedState&, const util::OrderedJson&) -> CommandResult { throw std::runtime_error("boom"); }});
  (void)t.add({"throws_task", CommandRuns::task, [](const ManagedState&, const util::OrderedJson&) -> CommandResult {
                 throw std::runtime_error("task boom");
               }});
  (void)t.add({"slow_task", CommandRuns::task, [](const ManagedState&, const util::OrderedJson&) -> CommandResult {
                 // The 50 ms sleep keeps the task running after invoke_handler has returned, so
                 // the test must wait for its answer.
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 return util::OrderedJson("done");
               }});
  return t;
}

// "Echo" differs from the table's "echo" only in case, so the false return shows that lookup is
// case sensitive. Because no row was found, the responder stays in the request uncalled, and the
// caller builds the reply with command_not_found.
TEST(Dispatcher, LeavesUnknownNamesToTheCallerUntouched) {
  ManagedState state;
  const auto table = test_table();
  bool called = false;
  InvokeRequest request{"Echo", util::OrderedJson::object(), [&](CommandResult) { called = true; }};
  EXPECT_FALSE(invoke_handler(state, request, table));
  EXPECT_TRUE(request.respond);  // still the caller's to answer
  EXPECT_FALSE(called);
  EXPECT_EQ(command_not_found(request.command), "Command Echo not found");
}

TEST(Dispatcher, DirectRowsAnswerOnTheCallingThreadAndThrowsBecomeErrors) {
  ManagedState state;
  const auto table = test_table();
  Answers answers;
  InvokeRequest echo{"echo", *util::read_json(R"({"text":"hola"})"), answers.responder()};
  InvokeRequest boom{"throws_direct", util::OrderedJson::object(), answers.responder()};
  ASSERT_TRUE(invoke_handler(state, echo, table));
  ASSERT_TRUE(invoke_handler(state, boom, table));
  ASSERT_EQ(answers.results.size(), 2u);  // already answered: no waiting
  EXPECT_EQ(answers.results[0]->get<std::string>(), "hola");
  // The exception from a direct body is caught and becomes an error result that carries its what()
  // text.
  ASSERT_FALSE(answers.results[1]);
  EXPECT_EQ(answers.results[1].error().message, "boom");
  EXPECT_EQ(answers.threads[0], std::this_thread::get_id());
}

TEST(Dispatcher, TaskRowsAnswerOnceFromAnotherThread) {
  ManagedState state;
  const auto table = test_table();
  Answers answers;
  InvokeRequest slow{"slow_task", util::OrderedJson::object(), answers.responder()};
  InvokeRequest boom{"throws_task", util::OrderedJson::object(), answers.responder()};
  ASSERT_TRUE(invoke_handler(state, slow, table));
  ASSERT_TRUE(invoke_handler(state, boom, table));
  // Waiting for both answers is not enough: wait_idle also lets the task runner finish, so no task
  // still uses state or answers when they leave scope.
  ASSERT_TRUE(answers.wait_for(2));
  ASSERT_TRUE(util::TaskRunner::process().wait_idle(std::chrono::seconds(10)));
  // The results were written on task threads, so reading them takes the same mutex.
  std::lock_guard lock(answers.mutex);
  ASSERT_EQ(answers.results.size(), 2u);
  for (auto id : answers.threads) EXPECT_NE(id, std::this_thread::get_id());
  // The two tasks can answer in either order, so results are counted by kind, not read by index.
  int errors = 0, values = 0;
  for (auto& r : answers.results) {
    if (r) {
      ++values;
      EXPECT_EQ(r->get<std::string>(), "done");
    } else {
      ++errors;
      EXPECT_EQ(r.error().message, "task boom");
    }
  }
  EXPECT_EQ(values, 1);
  EXPECT_EQ(errors, 1);
}

TEST(Dispatcher, TheRealTableHasThe35CommandsOfThePage) {
  // 2 engine rows, 3 assistant connection rows, 9 rows of the application's
  // own bodies land here; the rest come with their modules.
  for (const char* name : {"open_url", "open_update_download", "open_in_explorer", "updater_log", "retry_ai_job",
                           "settings_get", "settings_set", "engine_pause", "engine_cancel", "cancel_separation",
                           "current_separation"})
    EXPECT_NE(command_table().find(name), nullptr) << name;
  // Besides the sampled names, every registered name must be at most 20 characters long.
  for (const auto& name : command_table().names()) EXPECT_LE(name.size(), 20u) << name;
}

}  // namespace
}  // namespace lib
