// SPDX-License-Identifier: MIT
// The application's managed state: objects registered once at start-up,
// kept for the life of the process, and looked up by type by command bodies
// and handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "lib/job_types.h"
#include "lib/start_slot.h"
#include "mix/running_exports.h"
#include "platform/engine.h"
#include "util/guarded.h"
#include "util/process_groups.h"

namespace waveform {
class DecodeScheduler;
}  // namespace waveform

namespace account {
class Account;
}

namespace lib {

// The engine locations found at start-up, the state of the one running
// separation and the running exports. The handles are shared with tasks and threads that
// outlive a command (the job runner, the worker's reader thread).
struct AppState {
  std::filesystem::path worker_script;
  std::filesystem::path python;
  std::filesystem::path engine_home;
  std::filesystem::path jobs_dir;
  // Why the default jobs folder may not be used, in Spanish for the user;
  // none when it may (whether it can be written is found when a job makes
  // its folder).
  std::optional<std::string> jobs_dir_problem;
  std::optional<std::filesystem::path> ffmpeg;
  bool python_override = false;
  // The engine folder's files found at start (engine::program_files_of):
  // one gone later means the program was removed or updated under the app.
  std::vector<std::filesystem::path> program_files;

  // Held by a separation start from its busy check until its worker runs
  // or it fails; never null.
  std::shared_ptr<StartSlot> start_slot = std::make_shared<StartSlot>();
  // The running worker's process id; none while no worker runs.
  std::shared_ptr<util::Guarded<std::optional<std::uint32_t>>> worker_pid =
      std::make_shared<util::Guarded<std::optional<std::uint32_t>>>();
  std::shared_ptr<std::atomic<bool>> job_cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<util::Guarded<JobQueue>> job_queue = std::make_shared<util::Guarded<JobQueue>>();
  // The worker readers that have not ended their job yet (the reader of a
  // cancelled job removes its folder): the exit waits for them, briefly.
  std::shared_ptr<std::atomic<int>> job_readers = std::make_shared<std::atomic<int>>(0);
  // The exports in progress, which the exit stops. Never null.
  std::shared_ptr<mix::RunningExports> exports = std::make_shared<mix::RunningExports>();
  // The worker's preflight checks in progress, which the exit ends as it
  // ends the worker. Never null.
  std::shared_ptr<util::ExitGroups> preflights = std::make_shared<util::ExitGroups>();

  // The engine folder itself is not kept.
  static AppState from_engine(const platform::EnginePaths& paths, std::filesystem::path engine_home);
};

// The graphics part of the hardware probe, kept after the first probe.
struct HardwareInfo {
  std::optional<std::string> graphics_name;
  bool nvidia = false;
  bool operator==(const HardwareInfo&) const = default;
};

// What a build, or a test, may set of the engine downloads.
struct EngineDownloadConfig {
  // The model hub's download hosts: a checkpoint offered as a file of its
  // own comes only from one of them or a subdomain (https, default port).
  std::vector<std::string> model_hub_hosts{"huggingface.co", "hf.co"};
  // PEM file of the certificate authorities that TLS peers of the downloads
  // are checked against; none: the system's.
  std::optional<std::filesystem::path> ca_file;
  // Connection overrides "host:port:connect-host:connect-port" of the
  // downloads; none in the application.
  std::vector<std::string> connect_to;
  // The catalog's verifying key; none: the one embedded in the application
  // config.
  std::optional<std::string> catalog_key;
};

struct DownloadControl {
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> cancel_requested{false};
};

// The engine installer's shared flags and cache, and the engine's view of
// the application's locations. The jobs folder, the configured FFmpeg and
// the job state are AppState's: this holds a handle to that same object,
// never a copy, so both lookups always agree.
struct EngineManager {
  // A manager of its own, with locations that name only the data home.
  explicit EngineManager(std::filesystem::path home);
  // The start-up form: the application's AppState, shared.
  EngineManager(std::filesystem::path home, std::shared_ptr<AppState> app);

  // The folder that holds the job folders.
  const std::filesystem::path& jobs_dir() const { return app->jobs_dir; }
  // The FFmpeg that the exports, the waveform decoder and the job road run:
  // the configured path when it is a file, else the configured folder's
  // "ffmpeg" when that is a file, else the first "ffmpeg" on PATH.
  std::optional<std::filesystem::path> ffmpeg_path() const;

  std::filesystem::path engine_home;
  // Never null.
  std::shared_ptr<AppState> app;
  util::Guarded<std::optional<HardwareInfo>> hardware_cache;
  DownloadControl download_control;
  EngineDownloadConfig download_config;
  // Taken with a compare-and-swap from false to true by an engine download
  // run and given back at its end: one download at a time.
  std::atomic<bool> download_active{false};
};

// The player's waveform decoding state: newest request per player slot, the
// decodes under way, and where the peaks computed before are kept.
struct WaveformSlots {
  std::uint64_t counter = 0;
  std::map<std::string, std::uint64_t> latest;
};

// Decodes that may run at once: one per processor (at least one). Their
// FFmpeg runs at a lower priority, so playback and the page keep theirs.
std::size_t default_decode_slots();

// Started decodes nobody waits for any more that are kept to be finished:
// the lanes of one Studio session (its song and up to twelve stems), so
// that a job left in the middle of its load loses nothing.
inline constexpr std::size_t kLeftOverDecodes = 13;

struct WaveformDecoder {
  explicit WaveformDecoder(std::size_t decode_slots = default_decode_slots(),
                           std::size_t left_over = kLeftOverDecodes);

  std::shared_ptr<util::Guarded<WaveformSlots>> slots = std::make_shared<util::Guarded<WaveformSlots>>();
  // The decodes, up to `decode_slots` running at once, the newest request's
  // first (waveform/scheduler.h).
  std::shared_ptr<waveform::DecodeScheduler> scheduler;
  // The folder of the kept peaks, set once the application data folder is
  // known; empty while nothing is kept.
  std::shared_ptr<util::Guarded<std::filesystem::path>> cache_dir =
      std::make_shared<util::Guarded<std::filesystem::path>>();
};

// Objects by type. Each type is registered at most once and stays until the
// process ends; lookups may come from any thread.
class ManagedState {
 public:
  // False (and nothing changes) when the type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    auto [it, added] = objects_.emplace(std::type_index(typeid(T)), std::move(object));
    if (added) order_.emplace_back(typeid(T));
    return added;
  }

  // Null when the type was never registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Asking for a type that is not registered is a programming error.
  template <class T>
  T& get() const {
    auto p = try_get<T>();
    if (!p) missing(typeid(T).name());
    return *p;
  }

  // The registered types, in registration order.
  std::vector<std::type_index> registration_order() const {
    std::shared_lock lock(mutex_);
    return order_;
  }

 private:
  [[noreturn]] static void missing(const char* type);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

// The account registered by the set-up step; null before it ran, so that
// callers running that early skip what they would record.
std::shared_ptr<account::Account> managed_account(const ManagedState& state);

}  // namespace lib
