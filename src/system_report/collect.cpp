// SPDX-License-Identifier: MIT
// Gathering the facts. Every probe runs on a thread of its own and sends its
// one answer through a promise; collect() waits on the futures until the
// deadline and then goes on without the missing answers. Threads are never
// stopped: a late one finishes on its own and its answer is dropped.
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/preflight.h"
#include "system_report/system_report.h"
#include "util/detached_thread.h"
#include "util/log.h"

namespace system_report {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"system report"};
using Clock = std::chrono::steady_clock;

// Starts fn on a detached thread. The future is broken when fn throws or the
// thread cannot be started; either counts as a probe that did not answer.
template <class F>
auto start_probe(const char* name, F fn) -> std::future<decltype(fn())> {
  using T = decltype(fn());
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  try {
    util::start_detached({}, [promise, fn = std::move(fn)]() mutable {
      try {
        promise->set_value(fn());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    kLog("{} probe not started: {}", name, e.what());
    promise->set_exception(std::make_exception_ptr(e));
  }
  return future;
}

// The answer when it is there by the deadline; none otherwise.
template <class T>
std::optional<T> answer_by(std::future<T>& future, Clock::time_point deadline) {
  if (future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> free_mb(const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  auto bytes = free_disk_mb(*folder);
  if (!bytes) return std::nullopt;
  return *bytes / kBytesPerMb;
}

std::optional<util::Json> cached_snapshot() {
  return engine::preflight_cache().with([](std::optional<engine::ToolCheck>& slot) -> std::optional<util::Json> {
    if (!slot) return std::nullopt;
    return engine::tools_snapshot_json(*slot);
  });
}

}  // namespace

SystemFacts collect(std::optional<util::Json> snapshot, std::optional<fs::path> app_data_dir, lib::AppState state) {
  SystemFacts facts;
  if (!snapshot) snapshot = cached_snapshot();
  if (!snapshot) {
    // The preflight runs to its end even when the report stops waiting: it
    // fills the cache, so the next report finds the snapshot there.
    auto preflight = start_probe("preflight", [state] { return engine::tools_snapshot_json(engine::preflight(state)); });
    snapshot = answer_by(preflight, Clock::now() + kSnapshotWait);
  }
  facts.runtime = std::move(snapshot);

  const auto deadline = Clock::now() + kProbesWait;
  auto os = start_probe("os", [] { return probe_os(); });
  auto cpu = start_probe("cpu", [] { return probe_cpu_memory(); });
  auto displays = start_probe("display", [] { return probe_displays(); });
  auto app_disk = start_probe("app disk", [folder = std::move(app_data_dir)] { return free_mb(folder); });
  auto output_disk = start_probe("output disk", [folder = state.jobs_dir] { return free_mb(folder); });

  if (auto a = answer_by(os, deadline); a && *a) facts.os = std::move(**a);
  if (auto a = answer_by(cpu, deadline); a && *a) facts.cpu = std::move(**a);
  if (auto a = answer_by(displays, deadline)) facts.gpus = std::move(*a);
  if (auto a = answer_by(app_disk, deadline)) facts.app_free_mb = *a;
  if (auto a = answer_by(output_disk, deadline)) facts.output_free_mb = *a;
  return facts;
}

}  // namespace system_report
