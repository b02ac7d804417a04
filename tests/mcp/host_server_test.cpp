// SPDX-License-Identifier: MIT
// The MCP stdio server: replies line by line, the initialize handshake,
// tools/call's checks and the shape of tool answers, and the input loop over
// real pipes (line endings, invalid UTF-8, overlong lines, closed input).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/modes.h"
#include "mcp/host/server.h"

namespace {

using mcp::host::HostConfig;
using mcp::host::Json;

// Records what the server forwards to tools: each call's tool name and arguments, in order. It
// also keeps the client label that config held at the most recent call. `answer` is returned by
// every call, so a test can change it between replies to change what the next tool call gives
// back.
struct Calls {
  std::vector<std::pair<std::string, Json>> seen;
  std::optional<std::string> client;
  mcp::bridge::ToolResult answer = Json{{"ok", 1}};
};

// The lambda captures `calls` by reference, so the Calls object must outlive every use of the
// returned caller. Each invocation appends (tool, args), copies config.client and returns whatever
// `answer` holds at that moment.
mcp::host::ToolCaller recording(Calls& calls) {
  return [&calls](const HostConfig& config, const std::string& tool, const Json& args) {
    calls.seen.emplace_back(tool, args);
    calls.client = config.client;
    return calls.answer;
  };
}

std::string reply(std::string_view line, HostConfig& config, Calls& calls) {
  auto r = mcp::host::handle_line(line, config, recording(calls));
  return r ? r->dump() : "<none>";
}

// Every row here is either answered by the server itself or refused before any tool runs. So each
// row also checks that the caller saw no call. Each row gets a fresh config and Calls.
TEST(HostServer, AnswersEachKindOfLineAsTheProtocolSays) {
  // Expected for text that is not exactly one JSON value: trailing text, a duplicated key, or an
  // embedded NUL. The id is null because no id could be read from the line.
  const std::string kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  struct Row {
    std::string line;
    std::string expected;
  };
  // An "id" member that is present, even as null, gets a reply. An object with no "id" at all ({}
  // or a bare ping) is a notification and gets none. A non-object such as [1,2] is refused with a
  // null id. An object with an id but no string method keeps its id in the refusal.
  const std::vector<Row> rows = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":"a-1","method":"ping"})", R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {R"([1,2])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":7})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":7,"method":3})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({})", "<none>"},
      {R"({"method":"ping"})", "<none>"},
      {R"({"id":1,"method":"x"} trailing)", kParseError},
      {R"({"id":1,"id":2,"method":"ping"})", kParseError},
      // A raw NUL is no end of the line: the request before it is not answered.
      {std::string(R"({"id":4,"method":"ping"})") + '\0' + "junk", kParseError},
      {std::string(R"({"id":4,"method":"ping"})") + '\0', kParseError},
      {R"({"id":0,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"id":"probe","method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":"probe","error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"id":2,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing tool name"}})"},
      {R"({"id":2,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing tool name"}})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"rm -rf"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: rm -rf"}})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"get_job","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"arguments must be an object"}})"},
  };
  // A fresh config per row keeps a client label set by one row from leaking into the next.
  for (const auto& row : rows) {
    HostConfig config;
    Calls calls;
    EXPECT_EQ(reply(row.line, config, calls), row.expected) << row.line;
    EXPECT_TRUE(calls.seen.empty()) << row.line;
  }
}

