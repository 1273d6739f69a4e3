// Serves the built page (dist) on a loopback port, reached as http://zentill.localhost.
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';
import type { AddressInfo } from 'node:net';

export interface PageServer {
  /** The page: http://zentill.localhost/ (launchBrowser maps it to the loopback port). */
  url: string;
  port: number;
  origin: string;
  /** A blank page on the same origin with the page's style sheet, for probes. */
  blankUrl: string;
  close(): Promise<void>;
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export function distFolder(): string {
  const bin = process.env['ZENTILL_UI_BIN'];
  if (!bin) throw new Error('ZENTILL_UI_BIN is not set (run through run-tests.cjs)');
  const dist = join(bin, 'dist');
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built page in ${dist}`);
  return dist;
}

export async function startPageServer(dist: string = distFolder()): Promise<PageServer> {
  const style = readdirSync(join(dist, 'assets')).find((name) => name.endsWith('.css'));
  const blank = `<!doctype html><html lang="ar" dir="rtl"><head><meta charset="utf-8">`
    + `<link rel="stylesheet" href="/assets/${style}"></head><body><div id="root"></div></body></html>`;
  const server: Server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    if (path === '/__blank.html') {
      response.writeHead(200, { 'Content-Type': TYPES['.html']! });
      response.end(blank);
      return;
    }
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist + sep) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
    response.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  const origin = 'http://zentill.localhost';
  return {
    url: `${origin}/`,
    port,
    origin,
    blankUrl: `${origin}/__blank.html`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
