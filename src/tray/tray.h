// SPDX-License-Identifier: MIT
// The tray icon's state: what it shows for the job queue (icon level,
// tooltip, the menu's activity line), the labels of recent jobs, and the
// close notice remembered in tray.json. No toolkit code: the shell draws the
// icon through TrayIcon and registers TrayState once its icon exists.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/job_types.h"
#include "lib/state.h"
#include "tray/tray_file.h"
#include "util/guarded.h"

namespace tray {

inline constexpr std::string_view kIdleTooltip = "TRAKO KOVI DJ · Listo";
inline constexpr std::string_view kIdleActivity = "Sin separaciones en curso";
inline constexpr std::string_view kOpenText = "Abrir TRAKO";
inline constexpr std::string_view kQuitText = "Salir de TRAKO";
// Levels 1-5 are the progress pictures; 6 is the base icon.
inline constexpr int kBaseLevel = 6;
inline constexpr std::size_t kMaxJobLabels = 8;

// What the tray shows now.
struct TrayDisplay {
  std::string tooltip{kIdleTooltip};
  std::string activity{kIdleActivity};  // unescaped
  int icon_level = kBaseLevel;
  bool operator==(const TrayDisplay&) const = default;
};

// Display names of recent jobs, oldest first, at most kMaxJobLabels.
using JobLabels = std::deque<std::pair<std::string, std::string>>;

// Replaces any label of `job_id`, drops the oldest when the list is full,
// and appends (job_id, label).
void add_job_label(JobLabels& labels, std::string_view job_id, std::string label);
std::optional<std::string> find_job_label(const JobLabels& labels, std::string_view job_id);

// The text after the last "/" or "\", without its last "." and what follows.
std::string file_stem(std::string_view path);
// Trimmed; more than 40 characters become the first 39 and "…".
std::string truncate_label(std::string_view label);
// The display name of the mode whose id or worker profile is `profile`.
std::optional<std::string_view> mode_label(const std::optional<std::string>& profile);
// A text for a menu item: GTK takes "_" as the mnemonic mark, so each one is
// doubled to show as itself.
std::string escape_menu_text(std::string_view text);
// The icon level of a running job at `pct` percent (1-6).
int running_level(std::uint32_t pct);

// The most recently added queued or running record; null when none is.
const lib::JobRecord* active_record(const lib::JobQueue& queue);
// The record's label as shown: its label in `labels`, else its input's file
// stem, else "una canción"; truncated.
std::string job_label(const lib::JobRecord& record, const JobLabels& labels);

// What the tray shows for the queue: the most recently added queued or
// running record, or idle.
TrayDisplay display_for(const lib::JobQueue& queue, const JobLabels& labels);

// The shell's tray icon. Calls come from any thread, with TrayState's
// display lock held: an implementation hands the change to the main thread
// and returns at once.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_icon_level(int level) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // The activity item's text, already escaped for the menu.
  virtual void set_activity(const std::string& menu_text) = 0;
};

// Managed state, registered by the shell once its tray icon is built;
// absent without a tray.
struct TrayState {
  std::shared_ptr<TrayIcon> icon;
  util::Guarded<JobLabels> job_labels;
  util::Guarded<TrayDisplay> display;
  std::optional<std::filesystem::path> notice_image;
};

// The separation start: labels the job for the tray by its input's file
// stem. Nothing without a tray.
void label_job(const lib::ManagedState& state, std::string_view job_id, std::string_view input);

// Recomputes the display from the job queue and applies only what changed.
// Nothing without TrayState or AppState.
void refresh_activity_item(const lib::ManagedState& state);

// The main window was hidden by a close: the first time (per file),
// {"closeNoticeShown":true} is written to tray.json through "tray.json.tmp"
// and true is answered (the notice is due); later closes answer false and
// write nothing. A failed write is reported on standard error and not
// tried again in this run.
bool remember_close_notice(TrayFileState& file);

// Writes `png` as "tray-notice.png" into the data folder (created first)
// unless the file already holds exactly these bytes. The path, or none.
std::optional<std::filesystem::path> write_notice_image(const std::filesystem::path& data_dir, std::string_view png);

}  // namespace tray
