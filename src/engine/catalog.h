// SPDX-License-Identifier: MIT
// The signed engine catalog: what may be downloaded into the engine data
// home. The service hands out the catalog text with a minisign signature by
// the application's key; a catalog is taken only when the signature holds
// and it is not older than the one stored (catalog.signed.json, verified
// again on every load). catalog.json is an unsigned local fall-back that is
// only read. Also the catalog queries of the installer and the separation
// start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "account/http_api.h"
#include "engine/installed.h"
#include "lib/state.h"
#include "util/error.h"
#include "util/json_read.h"

namespace engine {

inline constexpr std::string_view kCatalogInvalid = "El catálogo de descargas no es válido. Inténtalo más tarde.";
inline constexpr std::string_view kServiceUnreachable =
    "No se pudo conectar con KOVI DJ. Revisa tu conexión a internet e inténtalo de nuevo.";
inline constexpr std::string_view kSessionInvalid =
    "Tu sesión ya no es válida. Vuelve a iniciar sesión para descargar el motor.";
// Not a message: a code that callers pass on unchanged.
inline constexpr std::string_view kSignedOut = "TRAKO_SIGNED_OUT";

inline constexpr std::string_view kSignedCatalogFileName = "catalog.signed.json";
inline constexpr std::string_view kLocalCatalogFileName = "catalog.json";
inline constexpr std::string_view kSignedCatalogSchema = "trako.signed-catalog@1";
inline constexpr std::string_view kCatalogRoute = "/trako/files/catalog";

// The engine variant of the machine this build runs on: the catalog lists
// one engine per variant. macOS on Apple Silicon is "macos-arm64"; a Linux
// build names its architecture.
#if defined(__APPLE__)
inline constexpr std::string_view kPlatformVariant = "macos-arm64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformVariant = "linux-aarch64";
#else
inline constexpr std::string_view kPlatformVariant = "linux-x86_64";
#endif

// A package also offered as a checkpoint file on the model hub plus a small
// configuration package.
struct ExternalFile {
  std::string file;
  std::string sha256;
  std::string config_sha256;
  std::uint64_t size = 0;
  std::uint64_t config_size = 0;
  bool operator==(const ExternalFile&) const = default;
};

struct CatalogEntry {
  std::string name;
  std::string sha256;     // 64 lower-case hexadecimal digits
  std::string kind;       // "engine" or "models"
  std::string variant;    // "cuda", "directml", "cpu", "macos-arm64", the platform's, or "any"
  std::string unpack_to;  // "engine", "models" or "hf-home"
  std::vector<std::string> profiles;
  std::optional<ExternalFile> external;
  std::uint64_t size = 0;
  bool operator==(const CatalogEntry&) const = default;
};

struct Catalog {
  std::string version;
  std::vector<CatalogEntry> files;
  std::uint64_t issued_at = 0;  // 0 for a catalog read without signature
  bool operator==(const Catalog&) const = default;
};

// The HTTP client settings of the downloads.
struct DownloadClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds read_timeout{45'000};  // a read that delivers nothing this long fails
  long max_redirects = 10;
  std::optional<std::filesystem::path> ca_file;  // none: the system's certificate authorities
  std::vector<std::string> connect_to;           // libcurl CONNECT_TO entries
};

// What one install, status query or separation start needs of the engine
// service while a user is signed in.
struct EngineClient {
  std::optional<std::uint64_t> free_bytes;  // of the engine data home's volume, measured once
  std::filesystem::path engine_home;
  std::string api_base;
  std::string public_key;  // the catalog verifying key; empty when the config has none
  std::chrono::milliseconds retry_delay{3'000};
  std::uint32_t max_attempts = 4;
  util::Json identity;  // the body of every catalog and link request
  DownloadClientSettings client;
  std::vector<std::string> model_hub_hosts;  // where a two-piece checkpoint may come from
};

// Needs a signed-in account; else the error kSignedOut.
util::Result<EngineClient> engine_client(const lib::EngineManager& engine, account::Account& account,
                                         const account::HttpApi& api);

// The verifying key of the embedded application config
// ("/plugins/updater/pubkey"), read once per process; none when the config
// has none.
const std::optional<std::string>& updater_public_key();
// The same read of a given config text.
std::optional<std::string> public_key_from_config(std::string_view config_json);

// The signature (base64 of a minisign signature file) over the exact
// catalog text, checked with the key (base64 of a minisign public-key
// file), then the catalog with its issued_at. Every failure: kCatalogInvalid.
util::Result<Catalog> verify_catalog(std::string_view catalog_text, std::string_view signature_text,
                                     std::string_view key_text);
// The members of a catalog value (no issued_at); kCatalogInvalid on failure.
util::Result<Catalog> parse_catalog(const util::Json& value);
util::Result<CatalogEntry> parse_catalog_entry(const util::Json& value);

// catalog.signed.json of the engine data home, verified; none when missing,
// unreadable, damaged or not verifying.
std::optional<Catalog> load_signed_catalog(const std::filesystem::path& engine_home, std::string_view key_text);

// Asks the service for the catalog, verifies it, refuses one older than the
// stored catalog, and stores it. Blocks on the network: run it on a task.
util::Result<Catalog> fetch_catalog(const EngineClient& client, const account::HttpApi& api);

// catalog.json parses and lists no model package of the profile that is
// still missing.
bool local_catalog_complete(const std::filesystem::path& engine_home, std::string_view profile);

// The on-demand model packages of the profile not installed yet (empty
// while the engine itself is not installed).
std::vector<CatalogEntry> missing_model_files(const std::filesystem::path& engine_home,
                                              const std::vector<CatalogEntry>& entries, std::string_view profile);
// The entries, in catalog order, not installed with the same checksum.
std::vector<CatalogEntry> pending_files(const std::vector<CatalogEntry>& entries, const Installed& installed);
// The on-demand model packages of the profile for the variant, in catalog order.
std::vector<CatalogEntry> model_files_for_profile(const std::vector<CatalogEntry>& entries, std::string_view variant,
                                                  std::string_view profile);

bool is_on_demand_model(const CatalogEntry& entry);
bool variant_matches(std::string_view entry_variant, std::string_view variant);
bool installed_matches(const Installed& installed, const CatalogEntry& entry);

}  // namespace engine
