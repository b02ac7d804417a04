// SPDX-License-Identifier: MIT
// The probe helpers every platform shares: commands with a deadline, the
// "key: value" readers and the free disk space.
#include <sys/statvfs.h>

#include <charconv>
#include <system_error>

#include "system_report/system_report.h"
#include "util/child_process.h"
#include "util/text.h"

namespace system_report {
namespace fs = std::filesystem;

std::optional<std::string> run_with_deadline(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  util::SpawnOptions options;
  options.in = util::Stdio::null;
  // A group of its own, so that the kill at the deadline also reaches what
  // the program started (a wrapper script's children).
  options.new_session = true;
  auto ran = util::run_captured(argv, options, kCommandDeadline);
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  if (!util::is_valid_utf8(ran->out)) return std::nullopt;
  return std::move(ran->out);
}

namespace {

// The trimmed value of a line whose trimmed part before its first ":" is `key`.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (util::trim_unicode_space(util::utf8_lossy(line.substr(0, colon))) != key) return std::nullopt;
  return line.substr(colon + 1);
}

}  // namespace

std::optional<std::string> find_key_text(std::string_view text, std::string_view key) {
  for (std::string_view line : util::split_lines(text)) {
    auto value = value_of(line, key);
    if (!value) continue;
    const std::string clean = util::utf8_lossy(*value);
    const std::string_view trimmed = util::trim_unicode_space(clean);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> find_key_number(std::string_view text, std::string_view key) {
  for (std::string_view line : util::split_lines(text)) {
    auto value = value_of(line, key);
    if (!value) continue;
    const std::string clean = util::utf8_lossy(*value);
    std::string_view v = util::trim_unicode_space(clean);
    while (v.ends_with('.')) v.remove_suffix(1);
    if (auto n = parse_unsigned(v)) return n;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> free_disk_mb(const fs::path& folder) {
  // A folder that does not exist yet (the jobs folder before the first job)
  // is measured on its nearest existing parent.
  fs::path p = folder;
  for (;;) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
  // statvfs in place of running df: the same "available" figure (blocks an
  // unprivileged user may fill), without a process.
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t kib = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize / 1024;
  // df's figure in 1024-byte blocks must stay below 2^54 to count.
  if (kib >= (std::uint64_t{1} << 54)) return std::nullopt;
  return kib * 1024;
}

}  // namespace system_report
