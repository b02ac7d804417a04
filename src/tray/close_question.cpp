// SPDX-License-Identifier: MIT
#include "tray/close_question.h"

#include <vector>

#include <fmt/format.h>

#include "tray/tray.h"

namespace tray {

RunningWork running_work(const lib::ManagedState& state, std::size_t waiting) {
  RunningWork work;
  work.waiting = waiting;
  // Without AppState the song and the exports stay empty; `waiting` is still reported.
  if (auto app = state.try_get<lib::AppState>()) {
    // As the tray shows it; the queue and the labels under their own locks,
    // one at a time.
    const auto active = app->job_queue->with([](const lib::JobQueue& queue) {
      const lib::JobRecord* r = active_record(queue);
      return r ? std::optional<lib::JobRecord>(*r) : std::nullopt;
    });
    if (active) {
      JobLabels labels;
      // Without a tray the labels stay empty, and job_label falls back to the input's file stem or
      // "una canción".
      if (auto tray = state.try_get<TrayState>()) labels = tray->job_labels.with([](const JobLabels& l) { return l; });
      work.song = job_label(*active, labels);
      // A queued record counts as preparing, not separating.
      work.preparing = active->status != lib::JobStatus::running;
    }
    work.exports = app->exports->count();
  }
  // A separation's own model download holds the same flag: it is part of
  // that separation.
  if (auto engine = state.try_get<lib::EngineManager>())
    work.engine_setup = !work.song && engine->download_active.load(std::memory_order_acquire);
  return work;
}

std::string close_question_detail(const RunningWork& work) {
  std::vector<std::string> lines;
  if (work.song) lines.push_back(fmt::format("Se está {} «{}».", work.preparing ? "preparando" : "separando", *work.song));
  if (work.waiting == 1) lines.emplace_back("Queda 1 canción en la cola.");
  else if (work.waiting > 1) lines.push_back(fmt::format("Quedan {} canciones en la cola.", work.waiting));
  if (work.engine_setup) lines.emplace_back("Se está instalando el motor de separación.");
  if (work.exports == 1) lines.emplace_back("Se está guardando una exportación.");
  else if (work.exports > 1) lines.push_back(fmt::format("Se están guardando {} exportaciones.", work.exports));
  // The lines are joined with "\n" only once the text is not empty. With work listed, this empty
  // entry becomes a blank line before the warning; with no work, the text is just the warning.
  lines.emplace_back("");
  lines.emplace_back("Si sales ahora, se detiene y lo que no ha terminado se pierde.");
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace tray
