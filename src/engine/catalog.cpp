// SPDX-License-Identifier: MIT
#include "engine/catalog.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "engine/package.h"
#include "lib/app_config.h"
#include "lib/app_info.h"
#include "system_report/system_report.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/minisign.h"
#include "util/text.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"catalog"};
using util::Json;

// A signed catalog far larger than this is not the service's.
constexpr std::size_t kMaxCatalogFileBytes = 16u << 20;

// Every parse and verification failure maps to this one kCatalogInvalid text under invalid_input,
// so callers cannot tell which member failed.
util::Error invalid() { return util::Error{util::ErrorCode::invalid_input, std::string(kCatalogInvalid)}; }

bool is_hex64(std::string_view s) {
  // Only lower-case digits pass, so callers lower-case first, as sha_member does.
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A JSON integer above 0.
std::optional<std::uint64_t> positive_integer(const Json& v) {
  // A value 0 is refused like a missing one. A negative integer, a float such as 1.5 or a string
  // such as "5" also gives none.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n > 0 ? std::optional<std::uint64_t>(n) : std::nullopt;
  }
  // Values built in code rather than parsed may hold a signed integer.
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// An absent key and a value that is not a positive integer both give none.
std::optional<std::uint64_t> positive_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return positive_integer(*it);
}

// A string member lower-cased and 64 hexadecimal digits.
std::optional<std::string> sha_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // Upper-case digits are accepted and stored lower-case, so later checksum comparisons see one
  // case.
  std::string sha = util::ascii_lower(it->get<std::string>());
  if (!is_hex64(sha)) return std::nullopt;
  return sha;
}

