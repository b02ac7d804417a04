// SPDX-License-Identifier: MIT
// One HTTP download of an engine package (or of one piece of a two-piece
// model) into its ".part" file in the engine data home: resumed with a byte
// range, streamed to the disk chunk by chunk, never longer than the size the
// catalog gives, and stopped by a pause or cancel request within a fraction
// of a second, also while the connection is stalled. TLS peers and host
// names are always verified. Redirects are followed one by one, each
// checked by the client's rule before it is requested.
//
// Also the names of the part files and the rules for download addresses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/catalog.h"
#include "lib/state.h"
#include "util/error.h"

namespace engine {

inline constexpr std::string_view kDownloadsFolder = "downloads";
// The connect-failure text of every transient download failure.
inline constexpr std::string_view kConnectFailed = kServiceUnreachable;
inline constexpr std::string_view kInvalidLink =
    "KOVI DJ no devolvió un enlace de descarga válido. Inténtalo más tarde.";
inline constexpr std::string_view kDiskWriteFailed = "No se pudo escribir en el disco: ";

enum class Interruption { pause, cancel };

// The result of one download attempt.
struct AttemptOutcome {
  enum class Kind { complete, retry, access_refused, fatal, interrupted };
  Kind kind = Kind::complete;
  std::string message;  // retry, access_refused and fatal
  Interruption interruption = Interruption::pause;
  // The system's words where `message` is a sentence that leaves them out.
  std::string detail = {};

  static AttemptOutcome complete() { return {}; }
  static AttemptOutcome retry(std::string_view m) { return {Kind::retry, std::string(m), Interruption::pause}; }
  static AttemptOutcome access_refused(std::string_view m) {
    return {Kind::access_refused, std::string(m), Interruption::pause};
  }
  static AttemptOutcome fatal(std::string m, std::string detail = {}) {
    return {Kind::fatal, std::move(m), Interruption::pause, std::move(detail)};
  }
  static AttemptOutcome interrupted(Interruption i) { return {Kind::interrupted, {}, i}; }
};

// Whether to follow a redirect: the chain so far (the first address and the
// redirects already followed) and the next address, resolved.
using RedirectRule = std::function<bool(const std::vector<std::string>& chain, const std::string& next)>;

struct DownloadClient {
  DownloadClientSettings settings;
  RedirectRule follow;
};

// The package downloads' client: up to max_redirects redirects, each to an
// https address or an http address of this machine (127.0.0.1, localhost).
DownloadClient package_client(const DownloadClientSettings& settings);
// The two-piece downloads' client: a redirect is followed while the chain
// holds at most 9 addresses and the next one passes the model hub rule.
DownloadClient piece_client(const DownloadClientSettings& settings, std::vector<std::string> hub_hosts);

// Gets the bytes in the part file: after the first received chunk, then at
// most every 250 ms, and when the last byte is written.
using ProgressFn = std::function<void(std::uint64_t bytes)>;

// One attempt: GET `url` into `part` (appending to what it holds with a
// Range request), at most `expected` bytes in all. Complete when the part
// file holds exactly `expected` bytes. Blocks until then, a failure, or a
// request of `control` (looked at before the request, after every chunk,
// and at least every 100 ms while waiting).
AttemptOutcome stream_to_part_file(const std::string& url, const std::filesystem::path& part, std::uint64_t expected,
                                   const DownloadClient& client, const lib::DownloadControl& control,
                                   const ProgressFn& progress);

// The request set in `control`, a cancel winning over a pause.
std::optional<Interruption> requested_stop(const lib::DownloadControl& control);

// downloads/<name>.part
std::filesystem::path part_path(const std::filesystem::path& engine_home, std::string_view name);
// downloads/<name>.<piece>.part, piece "weights", "config" or "meta".
std::filesystem::path piece_path(const std::filesystem::path& engine_home, std::string_view name,
                                 std::string_view piece);
// Removes the three piece files of the entry; errors are ignored.
void remove_piece_files(const std::filesystem::path& engine_home, std::string_view name);
// Removes every part and piece file of downloads/ (the files ending in
// ".part"); errors are ignored.
void remove_part_files(const std::filesystem::path& engine_home);
// The size of downloads/<name>.part; 0 when it does not exist.
std::uint64_t part_bytes(const std::filesystem::path& engine_home, std::string_view name);

// An absolute address, or one relative to the service resolved against its
// base, that uses https (or http to 127.0.0.1 or localhost); the address
// written out in full, or kInvalidLink.
util::Result<std::string> check_download_url(std::string_view service_base, std::string_view url);
// https, no user name, password or explicit port, and a host that is one
// of `hosts` or ends with "." and one of them (letter case aside).
bool is_model_hub_url(std::string_view url, const std::vector<std::string>& hosts);

}  // namespace engine
