// SPDX-License-Identifier: MIT
#include "mix/track_check.h"

#include <algorithm>
#include <system_error>

#include "util/fs.h"

namespace mix {
namespace fs = std::filesystem;

// Components are compared in step, so "/jobs/ab" is not inside "/jobs/a". The final check makes an
// equal path count as not inside.
bool is_strictly_inside(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end();
}

util::Result<fs::path> check_track_in_job(const fs::path& job_folder, std::string_view track) {
  const auto outside = [] { return util::Error{util::ErrorCode::invalid_input, std::string(kTrackOutsideJob)}; };
  // Only absolute paths are accepted, so the working folder never takes part.
  if (track.empty() || track.front() != '/') return outside();
  std::error_code ec;
  // canonical resolves ".." and links. It fails on a missing path, which is reported as not_found.
  fs::path canonical = fs::canonical(fs::path(std::string(track)), ec);
  if (ec) return util::Error{util::ErrorCode::not_found, std::string(kTrackMissingPrefix) + std::string(track)};
  if (!is_strictly_inside(job_folder, canonical)) return outside();
  // A folder inside the job is refused too.
  if (!util::is_file(canonical)) return outside();
  return canonical;
}

}  // namespace mix
