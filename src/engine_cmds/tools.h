// SPDX-License-Identifier: MIT
// The body of detect_tools: the worker's preflight as the user interface reads it.
#pragma once

#include "engine/preflight.h"
#include "lib/state.h"
#include "util/json_read.h"

namespace engine_cmds {

// The reply's members in declared order: ffmpeg, python, worker, cuda,
// directml, device, deviceLabel, gpuName, torch, backends, audioSeparator,
// roformerModel, karaokeModel, drumsepModel, message.
util::OrderedJson detect_tools_reply(const engine::ToolCheck& check);

// Runs the preflight (blocking: the dispatcher runs it off the main thread)
// and answers its reply.
util::OrderedJson detect_tools(const lib::AppState& state);

}  // namespace engine_cmds
