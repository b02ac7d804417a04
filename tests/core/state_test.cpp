// SPDX-License-Identifier: MIT
#include "lib/state.h"

#include <gtest/gtest.h>

#include <thread>

#include "account/http_api.h"
#include "job_road.h"
#include "lib/run.h"
#include "waveform/scheduler.h"

namespace lib {
namespace {

// from_engine copies the engine locations field by field into the state and takes the data home
// from its second argument; the handle-held parts (worker pid, cancel flag, job queue) start empty
// or false.
TEST(AppState, CopiesTheEngineLocationsAndStartsIdle) {
  const platform::EnginePaths paths{"/e", "/e/worker/separate.py", "/e/py", "/jobs", std::filesystem::path("/ff"),
                                    true};
  const AppState s = AppState::from_engine(paths, "/home/engine");
  EXPECT_EQ(s.worker_script, "/e/worker/separate.py");
  EXPECT_EQ(s.python, "/e/py");
  EXPECT_EQ(s.engine_home, "/home/engine");
  EXPECT_EQ(s.jobs_dir, "/jobs");
  EXPECT_EQ(s.ffmpeg, std::filesystem::path("/ff"));
  EXPECT_TRUE(s.python_override);
  // with() hands the lambda the value behind the handle and returns what the lambda returns, so
  // each check reads the guarded value in place.
  EXPECT_FALSE(s.worker_pid->with([](auto& pid) { return pid.has_value(); }));
  EXPECT_FALSE(s.job_cancel_requested->load());
  EXPECT_TRUE(s.job_queue->with([](auto& q) { return q.empty(); }));
}

// Copying a handle copies a pointer, not the queue: a record appended through the copy on another
// thread shows up through the original.
TEST(AppState, HandlesAreSharedWithCopies) {
  const AppState s = AppState::from_engine({}, "/h");
  auto queue = s.job_queue;  // what a reader thread would hold
  // join() before the check, so the append has finished when the size is read.
  std::thread([queue] { queue->with([](JobQueue& q) { append_job_record(q, JobRecord{.id = "sep-1"}); }); }).join();
  EXPECT_EQ(s.job_queue->with([](JobQueue& q) { return q.size(); }), 1u);
}

TEST(EngineManager, StartsEmpty) {
  EngineManager m("/h");
  EXPECT_EQ(m.engine_home, "/h");
  EXPECT_FALSE(m.download_active.load());
  EXPECT_FALSE(m.download_control.pause_requested.load());
  EXPECT_FALSE(m.download_control.cancel_requested.load());
  EXPECT_FALSE(m.hardware_cache.with([](auto& c) { return c.has_value(); }));
  // One download at a time: the second claim fails.
  bool expected = false;
  EXPECT_TRUE(m.download_active.compare_exchange_strong(expected, true));
  // A failed exchange writes the current value (true) into expected, so it is reset to false
  // before the second claim.
  expected = false;
  EXPECT_FALSE(m.download_active.compare_exchange_strong(expected, true));
}

// The constructor's argument sets the scheduler's capacity; a request of 0 is raised to 1.
TEST(WaveformDecoder, StartsEmptyWithRoomForItsDecodesAtOnce) {
  WaveformDecoder d(3);
  EXPECT_EQ(d.slots->with([](WaveformSlots& s) { return s.counter; }), 0u);
  EXPECT_TRUE(d.slots->with([](WaveformSlots& s) { return s.latest.empty(); }));
  EXPECT_TRUE(d.cache_dir->with([](std::filesystem::path& dir) { return dir.empty(); }));
  EXPECT_EQ(d.scheduler->capacity(), 3u);
  EXPECT_GE(default_decode_slots(), 1u);
  EXPECT_EQ(WaveformDecoder(0).scheduler->capacity(), 1u) << "never fewer than one";
}

// manage returns false for a second object of a type already registered and keeps the first, so
// get still sees "/h"; the order lists types by first registration, and try_get gives nullptr for
// a type never registered.
TEST(ManagedState, RegistersEachTypeOnceAndKeepsTheOrder) {
  ManagedState state;
  EXPECT_TRUE(state.manage(std::make_shared<account::HttpApi>()));
  EXPECT_TRUE(state.manage(std::make_shared<EngineManager>("/h")));
  EXPECT_TRUE(state.manage(std::make_shared<WaveformDecoder>()));
  EXPECT_TRUE(state.manage(std::make_shared<AppState>()));
  EXPECT_FALSE(state.manage(std::make_shared<EngineManager>("/other")));
  EXPECT_EQ(state.get<EngineManager>().engine_home, "/h");

  const std::vector<std::type_index> order = {typeid(account::HttpApi), typeid(EngineManager),
                                              typeid(WaveformDecoder), typeid(AppState)};
  EXPECT_EQ(state.registration_order(), order);
  EXPECT_EQ(state.try_get<int>(), nullptr);
}

// register_managed_state passes the same data home to both EngineManager and AppState, and takes
// the engine locations from the EnginePaths it is given.
TEST(ManagedState, StartUpRegistersTheFourObjectsInOrder) {
  ManagedState state;
  const platform::EnginePaths engine{"/e", "/e/worker/separate.py", "/e/py", "/jobs", std::nullopt, false};
  // The result of create is dereferenced without a check, so the test relies on it succeeding.
  register_managed_state(state, *account::HttpApi::create(platform::Environment()), engine, "/data home");
  const std::vector<std::type_index> order = {typeid(account::HttpApi), typeid(EngineManager),
                                              typeid(WaveformDecoder), typeid(AppState)};
  EXPECT_EQ(state.registration_order(), order);
  EXPECT_EQ(state.get<account::HttpApi>().settings.user_agent, "trako-kovi/0.2.2");
  EXPECT_EQ(state.get<EngineManager>().engine_home, "/data home");
  EXPECT_EQ(state.get<AppState>().engine_home, "/data home");
  EXPECT_EQ(state.get<AppState>().worker_script, "/e/worker/separate.py");
  EXPECT_EQ(state.get<AppState>().jobs_dir, "/jobs");
  EXPECT_FALSE(state.get<AppState>().worker_pid->with([](auto& pid) { return pid.has_value(); }));
  EXPECT_FALSE(state.get<EngineManager>().download_active.load());
}

// The manager holds a pointer to the registered AppState itself, so both see one job queue handle.
TEST(EngineManager, SharesTheApplicationsStateRatherThanACopy) {
  ManagedState state;
  const platform::EnginePaths engine{"/e", "/e/worker/separate.py", "/e/py", "/jobs", std::nullopt, false};
  register_managed_state(state, *account::HttpApi::create(platform::Environment()), engine, "/data home");
  auto& manager = state.get<EngineManager>();
  auto& app = state.get<AppState>();
  EXPECT_EQ(manager.app.get(), &app);
  EXPECT_EQ(manager.jobs_dir(), "/jobs");
  EXPECT_EQ(manager.app->job_queue, app.job_queue);
}

// Traced: nothing configured and an empty PATH give nullopt; a configured folder without ffmpeg
// falls back to PATH; a folder holding ffmpeg wins; a configured file path is returned as it is.
TEST(EngineManager, FindsFfmpegWhereTheApplicationStateSays) {
  testutil::TempTree t;
  auto app = std::make_shared<AppState>();
  const EngineManager manager("/h", app);
  // A PATH of this test's own, so that the system's FFmpeg is not found.
  testutil::ScopedEnv path("PATH", t.mkdir("empty-path").string());
  EXPECT_EQ(manager.ffmpeg_path(), std::nullopt);
  app->ffmpeg = t.mkdir("tools");
  EXPECT_EQ(manager.ffmpeg_path(), std::nullopt) << "a folder without ffmpeg, and none on PATH";
  t.write("empty-path/ffmpeg");
  EXPECT_EQ(manager.ffmpeg_path(), t / "empty-path/ffmpeg") << "the folder without it falls back to PATH";
  t.write("tools/ffmpeg");
  EXPECT_EQ(manager.ffmpeg_path(), t / "tools/ffmpeg") << "the configured folder holding it wins";
  // t.write returns the written file's path, here set as the configured ffmpeg itself rather than
  // a folder.
  app->ffmpeg = t.write("tools/ffmpeg-6.1");
  EXPECT_EQ(manager.ffmpeg_path(), t / "tools/ffmpeg-6.1");
}

// Unlike try_get, get ends the process on an unregistered type; EXPECT_DEATH matches its message
// on standard error.
TEST(ManagedStateDeathTest, AskingForAnUnregisteredTypeIsABug) {
  ManagedState state;
  EXPECT_DEATH(state.get<EngineManager>(), "state: not registered");
}

}  // namespace
}  // namespace lib
