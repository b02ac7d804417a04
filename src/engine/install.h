// SPDX-License-Identifier: MIT
// The engine install driver: brings catalog entries onto the disk one after
// another. For each entry not yet installed it asks the service for a
// download link, downloads the package into downloads/<name>.part
// (resuming what a part file holds), checks its SHA-256, unpacks it, records
// it in installed.json and reports every step as "engine-progress". An
// on-demand model may instead come as two pieces: a checkpoint from the
// model hub and a small configuration package.
//
// Callers make sure one driver runs at a time (EngineManager's
// download_active) and clear the pause and cancel requests before a run;
// the driver only reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/http_api.h"
#include "engine/catalog.h"
#include "engine/download.h"
#include "engine/installed.h"
#include "lib/shell_hooks.h"
#include "lib/state.h"
#include "util/error.h"

namespace engine {

inline constexpr std::string_view kEngineProgressEvent = "engine-progress";
inline constexpr std::string_view kLinkRoute = "/trako/files/link";
inline constexpr std::string_view kDownloadCorrupt =
    "La descarga quedó dañada y se borró. Pulsa Reintentar para bajarla otra vez.";
inline constexpr std::string_view kNoDiskSpace =
    "No hay espacio suficiente: necesitas unos {:.1f} GB libres y tienes {:.1f} GB. Libera espacio en el disco e "
    "inténtalo de nuevo.";
// Room kept free beyond the packages and their unpacked copies.
inline constexpr std::uint64_t kDiskHeadroomBytes = 536'870'912;

enum class InstallOutcome { finished, paused, cancelled };

// One run's hold on EngineManager's download_active: taken with a
// compare-and-swap from false to true, given back when it goes out of scope
// (only when it was taken).
class DownloadClaim {
 public:
  explicit DownloadClaim(std::atomic<bool>& flag) : flag_(flag) {
    bool idle = false;
    taken_ = flag_.compare_exchange_strong(idle, true);
  }
  ~DownloadClaim() {
    if (taken_) flag_.store(false, std::memory_order_release);
  }
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<bool>& flag_;
  bool taken_ = false;
};

// One "engine-progress" payload. An empty `file` is about the whole run.
struct EngineProgress {
  std::string file;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::string state;  // waiting, downloading, verifying, unpacking, done, error, paused, cancelled
  std::optional<std::string> error;
};

util::Json engine_progress_json(const EngineProgress& progress);
// Emits the event when a sink is registered; never fails.
void emit_engine_progress(lib::EventSink* sink, const EngineProgress& progress);
// Emits the "error" event of `file` (0 / total) and hands the message back.
std::string emit_file_error(lib::EventSink* sink, std::string_view file, std::uint64_t total, std::string message);

// The two-piece offer of a link reply: a checkpoint on the model hub and a
// configuration package.
struct CatalogFile {
  std::string url;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  std::string config_url;
  std::uint64_t config_size = 0;
  std::string config_sha256;
};

struct FileLink {
  std::string url;
  std::optional<CatalogFile> external;
};

// Asks the service for the entry's download link. Errors of code network
// are worth another attempt; every other error is final. `abort` ends a
// waiting request.
util::Result<FileLink> fetch_file_link(const EngineClient& client, const account::HttpApi& api, std::string_view name,
                                       const std::function<bool()>& abort = {});
// The link reply's members (`external` dropped when any of it is unusable).
util::Result<FileLink> read_link_reply(const EngineClient& client, const util::Json& body);
bool is_retryable(const util::Error& error);

// Removes the part files that installed.json's packages left in
// downloads/ (a quit between the record and their removal): a part file
// exactly as large as the recorded package, with its checksum. Anything
// else stays. Blocks while it hashes; never fails.
void remove_installed_parts(const std::filesystem::path& engine_home);

// Puts the entry into the record: its sha256, size and kind, and for an
// engine package the record's variant.
void record_installed(Installed& installed, const CatalogEntry& entry);

// Installs every entry of `entries` that is not installed with its
// checksum. Every error is also emitted as an "error" event. Blocks the
// calling thread (downloads, hashing, unpacking): run it on a task.
util::Result<InstallOutcome> install_engine(const EngineClient& client, const account::HttpApi& api,
                                            const std::vector<CatalogEntry>& entries,
                                            const lib::DownloadControl& control, lib::EventSink* sink);

}  // namespace engine
