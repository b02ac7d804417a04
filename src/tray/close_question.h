// SPDX-License-Identifier: MIT
// What a close of the main window would end when no tray keeps the
// application running: the separation being prepared or run (with the songs
// of the page's queue still waiting behind it), the engine's set-up, the
// exports being written. The shell asks before it quits over any of them.
// No toolkit code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "lib/state.h"

namespace tray {

struct RunningWork {
  std::optional<std::string> song;  // the label of the separation's song
  bool preparing = false;           // not separating yet (a model download, the job folder)
  std::size_t waiting = 0;          // songs of the queue after it
  bool engine_setup = false;        // the engine's packages download or unpack
  std::size_t exports = 0;
  bool any() const { return song || waiting > 0 || engine_setup || exports > 0; }
};

// The work running now; `waiting` is the page's count of queued songs.
RunningWork running_work(const lib::ManagedState& state, std::size_t waiting);

// The question and its explanation, which names each piece of work.
inline constexpr const char* kCloseQuestion = "¿Detener lo que está en curso y salir?";
std::string close_question_detail(const RunningWork& work);

}  // namespace tray
