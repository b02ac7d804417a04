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
  for (char32_t c : util::to_code_points(text)) lowered += util::lower_mapping(c);
  return util::to_utf8(lowered);
}

bool has_media_extension(std::string_view name) {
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
  if (ec) return util::Error{util::ErrorCode::io, std::string(kFolderUnreadablePrefix) + ec.message()};

  std::vector<std::pair<std::string, std::string>> files;  // lower-case name, path text
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    const std::string name_text = path_text(name);
    if (name_text.starts_with('.') || !has_media_extension(name_text)) continue;
    const fs::path file = folder / name;
    if (!util::is_file(file)) continue;
    files.emplace_back(lower_text(name_text), path_text(file));
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (auto& [lower, path] : files) paths.push_back(std::move(path));
  return paths;
}

}  // namespace lib
