// SPDX-License-Identifier: MIT
// The error of an assistant tool call, shared by the command table, the
// assistant's job start and the bridge.
#pragma once

#include <string>
#include <utility>

namespace lib {

// The error of an assistant tool call and of an assistant's job start.
struct ToolError {
  std::string code;
  std::string message;
  static ToolError make(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
};

}  // namespace lib
