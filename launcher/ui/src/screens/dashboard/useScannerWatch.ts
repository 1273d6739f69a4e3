// Restarts the backend by itself when the PC's address has left its certificate.
import { useEffect, useRef } from 'preact/hooks';
import type { MutableRef } from 'preact/hooks';
import { backend } from '../../transport/backend';
import { restartServer } from '../../transport/commands';
import type { NetworkInfo, RuntimeStatus, ServerStatus } from '../../transport/records';
import { errorMessage } from '../../lib/failure';
import { SCANNER_WATCH_INTERVAL_MS, scannerRestartDue, scannerWatchKey } from '../../lib/scannerWatch';
import type { ScannerWatchMemory } from '../root/rootMemory';
import type { BusyAction, ToastTone } from './dashboardState';

const AUTO_RESTART_FAILED = 'تعذر تحديث اتصال الماسح تلقائيًا. افتح تفاصيل السيرفر واضغط تحديث اتصال الماسح.';

export interface ScannerWatchOptions {
  /** The watch runs while this holds: store initialized and the server running. */
  enabled: boolean;
  port: number;
  /** Kept by the root screen, so that it outlives the reloads that a restart causes. */
  memory: ScannerWatchMemory;
  busyRef: MutableRef<BusyAction | null>;
  setBusy: (action: BusyAction | null) => void;
  isMounted: () => boolean;
  onReads: (health: RuntimeStatus, network: NetworkInfo | null) => void;
  onServer: (server: ServerStatus) => void;
  showToast: (text: string, tone?: ToastTone) => void;
  reloadWithNotice: (notice: string) => Promise<void>;
}

export function useScannerWatch(options: ScannerWatchOptions): void {
  const latest = useRef(options);
  latest.current = options;

  useEffect(() => {
    if (!options.enabled) return;
    const watch = { running: true };
    const live = () => watch.running && latest.current.isMounted();

    const pass = async () => {
      const o = latest.current;
      const { memory } = o;
      if (o.busyRef.current !== null || memory.inFlight) return;
      let health: RuntimeStatus;
      let network: NetworkInfo | null;
      try {
        [health, network] = await Promise.all([backend.health(), backend.networkInfo().catch(() => null)]);
      } catch (failure) {
        if (live()) latest.current.showToast(errorMessage(failure, AUTO_RESTART_FAILED), 'error');
        return;
      }
      // The reads can take seconds: the watch may have stopped, or an action begun, meanwhile.
      if (!live()) return;
      const now = latest.current;
      now.onReads(health, network);
      const https = health?.local_https;
      if (!https || https.restart_required !== true) return;
      if (now.busyRef.current !== null || memory.inFlight) return;
      const key = scannerWatchKey(https, network?.lan_ip, now.port);
      const time = Date.now();
      if (!scannerRestartDue(memory, key, time)) return;

      memory.lastKey = key;
      memory.lastAttemptAt = time;
      memory.inFlight = true;
      now.setBusy('auto-scanner-restart');
      now.showToast('تم اكتشاف تغيير في الشبكة. جاري تحديث اتصال الماسح تلقائيًا...', 'info');
      try {
        let answer: ServerStatus | null = null;
        try {
          answer = await restartServer(now.port);
        } catch {
          answer = null;
        }
        if (!live()) return;
        if (answer === null) {
          latest.current.showToast(AUTO_RESTART_FAILED, 'error');
          return;
        }
        latest.current.onServer(answer);
        if (answer.status === 'error') {
          latest.current.showToast(answer.error || AUTO_RESTART_FAILED, 'error');
          return;
        }
        await latest.current.reloadWithNotice('تم تحديث اتصال الماسح تلقائيًا. امسح QR جديد من شاشة الكاشير.');
      } finally {
        memory.inFlight = false;
        if (latest.current.busyRef.current === 'auto-scanner-restart') latest.current.setBusy(null);
      }
    };

    void pass();
    const timer = setInterval(() => void pass(), SCANNER_WATCH_INTERVAL_MS);
    return () => {
      watch.running = false;
      clearInterval(timer);
    };
  }, [options.enabled, options.port]);
}
