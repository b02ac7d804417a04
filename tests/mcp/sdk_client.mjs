// SPDX-License-Identifier: MIT
// Drives `trako-kovi --mcp` with the official MCP TypeScript SDK: Client
// over StdioClientTransport. Usage: node sdk_client.mjs MODULES EXE [SONG]
// Prints one JSON object: the server's identity, the negotiated protocol
// version, the tools, and the answers of the calls made; with SONG, it also
// separates the song and follows the job until it is done or failed.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [modules, exe, song] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(modules, "@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const transport = new StdioClientTransport({ command: exe, args: ["--mcp"], env: process.env, stderr: "inherit" });
let negotiated = null;
transport.setProtocolVersion = (v) => { negotiated = v; };
const client = new Client({ name: process.env.CLIENT_NAME || "sdk-test-client", version: "1.0.0" });
await client.connect(transport);

const text = (r) => r.content.map((c) => c.text).join("");
const out = {
  server: client.getServerVersion(),
  protocolVersion: negotiated,
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools,
};
const modes = await client.callTool({ name: "list_modes", arguments: {} });
out.listModes = { isError: modes.isError, text: text(modes) };
const unknown = await client.callTool({ name: "get_job", arguments: { job_id: "sep-does-not-exist" } });
out.unknownJob = { isError: unknown.isError, text: text(unknown) };

if (song) {
  const started = await client.callTool({ name: "separate_song", arguments: { path: song, mode: "fast" } });
  out.started = { isError: started.isError, text: text(started) };
  if (!started.isError) {
    const id = JSON.parse(text(started)).job_id;
    const deadline = Date.now() + 600_000;
    for (;;) {
      const r = await client.callTool({ name: "get_job", arguments: { job_id: id } });
      const job = JSON.parse(text(r));
      if (job.status === "done" || job.status === "failed" || Date.now() > deadline) {
        out.job = job;
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }
}
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