bool valid_name(std::string_view name) {
  // "engine-cpu-1.zip" passes. ".hidden.zip", "a..b.zip", "a/b.zip" and "x.tar" are refused: a
  // leading dot, "..", any character outside letters, digits, '-', '.' and '_', or a name not
  // ending in ".zip".
  if (!name.ends_with(".zip") || name.starts_with('.') || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// A string member must be one of `allowed` (an empty or unknown text makes
// the entry invalid); absent or of another type, the default applies.
util::Result<std::string> choice(const Json& object, const char* key, std::initializer_list<std::string_view> allowed,
                                 std::string fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  const std::string value = it->get<std::string>();
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return invalid();
  return value;
}

std::string default_variant(std::string_view name) {
  // The tests run in order, so the first marker found wins. For example, "engine-cuda-1.zip" gives
  // "cuda" and "models-x.zip" gives "any".
  if (name.find("-cuda-") != std::string_view::npos) return "cuda";
  if (name.find("-directml-") != std::string_view::npos) return "directml";
  if (name.find("-cpu-") != std::string_view::npos) return "cpu";
  if (name.find("-macos-arm64") != std::string_view::npos) return "macos-arm64";
  const std::string platform = "-" + std::string(kPlatformVariant);
  if (kPlatformVariant != "macos-arm64" && name.find(platform) != std::string_view::npos)
    return std::string(kPlatformVariant);
  return "any";
}

// Standard base64 of UTF-8 text, white space at either end ignored.
std::optional<std::string> decode_text(std::string_view text) {
  // Both the input and the decoded bytes must be valid UTF-8, since the key and signature decode
  // to text files.
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto decoded = util::base64_decode(util::trim_unicode_space(text));
  if (!decoded || !util::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

// The checks run in order and the first failure returns kCatalogInvalid. Defaults follow the name:
// "models-demucs-v4.zip" without kind or unpack_to becomes kind "models" and unpack_to "hf-home",
// while "engine-cpu.zip" becomes "engine" for both.
util::Result<CatalogEntry> parse_catalog_entry(const Json& value) {
  if (!value.is_object()) return invalid();
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return invalid();
  CatalogEntry entry;
  entry.name = name->get<std::string>();
  if (!valid_name(entry.name)) return invalid();
  auto size = positive_member(value, "size");
  if (!size) return invalid();
  entry.size = *size;
  auto sha = sha_member(value, "sha256");
  if (!sha) return invalid();
  entry.sha256 = *sha;
  auto kind = choice(value, "kind", {"engine", "models"}, entry.name.starts_with("engine-") ? "engine" : "models");
  if (!kind) return kind.error();
  entry.kind = *kind;
  // The allowed list also holds kPlatformVariant, so a Linux build accepts its own "linux-…"
  // variant.
  auto variant = choice(value, "variant", {"cuda", "directml", "cpu", "macos-arm64", kPlatformVariant, "any"},
                        default_variant(entry.name));
  if (!variant) return variant.error();
  entry.variant = *variant;
  auto unpack_to = choice(value, "unpack_to", {"engine", "models", "hf-home"},
                          entry.kind == "engine"                  ? "engine"
                          : entry.name.starts_with("models-demucs") ? "hf-home"
                                                                    : "models");
  if (!unpack_to) return unpack_to.error();
  entry.unpack_to = *unpack_to;
  // A missing or non-array profiles member leaves the list empty, and non-string elements are
  // skipped without failing the entry.
  if (auto profiles = value.find("profiles"); profiles != value.end() && profiles->is_array())
    for (const auto& p : *profiles)
      if (p.is_string()) entry.profiles.push_back(p.get<std::string>());
  return entry;
}

util::Result<Catalog> parse_catalog(const Json& value) {
  if (!value.is_object()) return invalid();
  auto files = value.find("files");
  if (files == value.end() || !files->is_array()) return invalid();
  Catalog catalog;
  // A numeric version is kept as its JSON text (3 becomes "3"). Any other type leaves the version
  // empty.
  if (auto version = value.find("version"); version != value.end()) {
    if (version->is_string()) catalog.version = version->get<std::string>();
    else if (version->is_number()) catalog.version = version->dump();
  }
  // One invalid entry fails the whole catalog.
  for (const auto& element : *files) {
    auto entry = parse_catalog_entry(element);
    if (!entry) return entry.error();
    catalog.files.push_back(std::move(*entry));
  }
  // The two-piece offer needs its configuration package in the same catalog.
  for (std::size_t i = 0; i < catalog.files.size(); ++i) {
    const Json& element = (*files)[i];
    auto external = element.find("external");
    auto config = element.find("config_package");
    if (external == element.end() || !external->is_object() || config == element.end() || !config->is_string()) continue;
    auto file = external->find("file");
    auto size = positive_member(*external, "size");
    auto sha = sha_member(*external, "sha256");
    if (file == external->end() || !file->is_string() || !size || !sha) continue;
    const std::string config_name = config->get<std::string>();
    auto named = std::find_if(catalog.files.begin(), catalog.files.end(),
                              [&](const CatalogEntry& e) { return e.name == config_name; });
    if (named == catalog.files.end()) continue;
    // The config package's checksum and size are taken from the named catalog entry, not from the
    // external object.
    catalog.files[i].external = ExternalFile{file->get<std::string>(), *sha, named->sha256, *size, named->size};
  }
  return catalog;
}

util::Result<Catalog> verify_catalog(std::string_view catalog_text, std::string_view signature_text,
                                     std::string_view key_text) {
  // Both texts are decoded before either is used. When both fail, the log names the key.
  auto key = decode_text(key_text);
  auto signature = decode_text(signature_text);
  if (!key || !signature) {
    kLog("{} is not base64 text", key ? "signature" : "key");
    return invalid();
  }
  // The signature covers the raw text byte for byte, so parsing happens only after it holds.
  if (auto verified = util::minisign_verify(catalog_text, *signature, *key); !verified) {
    kLog("signature refused: {}", verified.error().message);
    return invalid();
  }
  auto doc = util::read_json_sorted(catalog_text);
  if (!doc || !doc->is_object()) return invalid();
  // A signed catalog must carry a positive issued_at. parse_catalog alone leaves it 0.
  auto issued_at = positive_member(*doc, "issued_at");
  if (!issued_at) return invalid();
  auto catalog = parse_catalog(*doc);
  if (!catalog) return catalog;
  catalog->issued_at = *issued_at;
  return catalog;
}

std::optional<std::string> public_key_from_config(std::string_view config_json) {
  auto config = util::read_json_sorted(config_json);
  if (!config) return std::nullopt;
  const Json* at = &*config;
  // The walk goes plugins, then updater, then pubkey. A missing level or a non-object on the way
  // gives none.
  for (const char* key : {"plugins", "updater", "pubkey"}) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

const std::optional<std::string>& updater_public_key() {
  // A function-local static is initialised once, and C++ makes that thread-safe. Later calls
  // return the same value.
  static const std::optional<std::string> key = public_key_from_config(lib::app_config_json());
  return key;
}

util::Result<EngineClient> engine_client(const lib::EngineManager& engine, account::Account& account,
                                         const account::HttpApi& api) {
  auto identity = account.identity_json();
  // No identity means signed out, answered with the kSignedOut code rather than a message.
  if (!identity) return util::Error{util::ErrorCode::invalid_input, std::string(kSignedOut)};
  EngineClient client;
  client.client.user_agent = std::string(lib::kUserAgent);
  client.api_base = api.base;
  client.engine_home = engine.engine_home;
  client.free_bytes = system_report::free_disk_mb(engine.engine_home);
  // The key comes from the download config first, then from the embedded updater key, and
  // otherwise is an empty text.
  client.public_key = engine.download_config.catalog_key.value_or(updater_public_key().value_or(""));
  client.client.ca_file = engine.download_config.ca_file;
  client.client.connect_to = engine.download_config.connect_to;
  client.model_hub_hosts = engine.download_config.model_hub_hosts;
  client.identity = std::move(*identity);
  return client;
}

std::optional<Catalog> load_signed_catalog(const fs::path& engine_home, std::string_view key_text) {
  // The read is limited to kMaxCatalogFileBytes (16 MiB).
  auto text = util::read_file(engine_home / kSignedCatalogFileName, kMaxCatalogFileBytes);
  if (!text) return std::nullopt;
  // A member twice makes the file unusable; the reader refuses it.
  auto doc = util::read_json_sorted(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto schema = doc->find("schema");
  auto catalog = doc->find("catalog");
  auto signature = doc->find("signature");
  // The schema must equal kSignedCatalogSchema exactly. Any other layout counts as no stored
  // catalog.
  if (schema == doc->end() || catalog == doc->end() || signature == doc->end() || !schema->is_string() ||
      !catalog->is_string() || !signature->is_string() || schema->get<std::string>() != kSignedCatalogSchema)
    return std::nullopt;
  // The stored file is verified again with the current key, so a changed or differently signed
  // file is treated as absent.
  auto verified = verify_catalog(catalog->get<std::string>(), signature->get<std::string>(), key_text);
  if (!verified) return std::nullopt;
  return std::move(*verified);
}

util::Result<Catalog> fetch_catalog(const EngineClient& client, const account::HttpApi& api) {
  auto reply = api.post_json(client.api_base + std::string(kCatalogRoute), client.identity);
  if (!reply) return util::Error{util::ErrorCode::network, std::string(kServiceUnreachable)};
  const auto status = reply->status;
  // These statuses mean the session is refused (kSessionInvalid). Any other non-200 status, like a
  // failed request, reads as the service being unreachable.
  if (status == 401 || status == 403 || status == 404 || status == 409)
    return util::Error{util::ErrorCode::invalid_input, std::string(kSessionInvalid)};
  if (status != 200) return util::Error{util::ErrorCode::network, std::string(kServiceUnreachable)};
  const Json& body = reply->body;
  if (!body.is_object()) return invalid();
  auto raw = body.find("catalog_raw");
  auto signature = body.find("signature");
  if (raw == body.end() || signature == body.end() || !raw->is_string() || !signature->is_string()) return invalid();
  const std::string catalog_raw = raw->get<std::string>();
  const std::string signature_text = signature->get<std::string>();
  auto catalog = verify_catalog(catalog_raw, signature_text, client.public_key);
  if (!catalog) return catalog;

  // Never back to an older catalog than the one stored.
  if (auto stored = load_signed_catalog(client.engine_home, client.public_key);
      stored && stored->issued_at > catalog->issued_at) {
    kLog("refused: issued_at {} is older than the stored {}", catalog->issued_at, stored->issued_at);
    return invalid();
  }

  // Errors creating the folder are ignored. A failed write is only logged, and the verified
  // catalog is still returned.
  std::error_code ec;
  fs::create_directories(client.engine_home, ec);
  // The raw catalog text is stored unchanged beside its signature, so load_signed_catalog can
  // verify the same bytes later.
  util::OrderedJson file{{"schema", kSignedCatalogSchema}, {"catalog", catalog_raw}, {"signature", signature_text}};
  if (auto stored = write_file_atomic(client.engine_home / kSignedCatalogFileName, file.dump()); !stored)
    kLog("store: {}", stored.error().message);
  return catalog;
}

std::vector<CatalogEntry> model_files_for_profile(const std::vector<CatalogEntry>& entries, std::string_view variant,
                                                  std::string_view profile) {
  std::vector<CatalogEntry> out;
  // An entry must pass all three tests: an on-demand model, of the variant or "any", and listing
  // the profile.
  for (const auto& e : entries)
    if (is_on_demand_model(e) && variant_matches(e.variant, variant) &&
        std::find(e.profiles.begin(), e.profiles.end(), profile) != e.profiles.end())
      out.push_back(e);
  return out;
}

std::vector<CatalogEntry> missing_model_files(const fs::path& engine_home, const std::vector<CatalogEntry>& entries,
                                              std::string_view profile) {
  // The engine package decides, as at the separation start that asks.
  if (!engine_installed(engine_home)) return {};
  // With no installed record, the variant defaults to "cpu" and every matching model counts as
  // missing.
  const Installed installed = load_installed(engine_home).value_or(Installed{});
  const std::string variant = installed.variant.value_or("cpu");
  std::vector<CatalogEntry> out;
  for (auto& e : model_files_for_profile(entries, variant, profile))
    if (!installed_matches(installed, e)) out.push_back(std::move(e));
  return out;
}

bool local_catalog_complete(const fs::path& engine_home, std::string_view profile) {
  // The local catalog is unsigned and read only. When the engine is not installed,
  // missing_model_files is empty, so any catalog.json that parses answers true.
  auto text = util::read_file(engine_home / kLocalCatalogFileName, kMaxCatalogFileBytes);
  if (!text) return false;
  auto doc = util::read_json_sorted(*text);
  if (!doc) return false;
  auto catalog = parse_catalog(*doc);
  return catalog && missing_model_files(engine_home, catalog->files, profile).empty();
}

std::vector<CatalogEntry> pending_files(const std::vector<CatalogEntry>& entries, const Installed& installed) {
  std::vector<CatalogEntry> out;
  for (const auto& e : entries)
    if (!installed_matches(installed, e)) out.push_back(e);
  return out;
}

bool is_on_demand_model(const CatalogEntry& entry) {
  // "models-demucs-x.zip" is not on demand: it starts with "models-", not "model-".
  return entry.kind == "models" && entry.name.starts_with("model-");
}

bool variant_matches(std::string_view entry_variant, std::string_view variant) {
  // An entry of variant "any" matches every machine variant.
  return entry_variant == "any" || entry_variant == variant;
}

bool installed_matches(const Installed& installed, const CatalogEntry& entry) {
  auto it = installed.files.find(entry.name);
  // An entry matches only when its name is recorded and its checksum equals the catalog's.
  return it != installed.files.end() && it->second.sha256 == entry.sha256;
}

}  // namespace engine
