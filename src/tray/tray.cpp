// SPDX-License-Identifier: MIT
#include "tray/tray.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/modes.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/text.h"

namespace tray {
namespace {

// Counted in code points, not bytes.
constexpr std::size_t kMaxLabelChars = 40;
constexpr std::string_view kNoLabel = "una canción";
constexpr std::string_view kNoRequester = "Tu IA";
constexpr std::string_view kSeparator = " · ";

// Only these two statuses count, so records in any other status are never shown by the tray.
bool is_active(lib::JobStatus status) { return status == lib::JobStatus::queued || status == lib::JobStatus::running; }

}  // namespace

void add_job_label(JobLabels& labels, std::string_view job_id, std::string label) {
  // Dropping the job's old entry first moves a relabelled job to the newest end, so it is not the
  // next one evicted.
  std::erase_if(labels, [&](const auto& pair) { return pair.first == job_id; });
  while (labels.size() >= kMaxJobLabels) labels.pop_front();
  labels.emplace_back(std::string(job_id), std::move(label));
}

std::optional<std::string> find_job_label(const JobLabels& labels, std::string_view job_id) {
  // Returns the first match. add_job_label never leaves two entries for one id.
  for (const auto& [id, label] : labels)
    if (id == job_id) return label;
  return std::nullopt;
}

std::string file_stem(std::string_view path) {
  // Both separators are accepted: "C:\music\a.b.mp3" gives "a.b". A name such as ".mp3" gives "",
  // which job_label then replaces.
  const auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

std::string truncate_label(std::string_view label) {
  // Trimmed first, then counted in code points: 41 characters become the first 39 plus "…", which
  // is 40 in all.
  const std::u32string chars = util::to_code_points(util::trim_unicode_space(label));
  if (chars.size() <= kMaxLabelChars) return util::to_utf8(chars);
  return util::to_utf8(std::u32string_view(chars).substr(0, kMaxLabelChars - 1)) + "…";
}

std::optional<std::string_view> mode_label(const std::optional<std::string>& profile) {
  if (!profile) return std::nullopt;
  // The first mode in table order whose id or profile matches wins.
  for (const auto& mode : lib::kModeTable)
    if (mode.id == *profile || mode.profile == *profile) return mode.name;
  return std::nullopt;
}

std::string escape_menu_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // "a_b" becomes "a__b".
    if (c == '_') out += '_';
  }
  return out;
}

int running_level(std::uint32_t pct) {
  const std::uint32_t p = std::min<std::uint32_t>(pct, 100);
  // (p * 3936) >> 16 is about p / 16.65, capped at 5, plus 1. So 0–16 % gives level 1, 17 gives 2,
  // 34 gives 3, 50 gives 4, 67 gives 5, and 84–100 gives 6, the base icon.
  return static_cast<int>(std::min<std::uint32_t>((p * 3936) >> 16, 5)) + 1;
}

std::string job_label(const lib::JobRecord& record, const JobLabels& labels) {
  std::string label = find_job_label(labels, record.id).value_or("");
  if (label.empty() && record.request) label = file_stem(record.request->input);
  // A stored label or stem made only of blanks is replaced as well.
  if (util::trim_unicode_space(label).empty()) label = kNoLabel;
  return truncate_label(label);
}

const lib::JobRecord* active_record(const lib::JobQueue& queue) {
  // The search runs from the back, so the last queued or running record in queue order is the one
  // chosen.
  const auto it = std::find_if(queue.rbegin(), queue.rend(), [](const lib::JobRecord& r) { return is_active(r.status); });
  return it == queue.rend() ? nullptr : &*it;
}

