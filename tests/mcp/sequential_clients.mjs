// SPDX-License-Identifier: MIT
// Several assistants at work at the same time, each one call after another:
// COUNT clients of the official MCP TypeScript SDK, each over its own
// `trako-kovi --mcp`, each calling list_modes CALLS times in a row (or, with
// SECONDS, for that many seconds), every call sent as soon as the previous
// one is answered. With SONG, one more client keeps a separation of it
// running all the while: separate_song ("fast"), then get_job every half
// second until the job has ended, then the next one, until the time is up
// and its last job has ended.
// Usage: node sequential_clients.mjs MODULES EXE COUNT CALLS [SECONDS [SONG]]
// Prints one JSON object: how many calls were answered, how many answers
// were errors, each error text with its count, the longest a call took and
// the seconds it all took; with SONG, each job's last get_job answer.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [modules, exe, count, calls, seconds, song] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(modules, "@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const connect = async (name) => {
  const transport = new StdioClientTransport({ command: exe, args: ["--mcp"], env: process.env, stderr: "inherit" });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return client;
};
const clients = await Promise.all(Array.from({ length: Number(count) }, (_, i) => connect(`assistant-${i + 1}`)));
const separator = song ? await connect("assistant-separating") : null;

const out = { answered: 0, errors: 0, texts: {}, longestSeconds: 0, seconds: 0, jobs: [] };
const started = performance.now();
const until = seconds ? started + Number(seconds) * 1000 : Infinity;
const more = (i) => (seconds ? performance.now() < until : i < Number(calls));
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const textOf = (r) => r.content.map((c) => c.text).join("");
const call = (client, name, args) => client.callTool({ name, arguments: args }, undefined, { timeout: 600_000 });

// Separations one after another while the others call.
const separating = (async () => {
  if (!separator) return;
  do {
    const begun = await call(separator, "separate_song", { path: song, mode: "fast" });
    if (begun.isError) {
      out.jobs.push({ refused: textOf(begun) });
      await pause(1000);
      continue;
    }
    const { job_id } = JSON.parse(textOf(begun));
    for (;;) {
      await pause(500);
      const r = await call(separator, "get_job", { job_id });
      const job = r.isError ? { error: textOf(r) } : JSON.parse(textOf(r));
      if (r.isError || job.status === "done" || job.status === "failed") {
        out.jobs.push(job);
        break;
      }
    }
  } while (performance.now() < until);
})();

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
await separating;
await Promise.all([...clients, ...(separator ? [separator] : [])].map((client) => client.close()));
process.stdout.write(JSON.stringify(out) + "\n");