TEST(HostServer, InitializeNegotiatesTheVersionAndNamesTheClient) {
  struct Row {
    std::string params;
    std::string version;
    std::optional<std::string> client;
  };
  const std::vector<Row> rows = {
      {R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"  Claude Desktop "}})", "2024-11-05", "Claude"},
      {R"({"protocolVersion":"2025-03-26","clientInfo":{"name":"mcp-inspector"}})", "2025-03-26", "mcp-inspector"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18", std::nullopt},
      {R"({"protocolVersion":20241105})", "2025-06-18", std::nullopt},
      {R"({})", "2025-06-18", std::nullopt},
      {R"(null)", "2025-06-18", std::nullopt},
  };
  // config.client starts as "earlier" so each row shows that initialize replaces the label. It
  // becomes nullopt when no client name is given. Known protocol versions are echoed. An unknown
  // string, a number, a missing member or null params all get "2025-06-18". The padded name "
  // Claude Desktop " is expected to become "Claude", while "mcp-inspector" is kept as given.
  for (const auto& row : rows) {
    HostConfig config;
    config.client = "earlier";
    Calls calls;
    // row.params is spliced in as raw JSON, so the "null" row sends `"params":null` rather than a
    // string.
    auto r = mcp::host::handle_line(R"({"id":1,"method":"initialize","params":)" + row.params + "}", config,
                                    recording(calls));
    ASSERT_TRUE(r) << row.params;
    const Json& result = (*r)["result"];
    EXPECT_EQ(result["protocolVersion"], row.version) << row.params;
    EXPECT_EQ(config.client, row.client) << row.params;
    EXPECT_EQ(result["serverInfo"], (Json{{"name", "trako-kovi"}, {"title", "TRAKO KOVI DJ"}, {"version", "0.2.2"}}));
    EXPECT_EQ(result["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
    const std::string guidance = result["instructions"];
    EXPECT_TRUE(guidance.starts_with("You are the DJ's assistant for TRAKO KOVI DJ, a desktop app that separates "
                                     "songs into stems (vocals, drums, bass and more) on this computer; nothing is "
                                     "uploaded."));
    // Each title is searched from where the previous one was found. So the loop checks that all
    // six sections are present, that each starts a line, and that they come in this order.
    std::size_t at = 0;
    for (std::string title : {"TONE:", "MODES:", "FLOW:", "SEVERAL SONGS:", "ERRORS:", "QUESTIONS:"}) {
      const auto found = guidance.find("\n" + title, at);
      ASSERT_NE(found, std::string::npos) << title;
      at = found;
    }
  }
  // An initialize without an id is a notification: the label stays.
  HostConfig config;
  config.client = "Codex";
  Calls calls;
  // With no id there is no reply. The label stays "Codex" even though clientInfo names another
  // client.
  EXPECT_EQ(reply(R"({"method":"initialize","params":{"clientInfo":{"name":"Cursor"}}})", config, calls), "<none>");
  EXPECT_EQ(config.client, "Codex");
}

// list_modes takes no parameters and refuses extra ones, and has no "required" key.
// separate_song's mode enum is built from lib::kModeTable, so the expected list follows the
// table's order and length. Every separate_song property must be typed "string".
TEST(HostServer, ListsThreeToolsWithTheModeIdsInTableOrder) {
  const Json tools = mcp::host::tool_descriptors();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "list_modes");
  EXPECT_EQ(tools[1]["name"], "separate_song");
  EXPECT_EQ(tools[2]["name"], "get_job");
  EXPECT_EQ(tools[0]["inputSchema"], (Json{{"type", "object"}, {"properties", Json::object()},
                                           {"additionalProperties", false}}));
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  const Json& song = tools[1]["inputSchema"];
  EXPECT_EQ(song["required"], (Json{"path", "mode"}));
  EXPECT_EQ(song["additionalProperties"], false);
  Json ids = Json::array();
  for (const auto& m : lib::kModeTable) ids.push_back(std::string(m.id));
  EXPECT_EQ(song["properties"]["mode"]["enum"], ids);
  EXPECT_EQ(song["properties"]["format"]["enum"], (Json{"wav", "flac", "mp3"}));
  for (const auto& [name, p] : song["properties"].items()) EXPECT_EQ(p["type"], "string") << name;
  EXPECT_EQ(tools[2]["inputSchema"]["required"], (Json{"job_id"}));
}

