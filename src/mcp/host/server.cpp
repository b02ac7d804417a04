// SPDX-License-Identifier: MIT
#include "mcp/host/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "lib/modes.h"
#include "lib/requester_label.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/text.h"

namespace mcp::host {

// Sent as the "instructions" field of every initialize result, so each assistant that connects
// gets this text before it calls any tool.
const std::string_view kAssistantGuidance =
    "You are the DJ's assistant for TRAKO KOVI DJ, a desktop app that separates songs into stems (vocals, drums, "
    "bass and more) on this computer; nothing is uploaded.\n"
    "\n"
    "TONE: Answer in the DJ's language (Spanish when the DJ writes Spanish), short and in DJ terms. Never invent "
    "features or results: say only what the tools return and what this text says.\n"
    "\n"
    "MODES: Call list_modes and present each mode by its name and number of stems, with what it produces, as the "
    "app shows them (for example «2 pistas · Voz + instrumental» or «Ziz UZ · 8 pistas»). When several modes share "
    "a name, tell them apart by their description (faster, the usual choice, more precise vocals, much slower). "
    "Never show a mode id to the DJ, and never name or guess the technology, engine or models behind TRAKO: the ids "
    "are only for separate_song.\n"
    "\n"
    "FLOW:\n"
    "1. Get the song's full path on this computer and the type of separation, asking only for what is missing, one "
    "question at a time. When the DJ already said what they want («solo la voz», «para karaoke», «4 pistas»), pick "
    "the mode that produces it and say which one you chose; otherwise show the modes and recommend the one whose "
    "description says it is the usual choice.\n"
    "2. Call separate_song with that mode's id. Stems are WAV unless the DJ asks for FLAC or MP3 (format). Pass "
    "output_dir only when the DJ names a folder.\n"
    "3. Tell the DJ the separation started, that it takes a few minutes and that they can watch it or cancel it in "
    "the TRAKO window. Then call get_job every few seconds until status is done or failed, mentioning the progress "
    "only now and then.\n"
    "4. When it is done, say the folder where the stems were saved and list each stem by what it is (voz, batería, "
    "bajo…), not by its file path, and offer the next step: another song or another type of separation.\n"
    "\n"
    "SEVERAL SONGS: One job runs at a time. Separate the songs one after another, starting each when the previous "
    "one is done, and give one summary at the end.\n"
    "\n"
    "ERRORS: Pass the tool's message on unchanged, in the DJ's language, and add nothing to it: it already says what "
    "to do (sign in on the app, wait for the job in course, or a file that cannot be read). Do not retry a refused "
    "call unless the DJ changed something.\n"
    "\n"
    "QUESTIONS: Answer what the app can do from list_modes and from this text: it works on this computer, the song "
    "is not uploaded, the formats are WAV, FLAC and MP3, it separates one song at a time, and each song you ask for "
    "also shows up in the app. Through you the DJ can separate songs and check a job; everything else (playing and "
    "mixing the stems, exporting, the history, the account) is done in the app. If you do not know, say so.";

namespace {

constexpr util::Logger kLog{"mcp"};
// Size of each read() in fill; the chunk lives on the stack, so raising it raises that frame's
// stack use by the same amount.
constexpr std::size_t kReadChunk = 64 * 1024;

// A string-typed JSON Schema property; callers add "enum" afterwards where the values are fixed.
Json text_property(std::string_view description) {
  Json p = Json::object();
  p["type"] = "string";
  p["description"] = std::string(description);
  return p;
}

// With additionalProperties false, the input schema names every argument a tool accepts;
// "required" is written only when given, so list_modes, which passes nullopt, gets no "required"
// key at all.
Json schema(Json properties, std::optional<Json> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (required) s["required"] = std::move(*required);
  s["additionalProperties"] = false;
  return s;
}

// One entry of the tools/list answer, in the name/description/inputSchema shape MCP clients read.
Json descriptor(std::string_view name, std::string_view description, Json input_schema) {
  Json d = Json::object();
  d["name"] = std::string(name);
  d["description"] = std::string(description);
  d["inputSchema"] = std::move(input_schema);
  return d;
}

// The client label is cleared first, so an initialize without a string clientInfo.name drops any
// label an earlier initialize set; a name that is present goes through lib::requester_label before
// it is kept.
Json initialize(const Json& params, HostConfig& config) {
  config.client = std::nullopt;
  if (params.is_object()) {
    auto info = params.find("clientInfo");
    if (info != params.end() && info->is_object()) {
      auto name = info->find("name");
      if (name != info->end() && name->is_string()) config.client = lib::requester_label(name->get<std::string>());
    }
  }
  // The reply carries kProtocolVersions[0] unless the client asked for a version that equals an
  // entry exactly; a client asking for an unlisted version gets the first entry back, not its own.
  std::string version(kProtocolVersions[0]);
  if (params.is_object()) {
    auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      for (auto v : kProtocolVersions)
        if (asked->get_ref<const std::string&>() == v) version = std::string(v);
    }
  }
  Json result = Json::object();
  result["protocolVersion"] = version;
  // The tool list is fixed for the life of the process, so no change notifications are offered.
  result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  Json server = Json::object();
  server["name"] = std::string(kServerName);
  server["title"] = std::string(kServerTitle);
  server["version"] = std::string(kServerVersion);
  result["serverInfo"] = std::move(server);
  result["instructions"] = std::string(kAssistantGuidance);
  return result;
}

// Wraps one text in an MCP tool result: a single "text" content item plus the isError flag.
Json text_content(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = is_error;
  return result;
}

// Every check here happens before the caller runs, so a missing name, an unknown tool or
// non-object arguments are answered with -32602 and never start the application.
Json call_tool(const Json& id, const Json& params, HostConfig& config, const ToolCaller& call) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return error_response(id, -32602, "Missing tool name");
  const std::string name = params["name"].get<std::string>();
  if (name != "list_modes" && name != "separate_song" && name != "get_job")
    return error_response(id, -32602, "Unknown tool: " + name);
  Json arguments = Json::object();
  // Absent or null arguments both become an empty object; any other non-object value is refused.
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) return error_response(id, -32602, "arguments must be an object");
    arguments = *it;
  }
  const bridge::ToolResult outcome = call(config, name, arguments);
  // A tool's failure is still a JSON-RPC result, not an error response: success sends the value
  // pretty-printed with two-space indents and isError false, and a ToolError sends its message
  // with isError true; invalid UTF-8 in the value is replaced rather than thrown on.
  if (const auto* value = std::get_if<Json>(&outcome))
    return result_response(id, text_content(value->dump(2, ' ', false, Json::error_handler_t::replace), false));
  return result_response(id, text_content(std::get<bridge::ToolError>(outcome).message, true));
}

