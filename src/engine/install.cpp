// SPDX-License-Identifier: MIT
#include "engine/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "engine/package.h"
#include "util/atomic_file.h"
#include "util/disk_error.h"
#include "util/log.h"
#include "util/text.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"install"};
using util::Json;

// A checkpoint name of a two-piece offer is at most this long.
constexpr std::size_t kMaxCheckpointName = 160;
// The meta file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxMetaBytes = 64 * 1024;
// How often a wait between attempts looks at the pause and cancel requests.
constexpr std::chrono::milliseconds kWaitSlice{50};

// invalid_input is a code is_retryable rejects. The detail carries the system's words for problem
// reports.
util::Error fatal(std::string text, std::string detail = {}) {
  return util::Error{util::ErrorCode::invalid_input, std::move(text), 0, std::move(detail)};
}
// The network code is the only one is_retryable accepts, so these errors lead to another attempt
// after the retry delay.
util::Error retryable(std::string_view text) { return util::Error{util::ErrorCode::network, std::string(text)}; }

// Only a positive integer counts; zero, negatives, fractions, strings and a missing key all give
// nothing. The unsigned test comes first, so values above INT64_MAX are read as they are.
std::optional<std::uint64_t> positive(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A digest must be exactly 64 hex digits in either case, and it comes back lower-cased.
std::optional<std::string> sha(const Json& object, const char* key) {
  auto value = text(object, key);
  if (!value) return std::nullopt;
  std::string lower = util::ascii_lower(*value);
  const bool hex = lower.size() == 64 && std::all_of(lower.begin(), lower.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  return hex ? std::optional<std::string>(std::move(lower)) : std::nullopt;
}

// Only letters, digits, '-', '.' and '_' are allowed, with a ".ckpt" ending, no leading dot and no
// "..": "model-v1.ckpt" passes, while ".ckpt", "a..ckpt" and "dir/x.ckpt" fail.
bool valid_checkpoint_name(std::string_view name) {
  if (!name.ends_with(".ckpt") || name.size() > kMaxCheckpointName || name.starts_with('.') ||
      name.find("..") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Any missing or malformed field drops the whole two-piece offer, and the reply then serves as a
// plain package link. The checkpoint address must be on a model hub host. The configuration
// address may be relative and is resolved against the service base.
std::optional<CatalogFile> read_external(const EngineClient& client, const Json& body) {
  auto it = body.find("external");
  if (it == body.end() || !it->is_object()) return std::nullopt;
  const Json& x = *it;
  CatalogFile f;
  auto url = text(x, "url");
  auto file = text(x, "file");
  auto size = positive(x, "size");
  auto hash = sha(x, "sha256");
  if (!url || !is_model_hub_url(*url, client.model_hub_hosts) || !file || !valid_checkpoint_name(*file) || !size ||
      !hash)
    return std::nullopt;
  auto config = x.find("config");
  if (config == x.end() || !config->is_object()) return std::nullopt;
  auto config_url = text(*config, "url");
  auto config_size = positive(*config, "size");
  auto config_hash = sha(*config, "sha256");
  if (!config_url || !config_size || !config_hash) return std::nullopt;
  auto resolved = check_download_url(client.api_base, *config_url);
  if (!resolved) return std::nullopt;
  f.url = *url;
  f.file = *file;
  f.size = *size;
  f.sha256 = *hash;
  f.config_url = *resolved;
  f.config_size = *config_size;
  f.config_sha256 = *config_hash;
  return f;
}

// Digests compare without regard to letter case.
bool same_hash(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

// A missing or unreadable file counts as 0 bytes, so the size checks treat it as not yet
// downloaded.
std::uint64_t file_bytes(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Sums stop at UINT64_MAX instead of wrapping, so huge catalog sizes make the space check fail
// rather than pass.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

// One install run over the pending entries.
class InstallRun {
 public:
  // A configured 0 attempts becomes 1. The package client is built once for the whole run.
  InstallRun(const EngineClient& client, const account::HttpApi& api, const lib::DownloadControl& control,
             lib::EventSink* sink)
      : client_(client),
        api_(api),
        control_(control),
        sink_(sink),
        home_(client.engine_home),
        max_attempts_(std::max<std::uint32_t>(client.max_attempts, 1)),
        packages_(package_client(client.client)) {}

  util::Result<InstallOutcome> run(const std::vector<CatalogEntry>& entries) {
    // An unreadable record counts as empty, so every entry is then pending.
    const Installed installed = load_installed(home_).value_or(Installed{});
    // A quit between the record and the removal of the part files leaves
    // the whole package in downloads/: an installed entry's part files go.
    for (const auto& e : entries)
      if (installed_matches(installed, e)) {
        remove_file(part_path(home_, e.name));
        remove_piece_files(home_, e.name);
      }
    const std::vector<CatalogEntry> pending = pending_files(entries, installed);
    if (pending.empty()) return InstallOutcome::finished;

    // The space needed is the bytes missing from every part file, plus twice the sum of the sizes,
    // plus kDiskHeadroomBytes. One 1 GiB entry with 0.25 GiB already in its part needs 0.75 + 2
    // GiB plus the headroom. When free_bytes is unknown, the check is skipped.
    if (client_.free_bytes) {
      std::uint64_t missing = 0, sizes = 0;
      for (const auto& e : pending) {
        const std::uint64_t have = part_bytes(home_, e.name);
        missing = add_saturating(missing, e.size > have ? e.size - have : 0);
        sizes = add_saturating(sizes, e.size);
      }
      const std::uint64_t need = add_saturating(add_saturating(missing, add_saturating(sizes, sizes)), kDiskHeadroomBytes);
      if (*client_.free_bytes < need)
        return fatal(emit_file_error(sink_, "", 0,
                                     fmt::format(fmt::runtime(kNoDiskSpace), gib(need), gib(*client_.free_bytes))));
    }

    // Every pending entry is announced as "waiting", with what its part file already holds, before
    // the first download starts.
    for (const auto& e : pending) emit({e.name, part_bytes(home_, e.name), e.size, "waiting", std::nullopt});

    // Entries install one at a time, in order. The first error, pause or cancel ends the run, and
    // the later entries stay pending.
    for (const auto& e : pending) {
      Step step = install_entry(e);
      switch (step.kind) {
        case Step::Kind::done:
          continue;
        case Step::Kind::error:
          return fatal(std::move(step.error), std::move(step.detail));
        case Step::Kind::paused:
          emit({e.name, step.received, step.total, "paused", std::nullopt});
          return InstallOutcome::paused;
        case Step::Kind::cancelled:
          // A cancel discards the part and piece files of every pending entry, including those not
          // reached yet. The cancel event carries no file name.
          for (const auto& p : pending) {
            remove_file(part_path(home_, p.name));
            remove_piece_files(home_, p.name);
          }
          emit({"", 0, 0, "cancelled", std::nullopt});
          return InstallOutcome::cancelled;
      }
    }
    return InstallOutcome::finished;
  }

 private:
  // received and total are set only through stopped(), for the "paused" event.
  struct Step {
    enum class Kind { done, error, paused, cancelled };
    Kind kind = Kind::done;
    std::string error;
    std::uint64_t received = 0;  // of a pause
    std::uint64_t total = 0;
    std::string detail = {};  // the system's words behind `error`, for problem reports
  };

  // kept: the install failed in the engine data home and the verified
  // pieces stay for a retry.
  enum class PieceResult { complete, paused, cancelled, failed, kept };

  void emit(const EngineProgress& p) { emit_engine_progress(sink_, p); }

  // The error event goes out here, and its message becomes the step's error, so run() only has to
  // return it.
  Step error(const CatalogEntry& e, std::string message, std::string detail = {}) {
    return Step{Step::Kind::error, emit_file_error(sink_, e.name, e.size, std::move(message)), 0, 0, std::move(detail)};
  }

  Step error(const CatalogEntry& e, const util::Error& failure) { return error(e, failure.message, failure.detail); }

  // The engine data home cannot take a file: the sentence that names it,
  // with the system's words as detail; else `text` as it is.
  Step home_error(const CatalogEntry& e, int errnum, std::string text) {
    if (auto named = util::folder_write_error(errnum, home_, text)) return error(e, *named);
    return error(e, std::move(text));
  }

  Step stopped(Interruption why, std::uint64_t received, std::uint64_t total) {
    return Step{why == Interruption::cancel ? Step::Kind::cancelled : Step::Kind::paused, {}, received, total};
  }

  // Waits `delay`, or less when a pause or cancel request comes meanwhile.
  std::optional<Interruption> wait(std::chrono::milliseconds delay) const {
    // The request is checked before each sleep, so one that is already set returns at once, even
    // with a zero delay. Sleeps last at most 50 ms and the last one is shortened: 120 ms is slept
    // as 50, 50 and 20.
    const auto until = std::chrono::steady_clock::now() + delay;
    for (;;) {
      if (auto stop = requested_stop(control_)) return stop;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kWaitSlice, until - now));
    }
  }

  util::Result<FileLink> link(const CatalogEntry& e) const {
    // The abort callback lets the link request end early once a pause or cancel is requested.
    return fetch_file_link(client_, api_, e.name, [this] { return requested_stop(control_).has_value(); });
  }

  Step install_entry(const CatalogEntry& e) {
    std::optional<std::string> kept_link;
    // The two-piece route is tried only for an on-demand model whose package download has not
    // begun, and only when no stop is pending. An existing part file is resumed as a package
    // instead.
    if (is_on_demand_model(e) && part_bytes(home_, e.name) == 0 && !requested_stop(control_)) {
      auto l = link(e);
      // A retryable link failure falls through to package(), which asks for a link again under its
      // own attempt count.
      if (!l && !is_retryable(l.error())) return error(e, l.error().message);
      if (l) {
        const auto& x = l->external;
        // The offer is followed only when its file, sizes and digests equal the catalog's; the
        // checkpoint address is not compared.
        if (x && e.external && x->file == e.external->file && x->size == e.external->size &&
            x->sha256 == e.external->sha256 && x->config_size == e.external->config_size &&
            x->config_sha256 == e.external->config_sha256) {
          std::uint64_t received = 0;
          std::string kept_error;
          switch (two_piece(e, *x, received, kept_error)) {
            case PieceResult::complete:
              return Step{};
            case PieceResult::paused:
              return stopped(Interruption::pause, received, x->size + x->config_size);
            case PieceResult::cancelled:
              return stopped(Interruption::cancel, 0, 0);
            case PieceResult::failed:
              break;  // the package download follows, with a new link
            case PieceResult::kept:
              return error(e, std::move(kept_error));
          }
        } else {
          // Without a matching offer, the link just fetched is handed to package(), so it is not
          // requested twice.
          kept_link = l->url;
        }
      }
    }
    return package(e, std::move(kept_link));
  }

  Step package(const CatalogEntry& e, std::optional<std::string> kept_link) {
    const fs::path part = part_path(home_, e.name);
    const ProgressFn progress = [&](std::uint64_t bytes) {
      emit({e.name, bytes, e.size, "downloading", std::nullopt});
    };
    std::uint32_t attempts = 0;
    for (;;) {
      std::error_code ec;
      // The folder is created again on every attempt, so one removed during a wait is made anew.
      fs::create_directories(home_ / kDownloadsFolder, ec);
      if (ec) return home_error(e, ec.value(), ec.message());
      // A part file of exactly the catalog size skips the download and goes to verification. This
      // is also how a completed attempt leaves the loop.
      if (file_bytes(part) == e.size) break;
      if (auto stop = requested_stop(control_)) return stopped(*stop, part_bytes(home_, e.name), e.size);

      AttemptOutcome outcome;
      std::string url;
      if (kept_link) {
        // The handed-over link serves only the first attempt; retries ask the service for a fresh
        // one.
        url = std::move(*kept_link);
        kept_link.reset();
      } else if (auto l = link(e)) {
        url = std::move(l->url);
      } else if (auto stop = requested_stop(control_)) {
        return stopped(*stop, part_bytes(home_, e.name), e.size);
      } else {
        outcome = is_retryable(l.error()) ? AttemptOutcome::retry(l.error().message)
                                          : AttemptOutcome::fatal(l.error().message);
      }
      // url stays empty only when the link request failed, and outcome then already holds that
      // failure.
      if (!url.empty()) outcome = stream_to_part_file(url, part, e.size, packages_, control_, progress);

      switch (outcome.kind) {
        case AttemptOutcome::Kind::complete:
          continue;  // the size check above leads on to the verification
        case AttemptOutcome::Kind::interrupted:
          return stopped(outcome.interruption, part_bytes(home_, e.name), e.size);
        case AttemptOutcome::Kind::fatal:
          return error(e, std::move(outcome.message), std::move(outcome.detail));
        case AttemptOutcome::Kind::retry:
        case AttemptOutcome::Kind::access_refused:
          // Refused access and transient failures share one count. With max_attempts 3, the third
          // failure ends the entry with its own message, after two waits.
          if (++attempts >= max_attempts_) return error(e, std::move(outcome.message));
          kLog("{}: attempt {} failed: {}", e.name, attempts, outcome.message);
          if (auto stop = wait(client_.retry_delay)) return stopped(*stop, part_bytes(home_, e.name), e.size);
          continue;
      }
    }

    emit({e.name, e.size, e.size, "verifying", std::nullopt});
    auto digest = sha256_file(part);
    // A wrong or unreadable digest deletes the part, so the next run downloads the package from
    // the start.
    if (!digest || !same_hash(*digest, e.sha256)) {
      if (!digest) kLog("{}: {}", e.name, digest.error().message);
      remove_file(part);
      return error(e, std::string(kDownloadCorrupt));
    }

    emit({e.name, e.size, e.size, "unpacking", std::nullopt});
    if (auto unpacked = install_package(part, home_, e.unpack_to); !unpacked) {
      // Only a package that cannot be unpacked is deleted. After a failure
      // of the engine data home (the disk filling up during the unpack) the
      // verified package stays, and "Reintentar" unpacks it without
      // downloading it again (gigabytes for an engine).
      if (is_bad_package(unpacked.error())) remove_file(part);
      return error(e, unpacked.error().message.empty() ? std::string(kInstallFailed) : unpacked.error().message,
                   unpacked.error().detail);
    }
    // When the record cannot be written, the verified part stays, so a retry verifies and unpacks
    // it again without downloading.
    if (auto recorded = record(e); !recorded)
      return home_error(e, recorded.error().errnum, fmt::format("{} ({})", kInstallFailed, recorded.error().message));
    // Part and piece files are removed only once the record is on disk.
    remove_file(part);
    remove_piece_files(home_, e.name);
    emit({e.name, e.size, e.size, "done", std::nullopt});
    return Step{};
  }

  util::Result<void> record(const CatalogEntry& e) {
    // The record is read again from disk rather than taken from run(), so entries recorded earlier
    // in this run are kept.
    Installed installed = load_installed(home_).value_or(Installed{});
    record_installed(installed, e);
    return write_installed(installed, home_);
  }

  // Unlike package(), a refused request fails the piece at once without a retry, and the caller
  // falls back to the package download.
  PieceResult download_piece(const DownloadClient& pieces, const std::string& url, const fs::path& path,
                             std::uint64_t expected, const ProgressFn& progress) {
    std::uint32_t attempts = 0;
    for (;;) {
      const AttemptOutcome outcome = stream_to_part_file(url, path, expected, pieces, control_, progress);
      switch (outcome.kind) {
        case AttemptOutcome::Kind::complete:
          return PieceResult::complete;
        case AttemptOutcome::Kind::interrupted:
          return outcome.interruption == Interruption::cancel ? PieceResult::cancelled : PieceResult::paused;
        case AttemptOutcome::Kind::access_refused:
        case AttemptOutcome::Kind::fatal:
          kLog("{}: {}", path.filename().string(), outcome.message);
          return PieceResult::failed;
        case AttemptOutcome::Kind::retry:
          if (++attempts >= max_attempts_) return PieceResult::failed;
          if (auto stop = wait(client_.retry_delay))
            return *stop == Interruption::cancel ? PieceResult::cancelled : PieceResult::paused;
          continue;
      }
    }
  }

  // The checkpoint from the model hub and the configuration package. A
  // failure is silent: the caller downloads the package instead.
  PieceResult two_piece(const CatalogEntry& e, const CatalogFile& x, std::uint64_t& paused_received,
                        std::string& kept_error) {
    const DownloadClient pieces = piece_client(client_.client, client_.model_hub_hosts);
    const fs::path weights = piece_path(home_, e.name, "weights");
    const fs::path config = piece_path(home_, e.name, "config");
    const fs::path meta = piece_path(home_, e.name, "meta");
    const std::uint64_t total = x.size + x.config_size;
    // A failure removes all three piece files, the meta file included, so the next two-piece try
    // starts from nothing.
    auto fail = [&](std::string_view why) {
      kLog("{}: two-piece download failed ({}); downloading the package", e.name, why);
      remove_piece_files(home_, e.name);
      return PieceResult::failed;
    };

    std::error_code ec;
    fs::create_directories(home_ / kDownloadsFolder, ec);
    if (ec) return fail(ec.message());
    // The meta file holds the offer's address, sizes and digests. Pieces are resumed only when it
    // matches; any difference, including a changed address, discards them before the new meta is
    // written.
    const std::string identity =
        fmt::format("{}\n{}\n{}\n{}\n{}\n", x.url, x.size, x.sha256, x.config_size, x.config_sha256);
    auto stored = util::read_file(meta, kMaxMetaBytes);
    if (!stored || *stored != identity) {
      remove_piece_files(home_, e.name);
      // The checkpoint's address may carry a token of the user's: the user's eyes only.
      util::AtomicWriteOptions owner_only;
      owner_only.mode = 0600;
      if (auto written = util::write_file_atomic(meta, identity, owner_only); !written)
        return fail(written.error().message);
    }

    // The configuration is downloaded first, then the checkpoint. The checkpoint's progress is
    // offset by the configuration size: with a 2 MB configuration and 1 GB of checkpoint received,
    // the event shows 2 MB + 1 GB of the total.
    PieceResult got = download_piece(pieces, x.config_url, config, x.config_size, [&](std::uint64_t bytes) {
      emit({e.name, bytes, total, "downloading", std::nullopt});
    });
    if (got == PieceResult::complete)
      got = download_piece(pieces, x.url, weights, x.size, [&](std::uint64_t bytes) {
        emit({e.name, x.config_size + bytes, total, "downloading", std::nullopt});
      });
    if (got == PieceResult::paused || got == PieceResult::cancelled) {
      // On a pause or cancel, the pieces stay with their meta for a resume; the cancel path in
      // run() then deletes them.
      paused_received = file_bytes(config) + file_bytes(weights);
      return got;
    }
    if (got == PieceResult::failed) return fail("download");

    emit({e.name, total, total, "verifying", std::nullopt});
    // Both pieces must hold exactly their sizes before either one is hashed.
    if (file_bytes(weights) != x.size || file_bytes(config) != x.config_size) return fail("size");
    auto weights_sha = sha256_file(weights);
    auto config_sha = sha256_file(config);
    if (!weights_sha || !config_sha || !same_hash(*weights_sha, x.sha256) || !same_hash(*config_sha, x.config_sha256))
      return fail("checksum");

    emit({e.name, total, total, "unpacking", std::nullopt});
    if (auto installed = install_models_package_task(home_, config, weights, x.file); !installed) {
      // An unusable package discards the pieces and falls back to the package download.
      if (is_bad_package(installed.error())) return fail(installed.error().message);
      // The engine data home failed (its disk full): the verified pieces
      // stay for "Reintentar", and the run stops with the error, rather than
      // going on silently to a package download that the same disk could
      // not hold either.
      kLog("{}: {}", e.name, installed.error().message);
      kept_error = installed.error().message.empty() ? std::string(kInstallFailed) : installed.error().message;
      return PieceResult::kept;
    }
    // A failed record also falls back to the package download, after the verified pieces are
    // discarded.
    if (auto recorded = record(e); !recorded) return fail(recorded.error().message);
    remove_piece_files(home_, e.name);
    emit({e.name, total, total, "done", std::nullopt});
    return PieceResult::complete;
  }

  // The run keeps references to the client, the API and the control, so it must not outlive them;
  // install_engine builds and runs it in one expression.
  const EngineClient& client_;
  const account::HttpApi& api_;
  const lib::DownloadControl& control_;
  lib::EventSink* sink_;
  const fs::path home_;
  const std::uint32_t max_attempts_;
  const DownloadClient packages_;
};

}  // namespace

util::Json engine_progress_json(const EngineProgress& p) {
  // An absent error is written as JSON null.
  return Json{{"file", p.file},
              {"received", p.received},
              {"total", p.total},
              {"state", p.state},
              {"error", p.error ? Json(*p.error) : Json(nullptr)}};
}

void emit_engine_progress(lib::EventSink* sink, const EngineProgress& progress) {
  // With a null sink the event is dropped.
  if (sink) sink->emit(kEngineProgressEvent, engine_progress_json(progress));
}

std::string emit_file_error(lib::EventSink* sink, std::string_view file, std::uint64_t total, std::string message) {
  // The error event reports 0 bytes received. The message is returned, so the caller can emit it
  // and return it in one step.
  emit_engine_progress(sink, EngineProgress{std::string(file), 0, total, "error", message});
  return message;
}

// Only network failures count as retryable; every error fatal() builds uses invalid_input.
bool is_retryable(const util::Error& error) { return error.code == util::ErrorCode::network; }

void remove_installed_parts(const fs::path& engine_home) {
  // When the record cannot be read, nothing is removed.
  const auto installed = load_installed(engine_home);
  if (!installed) return;
  for (const auto& [name, file] : installed->files) {
    // A name as the catalog gives them: one plain file name in downloads/.
    if (name.empty() || name.starts_with('.') || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      continue;
    const fs::path part = part_path(engine_home, name);
    std::error_code ec;
    // symlink_status does not follow links, so only a regular file counts. A recorded size of 0,
    // or a part of a different length, is skipped before any hashing.
    if (file.size == 0 || !fs::is_regular_file(fs::symlink_status(part, ec)) || file_bytes(part) != file.size)
      continue;
    // Exactly the package the record names; a part file of a newer package
    // of that name (a paused download) stays.
    auto digest = sha256_file(part);
    if (!digest || !same_hash(*digest, file.sha256)) continue;
    remove_file(part);
    kLog("removed the part file of the installed package {}", name);
  }
}

util::Result<FileLink> read_link_reply(const EngineClient& client, const Json& body) {
  // A body that is not an object, or has no string url, gives kInvalidLink. The two-piece offer is
  // optional, and its absence does not fail the link.
  auto url = body.is_object() ? text(body, "url") : std::nullopt;
  if (!url) return fatal(std::string(kInvalidLink));
  auto resolved = check_download_url(client.api_base, *url);
  if (!resolved) return fatal(std::string(kInvalidLink));
  return FileLink{*resolved, read_external(client, body)};
}

util::Result<FileLink> fetch_file_link(const EngineClient& client, const account::HttpApi& api, std::string_view name,
                                       const std::function<bool()>& abort) {
  // The request body is the client's identity object with "name" added; a non-object identity is
  // replaced by an empty object.
  Json body = client.identity.is_object() ? client.identity : Json::object();
  body["name"] = std::string(name);
  auto reply = api.post_json(client.api_base + std::string(kLinkRoute), body, abort);
  // No reply at all counts as transient.
  if (!reply) return retryable(kConnectFailed);
  const auto status = reply->status;
  if (status == 200) return read_link_reply(client, reply->body);
  if (status == 401 || status == 403 || status == 409) return fatal(std::string(kSessionInvalid));
  if (status == 404) return fatal(fmt::format("{} ya no está disponible. Actualiza TRAKO e inténtalo de nuevo.", name));
  // 429 and any 5xx are transient, so a 502 leads to another attempt. Any status not handled above
  // is fatal and shows its code.
  if (status == 429 || (status >= 500 && status <= 599)) return retryable(kConnectFailed);
  return fatal(fmt::format("KOVI DJ rechazó la descarga (código {}).", status));
}

void record_installed(Installed& installed, const CatalogEntry& entry) {
  // Only an engine entry sets the installed variant. A name recorded again replaces its earlier
  // record.
  if (entry.kind == "engine") installed.variant = entry.variant;
  installed.files[entry.name] = InstalledFile{entry.sha256, entry.size, entry.kind};
}

util::Result<InstallOutcome> install_engine(const EngineClient& client, const account::HttpApi& api,
                                            const std::vector<CatalogEntry>& entries,
                                            const lib::DownloadControl& control, lib::EventSink* sink) {
  return InstallRun(client, api, control, sink).run(entries);
}

}  // namespace engine
