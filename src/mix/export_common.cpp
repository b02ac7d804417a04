// SPDX-License-Identifier: MIT
#include "mix/export_common.h"

#include <fmt/format.h>

#include <system_error>

#include "history/job_folders.h"
#include "util/fs.h"

namespace mix {
namespace fs = std::filesystem;
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

util::Result<ExportFolder> check_export_folder(std::string_view output_dir) {
  const auto refused = [] { return util::Error{util::ErrorCode::invalid_input, std::string(kBadJobFolder)}; };
  const auto text = lib::trimmed(output_dir);
  if (!text || text->empty() || text->front() != '/') return refused();
  const fs::path folder{std::string(*text)};
  if (!util::is_file(folder / "manifest.json")) return refused();
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec || !util::is_dir(canonical)) return refused();
  return ExportFolder{std::string(*text), std::move(canonical)};
}

std::string label_slug(std::string_view label) {
  std::string slug;
  bool in_run = false;
  for (const char c : label) {
    if (is_ascii_alnum(c)) {
      if (!in_run && !slug.empty()) slug += '-';
      slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      in_run = true;
    } else {
      in_run = false;  // bytes of non-ASCII letters only separate runs
    }
  }
  return slug.empty() ? "personalizada" : slug;
}

bool has_slug_text(std::string_view label) {
  for (const char c : label)
    if (is_ascii_alnum(c)) return true;
  return false;
}

// "-y" where "-n" (never overwrite) was: the output is a file the export
// made new and FFmpeg writes through its descriptor (OutputReservation), so
// nothing else can be overwritten, and "-n" would refuse that very file.
std::vector<std::string> base_args() { return {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"}; }

std::string graph_number(double value) { return fmt::format("{:.4f}", value); }

}  // namespace mix
