// SPDX-License-Identifier: MIT
// The media files a song can come from, and the listing of a folder the
// user dropped or picked.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lib {

// Compared in lower case, in this order.
inline constexpr std::array<std::string_view, 16> kMediaExtensions = {
    "mp3", "wav", "flac", "m4a", "aac", "ogg", "wma", "aiff", "aif", "opus", "mp4", "mov", "mkv", "webm", "avi", "m4v"};

inline constexpr std::string_view kNotAFolder = "No es una carpeta.";
inline constexpr std::string_view kFolderUnreadablePrefix = "No se pudo leer la carpeta: ";

// Whether a file name's extension (after its last ".") is a media one.
bool has_media_extension(std::string_view name);

// The text in lower case (Unicode's full mapping, outside any locale).
std::string lower_text(std::string_view text);

// The media files directly inside `folder` (regular files, links followed;
// no hidden ones, none whose name is not UTF-8), sorted by lower-case name,
// then by path text. Fails with kNotAFolder when `folder` is not a folder
// (or is relative), or with kFolderUnreadablePrefix and the system's text.
util::Result<std::vector<std::string>> list_audio_files(const std::filesystem::path& folder);

// Names that are not UTF-8 cannot reach the page: a path in JSON is text,
// and its replacement characters name no file.

// Why such files are refused, after "No se pudo abrir el archivo: ": their
// names as the user sees them (invalid bytes as U+FFFD), and what to do.
std::string names_not_utf8_reason(const std::vector<std::string>& names);

// A file named only a dot and a media extension (".mp3"): the system and
// the engine read it as a hidden file with no extension, and no type. Its
// refusal, a whole sentence; none for any other name.
std::optional<std::string> bare_extension_refusal(std::string_view name);

// The refusal of dropped files with such names: a whole sentence.
std::string dropped_names_not_utf8(const std::vector<std::string>& names);

// For a path from the page that names no file: the refusal when it stands
// for a file of its folder whose name is not UTF-8 (the page got that name
// with replacement characters); none otherwise.
std::optional<std::string> stands_for_name_not_utf8(const std::filesystem::path& path);

}  // namespace lib