// A Json answer is serialized with two-space indentation into one text content item, with isError
// false. A ToolError becomes only its message, with isError true and its code dropped. A call
// without "arguments" reaches the caller as an empty object. The client label in config reaches
// the caller too.
TEST(HostServer, ToolAnswersAreTextWithPrettyJsonOrTheErrorMessageAlone) {
  HostConfig config;
  config.client = "Claude";
  Calls calls;
  calls.answer = Json{{"job_id", "sep-1"}, {"status", "queued"}};
  EXPECT_EQ(reply(R"({"id":3,"method":"tools/call","params":{"name":"list_modes"}})", config, calls),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\n  \"job_id\": \"sep-1\",\n  )"
            R"(\"status\": \"queued\"\n}"}],"isError":false}})");
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0].first, "list_modes");
  EXPECT_EQ(calls.seen[0].second, Json::object());
  EXPECT_EQ(calls.client, "Claude");

  // The error code "job_not_found" does not appear in the expected reply below; only the message
  // does.
  calls.answer = mcp::bridge::ToolError::make("job_not_found", "No job `x` in this run of the app");
  EXPECT_EQ(reply(R"({"id":4,"method":"tools/call","params":{"name":"get_job","arguments":{"job_id":"x"}}})",
                  config, calls),
            R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"No job `x` in this run of )"
            R"(the app"}],"isError":true}})");
  EXPECT_EQ(calls.seen[1].second, (Json{{"job_id", "x"}}));
  // A null arguments member counts as none.
  reply(R"({"id":5,"method":"tools/call","params":{"name":"get_job","arguments":null}})", config, calls);
  EXPECT_EQ(calls.seen[2].second, Json::object());
}

// Runs serve on `input` through real pipes; the output and the result.
struct Served {
  std::string out;
  // Whether serve returned success, checked separately from what it wrote.
  bool ok;
};

// Two threads run around serve so neither pipe can stall it. The writer feeds the input and closes
// in[1], which gives serve its end of input. The reader drains `out` while serve writes. out[1]
// must be closed after serve returns and before reader.join(); otherwise the reader never sees end
// of file and the join hangs.
Served serve_bytes(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // write may take only part of the data, so the loop advances past what was written. It stops
      // on an error or a zero write.
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    // Appends until read returns 0 (end of file, after out[1] is closed) or an error.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  HostConfig config;
  Calls calls;
  const bool ok = mcp::host::serve(in[0], out[1], config, recording(calls)).ok();
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  return {got, ok};
}

// "\r\n" ends a line like "\n". Empty and whitespace-only lines get no reply. The last line is
// answered even without a trailing newline. Empty input gives no output and still counts as
// success.
TEST(HostServer, ServesLinesUntilTheInputEnds) {
  const auto r =
      serve_bytes("{\"id\":1,\"method\":\"ping\"}\r\n   \n\n[1]\n{\"id\":2}\n{\"id\":3,\"method\":\"ping\"}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
  EXPECT_EQ(serve_bytes("").out, "");
  EXPECT_TRUE(serve_bytes("").ok);
}

// The second line carries a 0xff byte, which is not valid UTF-8. serve answers the first line,
// writes nothing for the bad line and returns failure. The third line is never answered.
TEST(HostServer, InvalidUtf8EndsTheLoopWithAnError) {
  const auto r = serve_bytes("{\"id\":1,\"method\":\"ping\"}\n"
                             "{\"id\":\"\xff\",\"method\":\"ping\"}\n"
                             "{\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST(HostServer, RefusesAnOverlongLineWithoutKeepingItAndGoesOn) {
  // "{"id":1,"method":"ping"}" is 24 bytes, so pad.substr(24) tops it up to exactly kMaxInputLine
  // bytes.
  const std::string pad(mcp::host::kMaxInputLine, ' ');
  // The largest line allowed is read; one byte more is refused.
  const std::string at_limit = "{\"id\":1,\"method\":\"ping\"}" + pad.substr(24);
  ASSERT_EQ(at_limit.size(), mcp::host::kMaxInputLine);
  const std::string over = at_limit + " ";
  // Each overlong line is refused once with a null id, and serving goes on to the next line. The
  // final over+over is 2×(kMaxInputLine+1) bytes with no newline. It still yields exactly one
  // refusal, so the bytes past the limit are dropped, not read as a second line.
  const auto r = serve_bytes(at_limit + "\n" + over + "\n" + "{\"id\":2,\"method\":\"ping\"}\n" + over + over);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"}}\n");
}

}  // namespace
