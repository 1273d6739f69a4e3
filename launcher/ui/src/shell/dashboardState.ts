// What the dashboard holds and its dialogs share.
import type {
  AdminRecoveryStatus, AppPaths, LauncherCustomerRow, NetworkInfo, RuntimeStatus, ServerStatus, TelegramSettings,
} from '../transport/records';
import type { ToastTone } from './Toast';
import type { RichText } from '../lib/texts';
import { emptyAppPaths } from '../transport/commands';

export type BusyAction =
  | 'start' | 'restart' | 'stop' | 'backup' | 'store-profile' | 'telegram' | 'telegram-test' | 'auto-scanner-restart';

export type ModalKey = 'store' | 'recovery' | 'server' | 'telegram' | 'support';

export type { ToastTone };

export interface DashboardData {
  server: ServerStatus;
  paths: AppPaths;
  network: NetworkInfo;
  health: RuntimeStatus | null;
  telegram: TelegramSettings | null;
  customers: LauncherCustomerRow[];
  recovery: AdminRecoveryStatus | null;
}

export type ShowToast = (text: RichText, tone?: ToastTone) => void;

export function placeholderServer(port: number): ServerStatus {
  return {
    status: 'stopped',
    port,
    pid: null,
    url: `https://127.0.0.1:${port}/frontend-react/`,
    mobile_url: `https://127.0.0.1:${port}/mobile-react/`,
    error: null,
  };
}

export function placeholderNetwork(port: number): NetworkInfo {
  return {
    lan_ip: '127.0.0.1',
    desktop_url: `https://127.0.0.1:${port}/frontend-react/`,
    mobile_url: `https://127.0.0.1:${port}/mobile-react/`,
  };
}

export function initialData(port: number): DashboardData {
  return {
    server: placeholderServer(port),
    paths: emptyAppPaths(),
    network: placeholderNetwork(port),
    health: null,
    telegram: null,
    customers: [],
    recovery: null,
  };
}

/** An answer without `pid` or `error` is kept with none in them. */
export function keptServerStatus(answer: ServerStatus): ServerStatus {
  return { ...answer, pid: answer.pid ?? null, error: answer.error ?? null };
}
