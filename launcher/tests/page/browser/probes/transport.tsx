// The transport functions on window, so cases call them inside the real browser.
import { requestLauncherApi, requestPublicApi } from '../../../../ui/src/transport/requests';
import { saveApiOrigin } from '../../../../ui/src/transport/origin';
import * as commands from '../../../../ui/src/transport/commands';
import { openExternalUrl } from '../../../../ui/src/transport/external';

type Outcome = { ok: true; value: unknown } | { ok: false; error: string; isError: boolean };

async function outcome(run: () => Promise<unknown>): Promise<Outcome> {
  try {
    return { ok: true, value: await run() };
  } catch (failure) {
    return { ok: false, error: failure instanceof Error ? failure.message : String(failure), isError: failure instanceof Error };
  }
}

const pending = new Map<number, Promise<Outcome>>();
const settled = new Set<number>();
let next = 0;

const probe = {
  saveApiOrigin,
  /** Starts a call and answers its ticket; `result(ticket)` waits for it. */
  start(kind: 'local' | 'public', path: string, init: RequestInit = {}, base = ''): number {
    const ticket = ++next;
    const running = outcome(() => (kind === 'local' ? requestLauncherApi(path, init) : requestPublicApi(base, path, init)));
    pending.set(ticket, running);
    void running.then(() => settled.add(ticket));
    return ticket;
  },
  result: (ticket: number) => pending.get(ticket)!,
  settled: (ticket: number) => settled.has(ticket),
  command: (name: keyof typeof commands, ...args: unknown[]) =>
    outcome(() => (commands[name] as (...a: unknown[]) => Promise<unknown>)(...args)),
  open: (url: string) => outcome(() => openExternalUrl(url)),
};

declare global {
  interface Window {
    transportProbe: typeof probe;
  }
}
window.transportProbe = probe;
