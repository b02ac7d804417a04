// SPDX-License-Identifier: MIT
// Several assistants at the same moment: COUNT clients of the official MCP
// TypeScript SDK, each over its own `trako-kovi --mcp` and initialized under
// its own name, call separate_song together once every one is connected;
// the job that was accepted is then followed with get_job until it is done
// or failed. Usage: node race_clients.mjs MODULES EXE COUNT ARGUMENTS_JSON
// Prints one JSON object: each client's answer, and the followed job.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [modules, exe, count, argumentsJson] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(modules, "@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const args = JSON.parse(argumentsJson);
const text = (r) => r.content.map((c) => c.text).join("");
const clients = await Promise.all(
  Array.from({ length: Number(count) }, async (_, i) => {
    const name = `assistant-${i + 1}`;
    const transport = new StdioClientTransport({ command: exe, args: ["--mcp"], env: process.env, stderr: "inherit" });
    const client = new Client({ name, version: "1.0.0" });
    await client.connect(transport);
    return { name, client };
  }),
);

// All connected: the calls go out in the same turn of the event loop.
const answers = await Promise.all(
  clients.map(async ({ name, client }) => {
    const r = await client.callTool({ name: "separate_song", arguments: args });
    return { client: name, isError: r.isError, text: text(r) };
  }),
);

const out = { answers, job: null };
const accepted = answers.findIndex((a) => !a.isError);
if (accepted >= 0) {
  const { client } = clients[accepted];
  const id = JSON.parse(answers[accepted].text).job_id;
  const deadline = Date.now() + 600_000;
  for (;;) {
    const job = JSON.parse(text(await client.callTool({ name: "get_job", arguments: { job_id: id } })));
    if (job.status === "done" || job.status === "failed" || Date.now() > deadline) {
      out.job = job;
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}
await Promise.all(clients.map(({ client }) => client.close()));
process.stdout.write(JSON.stringify(out) + "\n");
