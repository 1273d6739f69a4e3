// Restarts the backend by itself when the PC's address has left its certificate.
import { useEffect, useRef } from 'preact/hooks';
import type { MutableRef } from 'preact/hooks';
import { backend } from '../../transport/backend';
import { restartServer, serverStatus } from '../../transport/commands';
import type { NetworkInfo, RuntimeStatus, ServerStatus } from '../../transport/records';
import { rawText, withRaw } from '../../lib/failure';
import { SCANNER_WATCH_INTERVAL_MS, scannerRestartDue, scannerWatchKey } from '../../lib/scannerWatch';
import type { ScannerWatchMemory } from '../../shell/rootMemory';
import type { BusyAction, ToastTone } from '../../shell/dashboardState';
import type { RichText } from '../../lib/texts';

const AUTO_RESTART_FAILED = 'تعذر تحديث اتصال الماسح تلقائيًا. افتح تفاصيل السيرفر واضغط تحديث اتصال الماسح.';
export const BACKEND_STOPPED = 'توقف السيرفر المحلي عن العمل. اضغط «تشغيل» لتشغيله من جديد.';
export const BACKEND_SILENT = 'السيرفر المحلي لا يستجيب. اضغط «إعادة فحص السيرفر» من تفاصيل السيرفر، أو أعد تشغيله.';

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
  showToast: (text: RichText, tone?: ToastTone) => void;
  reloadWithNotice: (notice: string) => Promise<void>;
}

export function useScannerWatch(options: ScannerWatchOptions): void {
  const latest = useRef(options);
  latest.current = options;

  useEffect(() => {
    if (!options.enabled) return;
    // One outage, one toast: set by the first failed read, cleared by the next good one.
    const watch = { running: true, outage: false };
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
        if (!live()) return;
        // The supervisor says what became of the process: a dead backend shows as stopped (and
        // the watch ends with it), one that lives but does not answer as running.
        let server: ServerStatus | null = null;
        try {
          server = await serverStatus();
        } catch {
          server = null;
        }
        if (!live()) return;
        if (server) latest.current.onServer(server);
        if (watch.outage) return;
        watch.outage = true;
        const sentence = server !== null && server.status !== 'running' ? BACKEND_STOPPED : BACKEND_SILENT;
        latest.current.showToast(withRaw(sentence, rawText(failure)), 'error');
        return;
      }
      watch.outage = false;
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
