// The real zentill-backend on a free loopback port with a data folder of its own.
import { type ChildProcess, spawn } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface RealBackend {
  port: number;
  origin: string;
  dataDir: string;
  /** What the backend wrote to its standard output (its log and the access log). */
  output(): string;
  stop(): Promise<void>;
}

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  await new Promise<void>((resolve) => server.close(() => resolve()));
  return port;
}

const accepts = (port: number) => new Promise<boolean>((resolve) => {
  const socket = createConnection({ host: '127.0.0.1', port }, () => { socket.destroy(); resolve(true); });
  socket.on('error', () => resolve(false));
});

export function realBackendBinary(): string {
  const bin = process.env['ZENTILL_BACKEND_BIN'];
  if (!bin) throw new Error('ZENTILL_BACKEND_BIN is not set (CTest sets it)');
  return bin;
}

export async function startRealBackend(): Promise<RealBackend> {
  const dataDir = mkdtempSync(join(tmpdir(), 'zentill-page-backend-'));
  const port = await freePort();
  const log = join(dataDir, 'backend.log');
  const out = openSync(log, 'a');
  const child: ChildProcess = spawn(realBackendBinary(), [], {
    cwd: dataDir,
    stdio: ['ignore', out, out],
    env: {
      PATH: process.env['PATH'] ?? '/usr/bin:/bin',
      HOME: dataDir,
      ASAN_OPTIONS: 'detect_leaks=0',
      SECRET_KEY: 'page-test-secret-0123456789abcdef0123456789abcdef',
      PORT: String(port),
      HOST: '127.0.0.1',
      ZENTILL_APP_DATA_DIR: dataDir,
      DATABASE_URL: `sqlite:///${join(dataDir, 'zentill.db')}`,
      ENABLE_TELEGRAM_POLLING: 'false',
    },
  });
  const deadline = Date.now() + 60000;
  while (!(await accepts(port))) {
    if (child.exitCode !== null) throw new Error(`the backend ended at start:\n${readFileSync(log, 'utf8')}`);
    if (Date.now() > deadline) throw new Error('the backend did not listen within 60 s');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return {
    port,
    origin: `https://127.0.0.1:${port}`,
    dataDir,
    output: () => readFileSync(log, 'utf8'),
    stop: async () => {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGKILL');
        await ended;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
