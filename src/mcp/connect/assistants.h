// SPDX-License-Identifier: MIT
// The assistant connection commands: registering this application in
// Claude Desktop's or Codex's configuration (mcp_connect), telling which
// assistants are installed and have it registered (mcp_connected_status),
// and the texts for connecting any other assistant by hand
// (mcp_other_app_setup). Every call looks at the files afresh.
//
// Each operation has a form that reads the process (environment, executable
// path, clock) and a form that takes those as values, for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/assistants.h"
#include "util/error.h"
#include "util/json_read.h"

namespace mcp::connect {

// The assistants' places under this process's environment and this
// system's rules.
platform::AssistantPlaces process_places();

std::optional<std::filesystem::path> claude_config_path();
std::optional<std::filesystem::path> codex_config_path();

// "claude": Claude Desktop is installed. "chatgpt": the ChatGPT or Codex
// app is, or else the codex tool. Any other kind: false.
bool detect_apps(const platform::AssistantPlaces& places, std::string_view kind);
bool detect_apps(std::string_view kind);
// Whether the command-line tool ("codex" or "claude") is installed.
bool find_cli(const platform::AssistantPlaces& places, std::string_view tool);
bool find_cli(std::string_view tool);

// Whether the file holds the entry for `command` (read only; anything
// unreadable or malformed counts as not registered). Claude's entry must be
// exactly {command, args: ["--mcp"]}; Codex's may carry other keys, and its
// args count only their strings.
bool claude_registered(const std::filesystem::path& file, std::string_view command);
bool codex_registered(const std::filesystem::path& file, std::string_view command);

// The executable as the command text of the entry.
std::string command_text(const std::filesystem::path& executable);

// The path quoted for a POSIX shell or zsh: between double quotes as it is
// when nothing in it is special there, else between single quotes with
// each single quote written '\''.
std::string shell_quote(std::string_view path);

// {claude, chatgpt, claudeConfigured, chatgptConfigured, chatgptApp, codex,
// claudeCode}; all false without an executable path. Never fails.
util::OrderedJson connected_status(const platform::AssistantPlaces& places,
                                   const util::Result<std::filesystem::path>& executable);

// {path, instructions, command, config, claudeCode}; fails with "No se
// encontró la app: <error>" without an executable path.
util::Result<util::OrderedJson> other_app_setup(const util::Result<std::filesystem::path>& executable);

// Registers the application for "claude" or "chatgpt" and answers {path,
// backup, already, installed}.
util::Result<util::OrderedJson> connect(const platform::AssistantPlaces& places, std::string_view target,
                                        const util::Result<std::filesystem::path>& executable,
                                        std::uint64_t stamp);

}  // namespace mcp::connect
