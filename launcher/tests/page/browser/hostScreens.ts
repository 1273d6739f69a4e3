// Opens the host screens (setup wizard or dashboard) against a fake backend and a fake bridge,
// with the page's clock under the test's hand.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { BrowserContextOptions } from 'playwright-core';
import {
  type BridgeScript, type BrowserSuite, type FakeBackend, type Page,
  bridgeCalls, config, health, installFakeBridge, installPausedClock, launcherStatus, newPage, runClockUntil, screenName, serverStatus,
  settle, startFakeBackend,
} from '../support';
import type { LauncherStatus, RuntimeStatus } from '../../../ui/src/transport/records';

export const appPaths = {
  app_data_dir: '/home/owner/.local/share/com.zentill.launcher',
  config_dir: '/home/owner/.local/share/com.zentill.launcher/config',
  data_dir: '/home/owner/.local/share/com.zentill.launcher/data',
  uploads_dir: '/home/owner/.local/share/com.zentill.launcher/uploads',
  backups_dir: '/home/owner/.local/share/com.zentill.launcher/backups',
  database_path: '/home/owner/.local/share/com.zentill.launcher/data/zentill.db',
  logo_dir: '/home/owner/.local/share/com.zentill.launcher/uploads/logo',
};

export const storedLogo = `${appPaths.logo_dir}/shop.png`;

/** The `/health` document with a local HTTPS block. */
export function healthWith(https: Record<string, unknown> | null): RuntimeStatus {
  return https === null ? health() : health({ local_https: https });
}

export function httpsBlock(port: number, more: Record<string, unknown> = {}): Record<string, unknown> {
  const restart = more['restart_required'] === true;
  return {
    active: !restart,
    restart_required: false,
    cert_lan_ip: '192.168.1.20',
    lan_ip: '192.168.1.20',
    port,
    mobile_url: `https://192.168.1.20:${port}/mobile-react/`,
    status: restart ? 'ip_changed_restart_required' : 'ready',
    message: restart ? 'تغيّر عنوان الشبكة. اضغط تحديث اتصال الماسح ثم امسح QR جديد؛ لا تحتاج تثبيت شهادة جديدة.' : 'صلاحية شهادة الاتصال سليمة',
    ...more,
  };
}

export interface HostOptions {
  initialized: boolean;
  status?: (port: number) => Partial<LauncherStatus>;
  bridge?: (port: number) => BridgeScript;
  /** Routes set before the page loads (they replace the defaults of the same path). */
  routes?: (backend: FakeBackend) => void;
  context?: BrowserContextOptions;
}

export interface HostScreen {
  page: Page;
  backend: FakeBackend;
  close(): Promise<void>;
}

/** Runs the page's clock for `ms`, a second at a time, letting network answers in between. */
export async function advance(page: Page, ms: number, stepMs = 500): Promise<void> {
  for (let left = ms; left > 0; left -= stepMs) {
    await page.clock.runFor(Math.min(stepMs, left));
    await settle(page, 25);
  }
}

export async function waitForScreen(page: Page, name: string): Promise<void> {
  await runClockUntil(page, `the ${name} screen`, async () => (await screenName(page)) === name);
  await settle(page, 60);
}

export async function openHost(suite: BrowserSuite, options: HostOptions): Promise<HostScreen> {
  const backend = await startFakeBackend();
  const port = backend.port;
  backend.route('GET', '/health', { json: healthWith(httpsBlock(port)) });
  backend.route('GET', '/launcher/status', { json: launcherStatus(options.initialized, { server_port: port, ...options.status?.(port) }) });
  backend.route('GET', '/launcher/network-info', {
    json: { lan_ip: '192.168.1.20', desktop_url: `https://192.168.1.20:${port}/frontend-react/`, mobile_url: `https://192.168.1.20:${port}/mobile-react/` },
  });
  backend.route('GET', '/launcher/telegram', { json: telegramSettings() });
  backend.route('GET', '/launcher/customers', { json: [] });
  backend.route('GET', '/launcher/admin-recovery/status', { json: recoveryStatus(true) });
  for (const type of ['supermarket', 'clothing', 'pharmacy', 'cosmetics']) {
    backend.route('GET', `/launcher/category-templates/${type}`, { json: { store_type: type, suggestions: [`قسم ${type}`] } });
  }
  options.routes?.(backend);

  const page = await newPage(suite.browser, options.context);
  await installFakeBridge(page, {
    launcher_config: { value: config('host') },
    server_status: { value: serverStatus(port) },
    start_server: { value: serverStatus(port) },
    restart_server: { value: serverStatus(port) },
    stop_server: { value: serverStatus(port, { status: 'stopped', pid: null }) },
    app_paths: { value: appPaths },
    create_backup: { value: `${appPaths.backups_dir}/zentill-backup-1767225600.db` },
    save_logo_file: { value: storedLogo },
    copy_logo_to_store_assets: { value: `${appPaths.logo_dir}/copied.png` },
    ...options.bridge?.(port),
  });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  await waitForScreen(page, options.initialized ? 'dashboard' : 'wizard');
  return {
    page,
    backend,
    close: async () => {
      await page.context().close();
      await backend.close();
    },
  };
}

export function telegramSettings(more: Record<string, unknown> = {}) {
  return {
    telegram_enabled: false,
    telegram_auto_send: false,
    telegram_mode: 'pdf',
    bot_username: 'zentill_shop_bot',
    bot_status: 'active',
    link: 'https://t.me/zentill_shop_bot?start=zentill-0123456789ab',
    store_linked: false,
    store_linked_at: null,
    store_linked_username: null,
    ...more,
  };
}

export function recoveryStatus(available: boolean) {
  return {
    available,
    host_only: true,
    has_admin: true,
    manager_telegram_linked: available,
    manager_telegram_masked: available ? '@shop_manager' : null,
    secret_question_configured: available,
    recovery_configured: available,
    store_id: 'zentill-0123456789ab',
    installation_id: 'inst-0123456789abcdef01234567',
  };
}

/** Where the screenshots for a human look go: beside the compiled tests in the build tree. */
export function screenshotPath(name: string): string {
  const bin = process.env['ZENTILL_UI_BIN'];
  if (!bin) throw new Error('run through run-tests.cjs');
  const folder = join(bin, 'page-tests', 'screenshots');
  mkdirSync(folder, { recursive: true });
  return join(folder, name);
}

export const bodyOf = (backend: FakeBackend, method: string, path: string): Record<string, unknown>[] =>
  backend.requests().filter((r) => r.method === method && r.path === path).map((r) => JSON.parse(r.body || 'null'));

export const restarts = async (page: Page) => (await bridgeCalls(page)).filter((c) => c.command === 'restart_server').length;
export const dialog = (page: Page, name: string) => page.getByRole('dialog', { name });
/** The dashboard's toast text now, or null without a toast (never waits). */
export const toastNow = (page: Page) => page.evaluate(() => document.querySelector('.launcher-toast[data-owner="dashboard"] .launcher-toast-text')?.textContent ?? null);
