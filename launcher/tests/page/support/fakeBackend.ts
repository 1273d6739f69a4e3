// A fake backend: HTTPS on a loopback address with a throwaway certificate and the backend's
// cross-origin rules, so the browser sends its real preflights. Every request is logged.
import { createServer, type Server } from 'node:https';
import type { IncomingHttpHeaders, IncomingMessage, ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { throwawayCertificate } from './certificate';

export interface RecordedRequest {
  method: string;
  path: string;
  headers: IncomingHttpHeaders;
  body: string;
}

export interface Reply {
  status?: number;
  /** Sent as JSON (ignored when `body` is given). */
  json?: unknown;
  body?: string;
  /** PNG bytes, sent as an image (before `body` and `json`). */
  png?: Buffer;
  /** The head is held until this settles. */
  holdHead?: Promise<unknown>;
  /** The head goes out at once; the body only when this settles. */
  holdBody?: Promise<unknown>;
}

export type Handler = Reply | ((request: RecordedRequest, count: number) => Reply);

export interface FakeBackend {
  origin: string;
  host: string;
  port: number;
  route(method: string, path: string, handler: Handler): void;
  /** Requests other than preflights. */
  requests(): RecordedRequest[];
  /** Everything, preflights (OPTIONS) included. */
  allRequests(): RecordedRequest[];
  /** How many requests (not preflights) reached `method path`. */
  count(method: string, path: string): number;
  close(): Promise<void>;
}

export async function startFakeBackend({ host = '127.0.0.1' }: { host?: string } = {}): Promise<FakeBackend> {
  const routes = new Map<string, Handler>();
  const counts = new Map<string, number>();
  const log: RecordedRequest[] = [];
  const open = new Set<ServerResponse>();

  const handle = async (request: IncomingMessage, response: ServerResponse) => {
    const chunks: Buffer[] = [];
    for await (const chunk of request) chunks.push(chunk as Buffer);
    const recorded: RecordedRequest = {
      method: request.method ?? 'GET',
      path: request.url ?? '/',
      headers: request.headers,
      body: Buffer.concat(chunks).toString('utf8'),
    };
    log.push(recorded);
    const origin = request.headers.origin;
    const cors: Record<string, string> = origin ? { 'Access-Control-Allow-Origin': origin, 'Access-Control-Allow-Credentials': 'true', Vary: 'Origin' } : {};
    if (recorded.method === 'OPTIONS') {
      response.writeHead(204, {
        ...cors,
        'Access-Control-Allow-Methods': String(request.headers['access-control-request-method'] ?? 'GET'),
        'Access-Control-Allow-Headers': String(request.headers['access-control-request-headers'] ?? ''),
        'Access-Control-Max-Age': '0',
      });
      response.end();
      return;
    }
    const key = `${recorded.method} ${recorded.path}`;
    const count = (counts.get(key) ?? 0) + 1;
    counts.set(key, count);
    const handler = routes.get(key);
    const reply: Reply = handler === undefined
      ? { status: 404, json: { detail: 'Not Found' } }
      : typeof handler === 'function' ? handler(recorded, count) : handler;
    open.add(response);
    response.on('close', () => open.delete(response));
    if (reply.holdHead) await reply.holdHead;
    if (reply.png) {
      response.writeHead(reply.status ?? 200, { ...cors, 'Content-Type': 'image/png' });
      response.end(reply.png);
      return;
    }
    const body = reply.body ?? (reply.json === undefined ? '' : JSON.stringify(reply.json));
    const type = reply.body === undefined && reply.json !== undefined ? 'application/json' : 'text/plain; charset=utf-8';
    response.writeHead(reply.status ?? 200, { ...cors, 'Content-Type': type });
    if (reply.holdBody) {
      response.flushHeaders();
      response.write(body.slice(0, 1));
      await reply.holdBody;
      response.end(body.slice(1));
    } else {
      response.end(body);
    }
  };

  const { key, cert } = throwawayCertificate();
  const server: Server = createServer({ key, cert }, (request, response) => {
    handle(request, response).catch(() => response.destroy());
  });
  // Kept-alive sockets never close on their own: the page's clock stands still while the real
  // one runs, and a socket closed as the browser reuses it makes Chromium send the request again.
  server.keepAliveTimeout = 0;
  server.headersTimeout = 0;
  server.requestTimeout = 0;
  await new Promise<void>((resolve) => server.listen(0, host, resolve));
  // A test that fails before its close must not keep the file's process alive until its time-out.
  server.unref();
  const { port } = server.address() as AddressInfo;
  return {
    origin: `https://${host}:${port}`,
    host,
    port,
    route(method, path, handler) {
      routes.set(`${method} ${path}`, handler);
    },
    requests: () => log.filter((entry) => entry.method !== 'OPTIONS'),
    allRequests: () => [...log],
    count: (method, path) => counts.get(`${method} ${path}`) ?? 0,
    close: () => new Promise<void>((resolve) => {
      for (const response of open) response.destroy();
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}
