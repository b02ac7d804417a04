// SPDX-License-Identifier: MIT
// Several assistants at work at the same time, each one call after another:
// COUNT clients of the official MCP TypeScript SDK, each over its own
// `trako-kovi --mcp`, each calling list_modes CALLS times in a row (or, with
// SECONDS, for that many seconds), every call sent as soon as the previous
// one is answered.
// Usage: node sequential_clients.mjs MODULES EXE COUNT CALLS [SECONDS]
// Prints one JSON object: how many calls were answered, how many answers
// were errors, each error text with its count, the longest a call took and
// the seconds it all took.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [modules, exe, count, calls, seconds] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(modules, "@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const clients = await Promise.all(
  Array.from({ length: Number(count) }, async (_, i) => {
    const transport = new StdioClientTransport({ command: exe, args: ["--mcp"], env: process.env, stderr: "inherit" });
    const client = new Client({ name: `assistant-${i + 1}`, version: "1.0.0" });
    await client.connect(transport);
    return client;
  }),
);

const out = { answered: 0, errors: 0, texts: {}, longestSeconds: 0, seconds: 0 };
const started = performance.now();
const until = seconds ? started + Number(seconds) * 1000 : Infinity;
const more = (i) => (seconds ? performance.now() < until : i < Number(calls));
await Promise.all(
  clients.map(async (client) => {
    for (let i = 0; more(i); i++) {
      const asked = performance.now();
      // No time-out of the SDK's own: a call that takes long is measured, not cut.
      const r = await client.callTool({ name: "list_modes", arguments: {} }, undefined, { timeout: 600_000 });
      out.longestSeconds = Math.max(out.longestSeconds, (performance.now() - asked) / 1000);
      out.answered++;
      if (r.isError) {
        out.errors++;
        const text = r.content.map((c) => c.text).join("");
        out.texts[text] = (out.texts[text] || 0) + 1;
      }
    }
  }),
);
out.seconds = (performance.now() - started) / 1000;
await Promise.all(clients.map((client) => client.close()));
process.stdout.write(JSON.stringify(out) + "\n");
