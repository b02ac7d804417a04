// SPDX-License-Identifier: MIT
// The self-updater: the release manifest of the maker's service, the
// download of a newer release with progress, its minisign signature checked
// with the application's own key before anything is written, and the
// installed files replaced one by one through a temporary sibling and a
// rename (the running program keeps its open file). Restarting into the new
// version is the shell's.
//
// The manifest (GET <service>/trako/app-update/latest.json):
//   {"version": "0.3.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig text>"}}}
// The archive is a ZIP of the files of the install folder (the folder that
// holds the program), by their paths relative to it; regular files and
// folders only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace updater_cmds {

inline constexpr std::string_view kManifestRoute = "/trako/app-update/latest.json";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// Archives larger than this are refused while downloading.
inline constexpr std::uint64_t kMaxArchiveBytes = 1ull << 30;

struct UpdaterConfig {
  std::string manifest_url;
  // Base64 of the minisign public-key file (as in the application config).
  std::string public_key;
  std::string current_version;
  // The program's file as this run was started from it; its folder is the
  // install folder that an update replaces files in.
  std::filesystem::path executable;
};

// A newer release offered by the manifest.
struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the signature file's text
};

// Semantic-version order of two texts ("v" prefix allowed); texts that do
// not parse compare equal. Negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

// What a check answers where updates cannot be installed; the English
// reason goes with it as the error's detail.
inline constexpr std::string_view kSystemPackageText =
    "esta versión se instaló con el gestor de paquetes del sistema, que es el que la actualiza";
inline constexpr std::string_view kUnavailableText = "esta instalación no puede actualizarse sola";

// Why updates cannot be installed here.
struct Unavailable {
  // The install folder or the program file is one this user may not write
  // (refused, or on a read-only file system): the program came with the
  // system's package manager, which is also what updates it.
  bool system_package = false;
  // In English, for the log.
  std::string reason;
};

// None when updates can be installed here.
std::optional<Unavailable> unavailable_reason(const UpdaterConfig& config);

// The manifest's release for this platform when it is newer than the
// running version; none when it is not. Errors are Spanish texts.
util::Result<std::optional<Release>> parse_manifest(std::string_view body, std::string_view current_version);

// GETs and reads the manifest. Blocks; run it off the main thread. A failure
// is a Spanish text, with the system's own words after a colon where there
// are any.
util::Result<std::optional<Release>> check_for_update(const UpdaterConfig& config);

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// Downloads the archive and verifies its signature with the configured key;
// answers the verified bytes. Nothing is written to disk. Blocks.
util::Result<std::string> download_release(const UpdaterConfig& config, const Release& release,
                                           const DownloadEvents& events);

// Verifies `archive` against the base64 signature with the base64 key.
util::Result<void> verify_archive(std::string_view archive, std::string_view signature_b64, std::string_view key_b64);

// Replaces the install folder's files with the verified archive's: every
// file is first written whole beside its target (".<name>.update-<hex>"),
// flushed, and only when all are written are they renamed into place. A
// failure before the renames leaves every installed file as it was.
util::Result<void> install_archive(const std::filesystem::path& install_dir, std::string_view archive);

}  // namespace updater_cmds
