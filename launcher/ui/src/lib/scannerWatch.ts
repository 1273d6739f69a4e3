// The scanner watch restarts the backend when the PC's address has left its certificate: at most
// one attempt a minute for the same change, at once for a new one.

export const SCANNER_WATCH_INTERVAL_MS = 5000;
export const SCANNER_RETRY_MS = 60000;

/** What the watch remembers of its last attempt (kept by the root screen across reloads). */
export interface ScannerAttemptMemory {
  lastKey: string;
  lastAttemptAt: number;
}

export interface LocalHttpsBlock {
  active?: boolean;
  message?: string | null;
  restart_required?: boolean;
  cert_lan_ip?: string | null;
  lan_ip?: string | null;
  port?: number | null;
  mobile_url?: string | null;
  status?: string | null;
}

const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : undefined);

/** What identifies one change of address: certificate address | current address | port. */
export function scannerWatchKey(
  https: LocalHttpsBlock,
  networkLanIp: string | null | undefined,
  serverPort: number,
): string {
  const certIp = text(https.cert_lan_ip) ?? 'missing-cert-ip';
  const currentIp = text(https.lan_ip) ?? text(networkLanIp) ?? 'missing-current-ip';
  const port = typeof https.port === 'number' ? https.port : serverPort;
  return [certIp, currentIp, port].join('|');
}

/** Whether a pass that formed `key` at `now` should try a restart. */
export function scannerRestartDue(memory: ScannerAttemptMemory, key: string, now: number): boolean {
  return key !== memory.lastKey || now - memory.lastAttemptAt >= SCANNER_RETRY_MS;
}
