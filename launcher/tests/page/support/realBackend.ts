// The real zentill-backend on a loopback port it binds itself (PORT=0; the port is read from its
// start-up line) with a data folder of its own.
import { type ChildProcess, spawn } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { createConnection } from 'node:net';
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

/** The port of the start-up line, written once the port is bound and before it listens. */
function boundPort(log: string): number | undefined {
  const match = /local HTTPS\/WSS mode active on port (\d+);/.exec(readFileSync(log, 'utf8'));
  return match ? Number(match[1]) : undefined;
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
      PORT: '0',
      HOST: '127.0.0.1',
      ZENTILL_APP_DATA_DIR: dataDir,
      DATABASE_URL: `sqlite:///${join(dataDir, 'zentill.db')}`,
      ENABLE_TELEGRAM_POLLING: 'false',
    },
  });
  const deadline = Date.now() + 60000;
  let port: number | undefined;
  while (port === undefined || !(await accepts(port))) {
    port ??= boundPort(log);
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
