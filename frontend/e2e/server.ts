// SPDX-License-Identifier: MIT
// Serves a built folder on 127.0.0.1 with the production policy header, as the
// shell serves the embedded assets: by path, nothing outside the folder.
import { createServer, type Server } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';
import { productionPolicy } from './policy';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.json': 'application/json',
};

export interface PageServer {
  origin: string;
  /** Paths requested so far, in order. */
  requests: string[];
  /** Requested paths that are not in the folder. */
  misses: string[];
  close(): Promise<void>;
}

export async function servePage(root: string, policy = productionPolicy()): Promise<PageServer> {
  const requests: string[] = [];
  const misses: string[] = [];
  const base = normalize(root) + sep;
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    requests.push(url.pathname);
    const relative = decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const file = normalize(join(base, relative === '' ? 'index.html' : relative));
    if (!file.startsWith(base)) {
      res.writeHead(403).end();
      return;
    }
    readFile(file).then(
      (body) => {
        res.writeHead(200, {
          'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
          'Content-Security-Policy': policy,
          'Cache-Control': 'no-store',
        });
        res.end(body);
      },
      () => {
        // A stem is always the routes' to answer: one asked here comes from a
        // page that closed while its route held the request (Playwright then
        // lets it go on to the network), not from the page's own files.
        if (!url.pathname.startsWith('/jobs/')) misses.push(url.pathname);
        res.writeHead(404, { 'Content-Security-Policy': policy }).end();
      },
    );
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    misses,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
