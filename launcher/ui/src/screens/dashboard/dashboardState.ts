// What the dashboard holds and hands to its dialogs.
import type {
  AdminRecoveryStatus, AppPaths, LauncherCustomerRow, LauncherStatus, NetworkInfo, RuntimeStatus,
  ServerStatus, TelegramSettings,
} from '../../transport/records';
import type { ToastTone } from '../../shell/Toast';
import type { RichText } from '../../shell/texts';
import { emptyAppPaths } from '../../transport/commands';
import type { StoreForm } from '../../lib/dashboardValues';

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

/** What the dialogs use of the dashboard. */
export interface DashboardApi {
  status: LauncherStatus;
  data: DashboardData;
  busyAction: BusyAction | null;
  serverActive: boolean;
  logoShown: string;
  storeForm: StoreForm;
  setStoreForm: (update: (form: StoreForm) => StoreForm) => void;
  suggestions: string[];
  setLogoPreview: (file: File | null) => void;
  selectedCustomer: number | null;
  setSelectedCustomer: (id: number | null) => void;
  setTelegram: (settings: TelegramSettings, customers?: LauncherCustomerRow[]) => void;
  certificateLink: string;
  certificateQr: string;
  telegramLink: string;
  telegramQr: string;
  secureMobileLink: string | null;
  showToast: (text: RichText, tone?: ToastTone) => void;
  /** Opens the cash-desk system, or says why it cannot. */
  openSystem: () => void;
  /** Opens an address in the browser, or tells the owner to open it by hand. */
  openLink: (url: string) => void;
  clearToast: () => void;
  copyToClipboard: (text: string, success: string) => Promise<void>;
  refreshDashboard: () => Promise<void>;
  /** Counts the refreshes that have completed. */
  refreshCount: number;
  runServerAction: (action: 'start' | 'restart' | 'stop') => Promise<void>;
  /** Runs a dashboard action under `busyAction`; clears the toast first. */
  runBusy: (action: BusyAction, work: () => Promise<void>) => Promise<void>;
  openModal: (key: ModalKey | null) => void;
  /** Shows `notice` on the dashboard that the reload builds afresh, then reloads. */
  reloadWithNotice: (notice: string) => Promise<void>;
  resetDeviceMode: () => void;
}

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
