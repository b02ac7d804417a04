// SPDX-License-Identifier: MIT
// One client of the official MCP TypeScript SDK over `trako-kovi --mcp`
// making a list of tool calls, one after another.
// Usage: node tool_calls.mjs MODULES EXE CALLS_JSON, CALLS_JSON being an
// array of {name, arguments}. Prints one JSON array: each call's isError and
// text, in order.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [modules, exe, callsJson] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(modules, "@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const transport = new StdioClientTransport({ command: exe, args: ["--mcp"], env: process.env, stderr: "inherit" });
const client = new Client({ name: process.env.CLIENT_NAME || "sdk-test-client", version: "1.0.0" });
await client.connect(transport);
const answers = [];
for (const call of JSON.parse(callsJson)) {
  const r = await client.callTool(call);
  answers.push({ isError: r.isError, text: r.content.map((c) => c.text).join("") });
}
await client.close();
process.stdout.write(JSON.stringify(answers) + "\n");
