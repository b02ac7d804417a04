// SPDX-License-Identifier: MIT
#include "mcp/connect/assistants.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <vector>

#include "mcp/connect/config_files.h"
#include "mcp/connect/json_entry.h"
#include "mcp/connect/toml_entry.h"
#include "platform/paths.h"
#include "util/text.h"

namespace mcp::connect {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;

// The product's page about assistants, named in the hand-connection text;
// the host is a deployment setting.
constexpr std::string_view kInfoPageUrl = "https://kovidj.com/trako/ia";

// Wraps any failure to find the executable as an unavailable error, putting the Spanish
// user-facing text before the original message; both other_app_setup and connect return it.
util::Error app_not_found(const util::Error& e) {
  return util::Error{util::ErrorCode::unavailable, "No se encontró la app: " + e.message};
}

// The file's text, for the read-only checks: none when it is absent,
// unreadable or not UTF-8; leading U+FEFF characters dropped.
std::optional<std::string> config_text(const fs::path& file) {
  auto read = read_config(file);
  // read_config yields a Result holding an optional, so this one test folds a read error and an
  // empty result into nullopt. The callers then only ever answer "not registered" and never pass
  // an error on.
  if (!read || !*read) return std::nullopt;
  return std::string(without_leading_boms(**read));
}

}  // namespace

// The places are rebuilt from the current process environment and host OS on every call. So the
// argument-less overloads below carry no cached state between calls.
platform::AssistantPlaces process_places() {
  return platform::assistant_places(platform::Environment::from_process(), platform::host_os());
}

std::optional<fs::path> claude_config_path() { return process_places().claude_config; }
std::optional<fs::path> codex_config_path() { return process_places().codex_config; }

bool detect_apps(const platform::AssistantPlaces& places, std::string_view kind) {
  using platform::AssistantApp;
  if (kind == "claude") return platform::app_present(places, AssistantApp::claude);
  // "chatgpt" counts as present when its desktop app, the codex app or a codex command-line tool
  // is found; any kind other than these two is false.
  if (kind == "chatgpt")
    return platform::app_present(places, AssistantApp::chatgpt) || platform::app_present(places, AssistantApp::codex) ||
           find_cli(places, "codex");
  return false;
}

bool detect_apps(std::string_view kind) { return detect_apps(process_places(), kind); }

bool find_cli(const platform::AssistantPlaces& places, std::string_view tool) {
  return platform::tool_present(places, tool);
}

bool find_cli(std::string_view tool) { return find_cli(process_places(), tool); }

bool claude_registered(const fs::path& file, std::string_view command) {
  auto text = config_text(file);
  if (!text) return false;
  // Surrounding Unicode whitespace is trimmed before parsing, and the document must be an object
  // whose "mcpServers" member is itself an object.
  auto doc = util::read_json_sorted(util::trim_unicode_space(*text));
  if (!doc || !doc->is_object()) return false;
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object()) return false;
  auto entry = servers->find(std::string(kServerName));
  // The whole entry must equal this exactly, so an entry with any extra key, or with args other
  // than the single kMcpArg, does not count as registered.
  const util::Json wanted = {{"command", std::string(command)}, {"args", util::Json::array({std::string(kMcpArg)})}};
  return entry != servers->end() && *entry == wanted;
}

bool codex_registered(const fs::path& file, std::string_view command) {
  auto text = config_text(file);
  if (!text) return false;
  toml::table doc;
  // toml::parse throws on malformed text; a file that does not parse is treated as not registered
  // rather than as an error.
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return false;
  }
  const toml::table* servers = doc.get_as<toml::table>("mcp_servers");
  const toml::table* entry = servers ? servers->get_as<toml::table>(kServerName) : nullptr;
  if (!entry) return false;
  const auto* cmd = entry->get_as<std::string>("command");
  const auto* args = entry->get_as<toml::array>("args");
  // Unlike the JSON check, extra keys in the table are ignored; only command and args are
  // compared.
  if (!cmd || cmd->get() != command || !args) return false;
  std::vector<std::string> strings;
  // Non-string elements of args are skipped before comparing, so only the string elements must be
  // exactly the one kMcpArg.
  for (const auto& a : *args)
    if (const auto* s = a.as_string()) strings.push_back(s->get());
  return strings == std::vector<std::string>{std::string(kMcpArg)};
}

std::string command_text(const fs::path& executable) { return path_text(executable); }

