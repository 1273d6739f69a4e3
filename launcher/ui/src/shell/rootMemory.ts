// What the root screen keeps for the screens it rebuilds after each splash.
import type { ToastRecord } from './Toast';

/** The scanner watch's memory of its last automatic restart attempt. */
export interface ScannerWatchMemory {
  /** "cert ip|current ip|port" of the last attempt; empty at first. */
  lastKey: string;
  /** Date.now() of the last attempt; 0 at first. */
  lastAttemptAt: number;
  /** True while a pass is restarting the backend. */
  inFlight: boolean;
}

export interface RootMemory {
  /** A success notice for the screen that comes back after the splash; shown once. */
  setPendingNotice(notice: ToastRecord | null): void;
  /** Takes the pending notice (null when there is none) and forgets it. */
  takePendingNotice(): ToastRecord | null;
  /** Lives as long as the page, so a restart that rebuilds the dashboard does not forget it. */
  readonly scannerWatch: ScannerWatchMemory;
  /** Back to the empty memory. */
  resetScannerWatch(): void;
}

export function createRootMemory(): RootMemory {
  let pending: ToastRecord | null = null;
  const scannerWatch: ScannerWatchMemory = { lastKey: '', lastAttemptAt: 0, inFlight: false };
  return {
    setPendingNotice(notice) {
      pending = notice;
    },
    takePendingNotice() {
      const notice = pending;
      pending = null;
      return notice;
    },
    scannerWatch,
    resetScannerWatch() {
      scannerWatch.lastKey = '';
      scannerWatch.lastAttemptAt = 0;
      scannerWatch.inFlight = false;
    },
  };
}
