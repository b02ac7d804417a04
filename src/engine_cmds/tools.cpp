// SPDX-License-Identifier: MIT
#include "engine_cmds/tools.h"

namespace engine_cmds {
namespace {

// Absent text answers JSON null rather than an empty string, so the interface can tell a value not
// found from an empty one.
util::OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? util::OrderedJson(*text) : util::OrderedJson();
}

}  // namespace

util::OrderedJson detect_tools_reply(const engine::ToolCheck& c) {
  // Keys are written in the camelCase the interface reads, in the order the header lists.
  util::OrderedJson reply = util::OrderedJson::object();
  reply["ffmpeg"] = c.ffmpeg;
  reply["python"] = c.python;
  reply["worker"] = c.worker;
  reply["cuda"] = c.cuda;
  reply["directml"] = c.directml;
  reply["device"] = c.device;
  reply["deviceLabel"] = text_or_null(c.device_label);
  reply["gpuName"] = text_or_null(c.gpu_name);
  reply["torch"] = text_or_null(c.torch);
  reply["backends"] = c.backends ? util::OrderedJson(*c.backends) : util::OrderedJson();
  reply["audioSeparator"] = c.audio_separator;
  reply["roformerModel"] = c.roformer_model;
  reply["karaokeModel"] = c.karaoke_model;
  reply["drumsepModel"] = c.drumsep_model;
  reply["message"] = c.message;
  return reply;
}

// The preflight blocks; its ToolCheck is turned into the reply by detect_tools_reply.
util::OrderedJson detect_tools(const lib::AppState& state) { return detect_tools_reply(engine::preflight(state)); }

}  // namespace engine_cmds