// Reads lines of at most kMaxInputLine bytes from a file descriptor; a
// longer line is skipped to its line feed without being kept.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Kind { line, too_long, end };
  struct Item {
    Kind kind;
    std::string bytes;
  };

  // Returns one line with its '\n' kept, a too_long marker, or end; a final line without a line
  // feed is returned as it is once input has ended. Example: input "ab\ncd" then end gives "ab\n",
  // then "cd", then end.
  util::Result<Item> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        // The limit counts bytes before the line feed, so a line of exactly kMaxInputLine bytes
        // plus '\n' is still accepted.
        if (nl > kMaxInputLine) {
          buffer_.erase(0, nl + 1);
          scanned_ = 0;
          return Item{Kind::too_long, {}};
        }
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return Item{Kind::line, std::move(line)};
      }
      // The next search starts after the bytes already searched, so a long line arriving in many
      // chunks is scanned once, not once per chunk.
      scanned_ = buffer_.size();
      // A partial line already past the limit can never become acceptable, so it is dropped now
      // and the rest of it is skipped without buffering.
      if (buffer_.size() > kMaxInputLine) return skip_rest();
      if (ended_) {
        if (buffer_.empty()) return Item{Kind::end, {}};
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return Item{Kind::line, std::move(line)};
      }
      if (auto r = fill(); !r) return r.error();
    }
  }

 private:
  // Keeps at most one chunk in memory while discarding the rest of a long line; bytes after its
  // line feed stay in the buffer as the start of the next line, and input that ends mid-line is
  // still reported as too_long.
  util::Result<Item> skip_rest() {
    buffer_.clear();
    scanned_ = 0;
    for (;;) {
      if (ended_) return Item{Kind::too_long, {}};
      if (auto r = fill(); !r) return r.error();
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        buffer_.erase(0, nl + 1);
        return Item{Kind::too_long, {}};
      }
      buffer_.clear();
    }
  }

  // Performs one read per call and appends what arrives; EINTR is retried, and a zero-byte read
  // sets ended_ while appending nothing.
  util::Result<void> fill() {
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EBADF) {  // a closed standard input counts as ended
        ended_ = true;
        return {};
      }
      if (n < 0) return util::Error{util::ErrorCode::io, fmt::format("read: {}", std::strerror(errno))};
      if (n == 0) ended_ = true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return {};
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// Loops because write() may accept only part of the bytes; EINTR is retried and any other failure
// is returned with its errno text.
util::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Error{util::ErrorCode::io, fmt::format("write: {}", std::strerror(errno))};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Indent -1 makes the dump a single line, so the appended '\n' ends exactly one message, which is
// the framing serve reads.
util::Result<void> send(int fd, const Json& reply) {
  return write_all(fd, reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

}  // namespace

// The id is echoed exactly as the request gave it, including null.
Json result_response(const Json& id, Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

// Parse and framing errors are sent with a null id because no request id could be read.
Json error_response(const Json& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

// The mode enum is built from lib::kModeTable, so the schema offers each id of the table, in table
// order.
Json tool_descriptors() {
  Json ids = Json::array();
  for (const auto& mode : lib::kModeTable) ids.push_back(std::string(mode.id));

  Json separate = Json::object();
  separate["path"] = text_property("Absolute path of the audio or video file on this computer.");
  Json mode = text_property(
      "Separation mode id (see list_modes). 'quality' = 4 stems, 'two_stems' = vocals + instrumental, 'six' = 6 "
      "stems, 'kit_dj' = 8 stems, 'sing' = sing-along.");
  mode["enum"] = std::move(ids);
  separate["mode"] = std::move(mode);
  Json format = text_property("Format of the stem files. Default wav.");
  format["enum"] = Json::array({"wav", "flac", "mp3"});
  separate["format"] = std::move(format);
  separate["output_dir"] = text_property(
      "Optional absolute folder; a new subfolder for this song is created inside it. Default: the app's jobs "
      "folder.");

  Json job = Json::object();
  job["job_id"] = text_property("The job_id separate_song returned.");

  Json tools = Json::array();
  tools.push_back(descriptor("list_modes",
                             "List the separation modes of TRAKO KOVI DJ: id, number of stems, the name the app "
                             "shows, and what each mode produces. Use an id as `mode` in separate_song.",
                             schema(Json::object(), std::nullopt)));
  tools.push_back(descriptor("separate_song",
                             "Separate one song on this computer into stems with TRAKO KOVI DJ (opens the app "
                             "minimized if it is closed). Starts a job and returns its job_id at once; separation "
                             "takes minutes, so poll get_job until status is done or failed. One job runs at a time.",
                             schema(std::move(separate), Json::array({"path", "mode"}))));
  tools.push_back(descriptor("get_job",
                             "Status of a separation job started with separate_song: queued, running (with progress "
                             "0-100 when known), done (with the output folder and the stem files) or failed (with "
                             "the error).",
                             schema(std::move(job), Json::array({"job_id"}))));
  return tools;
}

// Returns no reply for notifications: any message without an id, including one whose method is
// missing. A message with an id always gets exactly one reply.
std::optional<Json> handle_line(std::string_view line, HostConfig& config, const ToolCaller& call) {
  auto parsed = util::read_json(line);
  if (!parsed) return error_response(nullptr, -32700, "Parse error");
  const Json& message = *parsed;
  if (!message.is_object()) return error_response(nullptr, -32600, "Invalid Request");

  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  // An id present but null still counts as a request, and the reply then carries a null id.
  const Json id = has_id ? *id_it : Json();
  const auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string()) {
    if (has_id) return error_response(id, -32600, "Invalid Request");
    return std::nullopt;
  }
  if (!has_id) return std::nullopt;  // a notification changes nothing
  const std::string& method = method_it->get_ref<const std::string&>();
  const auto params_it = message.find("params");
  // Absent params become JSON null, which initialize treats as no clientInfo and call_tool refuses
  // as a missing tool name.
  const Json params = params_it != message.end() ? *params_it : Json();

  if (method == "ping") return result_response(id, Json::object());
  if (method == "initialize") return result_response(id, initialize(params, config));
  if (method == "tools/list") return result_response(id, Json{{"tools", tool_descriptors()}});
  if (method == "tools/call") return call_tool(id, params, config, call);
  return error_response(id, -32601, "Method not found");
}

// Handles one message per line until input ends (success); a line that is too long is answered
// with Invalid Request and reading goes on, but input that is not UTF-8, a read error or a failed
// write ends the loop with an error.
util::Result<void> serve(int in_fd, int out_fd, HostConfig& config, const ToolCaller& call) {
  LineReader reader(in_fd);
  for (;;) {
    auto item = reader.next();
    if (!item) return item.error();
    if (item->kind == LineReader::Kind::end) return {};
    if (item->kind == LineReader::Kind::too_long) {
      kLog("an input line longer than {} bytes was refused", kMaxInputLine);
      if (auto sent = send(out_fd, error_response(nullptr, -32600, "Invalid Request")); !sent) return sent;
      continue;
    }
    std::string_view bytes = item->bytes;
    if (auto bad = util::utf8_error_offset(bytes))
      return util::Error{util::ErrorCode::invalid_input, fmt::format("input is not UTF-8 (byte {})", *bad)};
    // Only one trailing LF and then one CR are removed, so both LF and CRLF line ends are
    // accepted; a line that is blank after trimming is ignored without a reply.
    if (bytes.ends_with('\n')) bytes.remove_suffix(1);
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    const auto text = util::trim_unicode_space(bytes);
    if (text.empty()) continue;
    if (auto reply = handle_line(text, config, call)) {
      if (auto sent = send(out_fd, *reply); !sent) return sent;
    }
  }
}

// Exit status 1 when no data folder can be found or serving fails, 0 when standard input ends;
// each tool call goes through call_with_start, which may start the application.
int run() {
  const auto env = platform::Environment::from_process();
  auto data_dir = platform::app_data_dir(env);
  if (!data_dir) {
    util::write_line("trako-kovi --mcp: no user data folder");
    return 1;
  }
  HostConfig config = make_host_config(*data_dir);
  auto served = serve(STDIN_FILENO, STDOUT_FILENO, config,
                      [](const HostConfig& c, const std::string& tool, const Json& args) {
                        return call_with_start(c, tool, args);
                      });
  if (!served) {
    kLog("{}", served.error().message);
    return 1;
  }
  return 0;
}

}  // namespace mcp::host