std::string shell_quote(std::string_view path) {
  // Inside double quotes the shell still expands these; zsh and an
  // interactive bash also expand "!".
  if (path.find_first_of("\"\\$`!") == std::string_view::npos) return fmt::format("\"{}\"", path);
  // Inside single quotes the shell expands nothing, and each embedded single quote becomes '\''
  // (close, escaped quote, reopen); for example /a/it's$x becomes '/a/it'\''s$x'.
  std::string out = "'";
  for (char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

OrderedJson connected_status(const platform::AssistantPlaces& places, const util::Result<fs::path>& executable) {
  // Every flag stays false when the executable could not be found, because each check needs the
  // command text to compare against.
  bool claude = false, chatgpt = false, claude_configured = false, chatgpt_configured = false;
  bool chatgpt_app = false, codex = false, claude_code = false;
  if (executable) {
    const std::string command = command_text(*executable);
    if (places.claude_config && claude_registered(*places.claude_config, command)) {
      // "claude" is true only when the exact entry is registered and an app is found; a registered
      // entry with no app sets claudeConfigured instead, so at most one of the pair is true.
      claude = detect_apps(places, "claude");
      claude_configured = !claude;
    }
    if (places.codex_config && codex_registered(*places.codex_config, command)) {
      chatgpt = detect_apps(places, "chatgpt");
      chatgpt_configured = !chatgpt;
    }
    // These presence flags are reported whether or not anything is registered.
    claude_code = find_cli(places, "claude");
    chatgpt_app = platform::app_present(places, platform::AssistantApp::chatgpt);
    codex = platform::app_present(places, platform::AssistantApp::codex) || find_cli(places, "codex");
  }
  OrderedJson out = OrderedJson::object();
  out["claude"] = claude;
  out["chatgpt"] = chatgpt;
  out["claudeConfigured"] = claude_configured;
  out["chatgptConfigured"] = chatgpt_configured;
  out["chatgptApp"] = chatgpt_app;
  out["codex"] = codex;
  out["claudeCode"] = claude_code;
  return out;
}

util::Result<OrderedJson> other_app_setup(const util::Result<fs::path>& executable) {
  if (!executable) return app_not_found(executable.error());
  const std::string path = command_text(*executable);

  OrderedJson entry = OrderedJson::object();
  entry["command"] = path;
  entry["args"] = OrderedJson::array({std::string(kMcpArg)});
  OrderedJson servers = OrderedJson::object();
  servers[std::string(kServerName)] = std::move(entry);
  OrderedJson config = OrderedJson::object();
  config["mcpServers"] = std::move(servers);
  // The dump is compact, for example {"mcpServers":{name:{"command":path,"args":[arg]}}}, with the
  // raw path escaped by JSON itself rather than shell-quoted.
  const std::string config_text = config.dump();

  const std::vector<std::string> lines = {
      "Conecta TRAKO KOVI DJ contigo como servidor MCP local (stdio). TRAKO es una app de mi equipo que separa "
      "canciones en pistas.",
      "",
      fmt::format("Nombre: {}", kServerName),
      "Comando: " + path,
      fmt::format("Argumento: {}", kMcpArg),
      "",
      "En formato JSON:",
      config_text,
      "",
      "Si puedes cambiar tu propia configuración de MCP, añádelo tú sin borrar lo que ya haya y dime qué archivo "
      "cambiaste. Si no puedes, dime paso a paso dónde lo pego yo. Después avísame de que tengo que cerrarte del "
      "todo y volver a abrirte. Cuando vuelva, comprueba que ves las herramientas list_modes, separate_song y "
      "get_job, y dime qué tipos de separación hay.",
      "",
      fmt::format("Más información: {}", kInfoPageUrl),
  };
  std::string instructions;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines are joined with '\n' and no trailing newline; each empty string in the list gives a
    // blank line.
    if (i) instructions += '\n';
    instructions += lines[i];
  }

  // The command lines are pasted into a shell: a path with blanks, quotes
  // or "$" must reach the program as one unchanged argument.
  const std::string quoted = shell_quote(path);
  OrderedJson out = OrderedJson::object();
  out["path"] = path;
  out["instructions"] = instructions;
  // Only the shell command lines use the quoted path; "path" and "config" keep it raw.
  out["command"] = fmt::format("{} {}", quoted, kMcpArg);
  out["config"] = config_text;
  out["claudeCode"] = fmt::format("claude mcp add --scope user {} -- {} {}", kServerName, quoted, kMcpArg);
  return out;
}

util::Result<OrderedJson> connect(const platform::AssistantPlaces& places, std::string_view target,
                                  const util::Result<fs::path>& executable, std::uint64_t stamp) {
  // The checks run in a fixed order (target, then the config location, then the executable), so an
  // unknown target is reported even when the executable is also missing.
  const bool claude = target == "claude";
  if (!claude && target != "chatgpt")
    return util::Error{util::ErrorCode::invalid_input, fmt::format("unknown target {}", target)};
  const auto& location = claude ? places.claude_config : places.codex_config;
  if (!location)
    return util::Error{util::ErrorCode::not_found,
                       claude ? "No se encontró la carpeta de Claude." : "No se encontró tu carpeta de usuario."};
  if (!executable) return app_not_found(executable.error());
  const std::string command = command_text(*executable);

  // The "claude" target edits the JSON config and "chatgpt" edits the codex TOML table; both
  // upserts get the command text and the stamp.
  auto edit = claude ? upsert_json_entry(*location, command, stamp) : upsert_toml_table(*location, command, stamp);
  if (!edit) return edit.error();

  OrderedJson out = OrderedJson::object();
  out["path"] = edit->path;
  // backup is JSON null when the edit made no backup copy.
  out["backup"] = edit->backup ? OrderedJson(*edit->backup) : OrderedJson();
  out["already"] = edit->already;
  // installed reflects app detection only, so it can be false even after the entry was written.
  out["installed"] = detect_apps(places, target);
  return out;
}

}  // namespace mcp::connect