TrayDisplay display_for(const lib::JobQueue& queue, const JobLabels& labels) {
  const lib::JobRecord* active = active_record(queue);
  if (!active) return TrayDisplay{};
  const lib::JobRecord& record = *active;

  const std::string label = job_label(record, labels);

  std::optional<std::string> requester;
  // A requester is set only for AI jobs, named "Tu IA" when none is recorded. Other jobs use the
  // short form and show no mode.
  if (record.ai) requester = record.requester.value_or(std::string(kNoRequester));
  // A missing percentage counts as 0 and is capped at 100.
  const std::uint32_t progress = std::min<std::uint32_t>(record.pct.value_or(0), 100);
  const bool running = record.status == lib::JobStatus::running;

  TrayDisplay d;
  d.tooltip = running ? fmt::format("TRAKO · Separando «{}» · {} %", label, progress)
                      : fmt::format("TRAKO · Preparando «{}»", label);
  d.icon_level = running ? running_level(progress) : 1;
  std::vector<std::string> parts;
  if (!requester) {
    parts.push_back(fmt::format("{} «{}»", running ? "Separando" : "Preparando", label));
  } else {
    parts.push_back(fmt::format("{} está {} «{}»", *requester, running ? "separando" : "preparando", label));
    if (auto mode = mode_label(record.profile)) parts.emplace_back(*mode);
  }
  if (running) parts.push_back(fmt::format("{} %", progress));
  // For example, "Tu IA está separando «x» · <mode name> · 42 %", or just "Preparando «x»".
  d.activity = fmt::format("{}", fmt::join(parts, kSeparator));
  return d;
}

void label_job(const lib::ManagedState& state, std::string_view job_id, std::string_view input) {
  auto tray = state.try_get<TrayState>();
  if (!tray) return;
  tray->job_labels.with([&](JobLabels& labels) { add_job_label(labels, job_id, file_stem(input)); });
}

void refresh_activity_item(const lib::ManagedState& state) {
  auto tray = state.try_get<TrayState>();
  auto app = state.try_get<lib::AppState>();
  if (!tray || !app) return;
  // The queue and the labels are copied under their own locks, one at a time.
  const lib::JobQueue queue = app->job_queue->with([](const lib::JobQueue& q) { return q; });
  const JobLabels labels = tray->job_labels.with([](const JobLabels& l) { return l; });
  const TrayDisplay next = display_for(queue, labels);
  tray->display.with([&](TrayDisplay& shown) {
    // Without an icon, `shown` keeps its defaults, so every field is sent once an icon exists.
    if (!tray->icon) return;
    if (next.icon_level != shown.icon_level) {
      tray->icon->set_icon_level(next.icon_level);
      shown.icon_level = next.icon_level;
    }
    if (next.tooltip != shown.tooltip) {
      tray->icon->set_tooltip(next.tooltip);
      shown.tooltip = next.tooltip;
    }
    if (next.activity != shown.activity) {
      // `shown` holds the unescaped text so it compares directly with display_for's output.
      tray->icon->set_activity(escape_menu_text(next.activity));
      shown.activity = next.activity;
    }
  });
}

bool remember_close_notice(TrayFileState& state) {
  return state.file.with([&](TrayFile& file) {
    if (file.close_notice_shown) return false;
    // The flag is set before the write, so a failed write is not retried in this run and the
    // notice is still reported as due.
    file.close_notice_shown = true;
    std::error_code ec;
    std::filesystem::create_directories(state.path.parent_path(), ec);
    util::AtomicWriteOptions options;
    // On "tray.json", replacing the extension gives "tray.json.tmp".
    options.temp_path = std::filesystem::path(state.path).replace_extension("json.tmp");
    if (ec) {
      util::write_line("tray: could not remember the close notice: " + ec.message());
    } else if (auto r = util::write_file_atomic(state.path, R"({"closeNoticeShown":true})", options); !r) {
      util::write_line("tray: could not remember the close notice: " + r.error().message);
    }
    return true;
  });
}

std::optional<std::filesystem::path> write_notice_image(const std::filesystem::path& data_dir, std::string_view png) {
  const auto path = data_dir / "tray-notice.png";
  // Reading at most one byte more than `png` means a longer file never compares equal and gets
  // rewritten.
  if (auto current = util::read_file(path, png.size() + 1); current && *current == png) return path;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::nullopt;
  if (!util::write_file_atomic(path, png)) return std::nullopt;
  return path;
}

}  // namespace tray
