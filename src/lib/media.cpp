// SPDX-License-Identifier: MIT
#include "lib/media.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "history/job_folders.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/unicode.h"

namespace lib {
namespace fs = std::filesystem;

std::string lower_text(std::string_view text) {
  std::u32string lowered;
  // Mapped code point by code point, so the result does not depend on the process's locale.
  for (char32_t c : util::to_code_points(text)) lowered += util::lower_mapping(c);
  return util::to_utf8(lowered);
}

bool has_media_extension(std::string_view name) {
  // Only the part after the last dot counts: "a.tar.MP3" gives "mp3" and matches, while "song."
  // (empty extension) and "mp3" (no dot) do not.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = lower_text(name.substr(dot + 1));
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), ext) != kMediaExtensions.end();
}

util::Result<std::vector<std::string>> list_audio_files(const fs::path& folder) {
  // A relative folder would be read against the working folder, which the
  // page knows nothing of.
  if (!folder.is_absolute() || !util::is_dir(folder))
    return util::Error{util::ErrorCode::invalid_input, std::string(kNotAFolder)};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Only a failure to open is reported; a failure while advancing (below) ends the listing with
  // the files found so far.
  if (ec) return util::Error{util::ErrorCode::io, std::string(kFolderUnreadablePrefix) + ec.message()};

  std::vector<std::pair<std::string, std::string>> files;  // lower-case name, path text
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    // A name that is not UTF-8 would reach the page as another name.
    if (!util::is_valid_utf8(name.native())) continue;
    const std::string name_text = path_text(name);
    // A leading dot hides the file, which also drops a name such as ".mp3".
    if (name_text.starts_with('.') || !has_media_extension(name_text)) continue;
    const fs::path file = folder / name;
    // Checked after the name tests, so only media names cost a look at the file system.
    if (!util::is_file(file)) continue;
    files.emplace_back(lower_text(name_text), path_text(file));
  }
  // Pairs sort by lower-case name, then path text: "/x/Song.mp3" and "/x/song.mp3" share a key and
  // are ordered by bytes, capital first.
  std::sort(files.begin(), files.end());
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (auto& [lower, path] : files) paths.push_back(std::move(path));
  return paths;
}

std::string names_not_utf8_reason(const std::vector<std::string>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Commas between names and "y" before the last: three names give «a», «b» y «c».
    if (i > 0) list += i + 1 == names.size() ? " y " : ", ";
    list += "«" + util::utf8_lossy(names[i]) + "»";
  }
  if (names.size() == 1)
    return "el nombre de " + list +
           " no está en UTF-8 y la aplicación no puede usarlo. Cámbiale el nombre y vuelve a intentarlo.";
  return "los nombres de " + list +
         " no están en UTF-8 y la aplicación no puede usarlos. Cámbiales el nombre y vuelve a intentarlo.";
}

std::optional<std::string> bare_extension_refusal(std::string_view name) {
  // True only when the first character is the only dot: ".mp3" is refused, while ".x.mp3" and
  // "mp3" get none.
  if (name.rfind('.') != 0 || !has_media_extension(name)) return std::nullopt;
  return "No se pudo abrir el archivo: el nombre de «" + util::utf8_lossy(name) +
         "» no tiene nada delante de la extensión y la aplicación no puede usarlo. Cámbiale el nombre y vuelve a "
         "intentarlo.";
}

std::string dropped_names_not_utf8(const std::vector<std::string>& names) {
  // The opening follows the count of names, one file or several.
  return (names.size() == 1 ? "No se pudo abrir el archivo: " : "No se pudieron abrir los archivos: ") +
         names_not_utf8_reason(names);
}

std::optional<std::string> stands_for_name_not_utf8(const fs::path& path) {
  const std::string wanted = path.filename().native();
  // Only a name with a replacement character can stand for another.
  if (wanted.find("\xEF\xBF\xBD") == std::string::npos || !path.is_absolute()) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // A valid name that merely contains the replacement character is never taken; the first
    // invalid name whose lossy form matches wins.
    if (!util::is_valid_utf8(name) && util::utf8_lossy(name) == wanted)
      return "No se pudo abrir el archivo: " + names_not_utf8_reason({name});
  }
  return std::nullopt;
}

}  // namespace lib
