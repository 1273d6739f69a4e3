// The dashboard against the real backend, with a store written into its database file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  browserSuite, closePage, config, installFakeBridge, installPausedClock, newPage, type RealBackend, runClockUntil,
  screenName, serverStatus, startRealBackend,
} from '../support';
import { appPaths, dialog, toastNow } from './hostScreens';

const suite = browserSuite();
let backend: RealBackend;
before(async () => {
  backend = await startRealBackend();
});
after(async () => {
  await backend?.stop();
});

const sql = (statement: string) => execFileSync('sqlite3', ['-bail', join(backend.dataDir, 'zentill.db'), statement], { encoding: 'utf8' }).trim();

// The store's setup kept the port its backend runs on: the page has no cause to move it.
test('the dashboard reads the seeded store; saving it with the phone emptied clears the phone', async () => {
  const now = '2026-03-01 10:00:00.000000';
  sql(`INSERT INTO store_profiles (store_id, store_name, country, currency, store_type, logo_path, phone, address, initialized_at, created_at, updated_at)
       VALUES ('zentill-00aa11bb22cc', 'صيدلية الشفاء', 'Jordan', 'JOD', 'pharmacy', NULL, '0599123456', 'عمّان', '${now}', '${now}', '${now}');
       INSERT INTO users (name, username, hashed_password, role, is_active, created_at)
       VALUES ('المدير', 'admin', 'not-a-login', 'admin', 1, '${now}');
       INSERT INTO system_settings (key, value, updated_at) VALUES ('launcher_server_port', '${backend.port}', '${now}');`);

  const page = await newPage(suite.browser);
  await installFakeBridge(page, {
    launcher_config: { value: config('host') },
    server_status: { value: serverStatus(backend.port) },
    start_server: { value: serverStatus(backend.port) },
    app_paths: { value: appPaths },
  });
  const answers = new Map<string, number>();
  page.on('response', (response) => {
    if (response.url().startsWith(backend.origin)) answers.set(`${response.request().method()} ${response.url().slice(backend.origin.length)}`, response.status());
  });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  await runClockUntil(page, 'the dashboard', async () => (await screenName(page)) === 'dashboard', { maxMs: 60000 });
  await runClockUntil(page, 'the dashboard reads', async () => answers.has('GET /launcher/network-info') && answers.has('GET /launcher/category-templates/pharmacy'));
  assert.equal(await page.locator('[data-role="store-name"]').textContent(), 'صيدلية الشفاء');
  assert.equal(await page.locator('[data-role="store-line"]').textContent(), 'صيدلية • Jordan - JOD');
  for (const read of ['GET /launcher/status', 'GET /health', 'GET /launcher/network-info', 'GET /launcher/category-templates/pharmacy']) {
    assert.equal(answers.get(read), 200, read);
  }
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  const details = dialog(page, 'تفاصيل السيرفر');
  await details.getByText(`:${backend.port}/mobile-react/`).first().waitFor();
  await details.getByRole('button', { name: 'إغلاق', exact: true }).click();

  await page.getByRole('button', { name: 'تعديل البيانات' }).click();
  const modal = dialog(page, 'بيانات المتجر');
  assert.equal(await modal.getByLabel('الهاتف', { exact: true }).inputValue(), '0599123456');
  await modal.getByLabel('الهاتف', { exact: true }).fill('');
  await modal.getByLabel('العملة', { exact: true }).fill(' ils ');
  await modal.getByRole('button', { name: 'حفظ التعديلات' }).click();
  await runClockUntil(page, 'the saved notice', async () => (await toastNow(page)) === 'تم حفظ بيانات المتجر بنجاح.', { maxMs: 30000 });
  assert.equal(answers.get('PUT /launcher/store-profile'), 200);
  assert.equal(sql("SELECT coalesce(phone, 'none') || '|' || currency || '|' || address FROM store_profiles"), 'none|ILS|عمّان');
  assert.equal(await page.locator('[data-role="store-line"]').textContent(), 'صيدلية • Jordan - ILS');
  await closePage(page);
});
