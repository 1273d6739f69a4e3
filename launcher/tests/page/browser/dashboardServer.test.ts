import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SCANNER_RETRY_MS, SCANNER_WATCH_INTERVAL_MS } from '../../../ui/src/lib/scannerWatch';
import { BACKEND_SILENT, BACKEND_STOPPED } from '../../../ui/src/screens/dashboard/useScannerWatch';
import {
  bridgeCallTimes, bridgeCalls, browserSuite, runClockUntil, screenName, scriptBridge, serverStatus, settle, store,
} from '../support';
import {
  advance, dialog, healthWith, httpsBlock, openHost, restarts, screenshotPath, storedLogo, telegramSettings, toastNow, waitForScreen,
} from './hostScreens';

const suite = browserSuite();

test('the dashboard shows the store, the server and Telegram; backup and the client link', async () => {
  const host = await openHost(suite, {
    initialized: true,
    status: () => ({ store: store({ country: '', currency: 'JOD', store_type: 'bakery' }) }),
    routes: (b) => b.route('GET', '/launcher/telegram', { json: telegramSettings({ store_linked: true }) }),
    bridge: () => ({ create_backup: { value: '/backups/zentill-backup-1767225600.db', delayMs: 1000 } }),
    context: { permissions: ['clipboard-read', 'clipboard-write'] },
  });
  const { page } = host;
  await runClockUntil(page, 'the Telegram pill', async () => (await page.locator('[data-role="telegram-card"]').getByText('مفعل').count()) === 1);
  assert.equal(await page.locator('[data-role="store-line"]').textContent(), 'bakery • JOD');
  assert.equal(await page.locator('[data-role="server-card"] [data-role="status-pill"]').textContent(), 'يعمل');
  await page.screenshot({ path: screenshotPath('host-dashboard.png'), fullPage: true });

  const backup = page.getByRole('button', { name: 'نسخ احتياطي' });
  await backup.click();
  await settle(page);
  assert.equal(await backup.isDisabled(), true, 'one backup at a time');
  await advance(page, 1000);
  await runClockUntil(page, 'the backup notice', async () => (await toastNow(page)) === 'تم إنشاء نسخة احتياطية في: /backups/zentill-backup-1767225600.db');
  assert.equal(await backup.isEnabled(), true);

  const copyLink = page.getByRole('button', { name: 'نسخ رابط العميل' });
  await copyLink.click();
  await runClockUntil(page, 'the copy notice', async () => (await toastNow(page)) === 'تم نسخ رابط العميل.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `https://192.168.1.20:${host.backend.port}/frontend-react/`);
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('refused')); });
  await copyLink.click();
  await runClockUntil(page, 'the copy failure', async () => (await toastNow(page)) === 'تعذر النسخ إلى الحافظة.');

  await page.getByRole('button', { name: 'الدعم الفني' }).first().click();
  const support = dialog(page, 'الدعم الفني');
  await support.waitFor();
  assert.equal(await support.getByText('/home/owner/.local/share/com.zentill.launcher/data/zentill.db').count(), 1);
  await host.close();
});

test('scanner watch: one restart a minute for the same change, at once for a new one, none without a change', async () => {
  let https = (port: number) => httpsBlock(port, { restart_required: true, lan_ip: '192.168.1.33' });
  const host = await openHost(suite, {
    initialized: true,
    routes: (b) => b.route('GET', '/health', () => ({ json: healthWith(https(b.port)) })),
  });
  const { page } = host;
  await runClockUntil(page, 'the first restart', async () => (await restarts(page)) === 1);
  await waitForScreen(page, 'dashboard');
  await runClockUntil(page, 'the notice after the reload', async () =>
    (await toastNow(page)) === 'تم تحديث اتصال الماسح تلقائيًا. امسح QR جديد من شاشة الكاشير.');
  const restartArgs = (await bridgeCalls(page)).find((c) => c.command === 'restart_server')!.args;
  assert.deepEqual(restartArgs, { port: host.backend.port });

  // The address stays outside the certificate after every restart: still one attempt a minute.
  // The page's reads are real requests, so a pass may end a little after its tick: the times
  // are read from the calls themselves, taken when the watch decided.
  const restartTimes = () => bridgeCallTimes(page, 'restart_server');
  const lateBy = SCANNER_WATCH_INTERVAL_MS + 5000;
  await advance(page, 10000);
  assert.equal(await restarts(page), 1, 'same key 10 s later');
  for (const count of [2, 3]) {
    await runClockUntil(page, `restart ${count}`, async () => (await restarts(page)) === count, { stepMs: 250, maxMs: SCANNER_RETRY_MS + lateBy });
    const times = await restartTimes();
    const gap = times[count - 1]! - times[count - 2]!;
    assert.ok(gap >= SCANNER_RETRY_MS && gap <= SCANNER_RETRY_MS + lateBy, `the same key again after a minute (${gap} ms)`);
  }

  https = (port) => httpsBlock(port, { restart_required: true, lan_ip: '10.0.0.7' });
  const changedAt = await page.evaluate(() => Date.now());
  await runClockUntil(page, 'the restart for a new address', async () => (await restarts(page)) === 4, { stepMs: 250, maxMs: lateBy });
  const soon = (await restartTimes())[3]! - changedAt;
  assert.ok(soon <= lateBy, `a new address at once (${soon} ms)`);

  https = (port) => httpsBlock(port, { restart_required: false, lan_ip: '10.0.0.7', cert_lan_ip: '10.0.0.7' });
  await advance(page, 70000);
  assert.equal(await restarts(page), 4, 'no restart without a change');
  assert.equal(await screenName(page), 'dashboard');
  await host.close();
});

test('scanner watch: a backup that starts while a pass waits for its reads is not followed by a restart', async () => {
  let restartRequired = false;
  let gate: Promise<void> | null = null;
  let open: () => void = () => undefined;
  const host = await openHost(suite, {
    initialized: true,
    routes: (b) => b.route('GET', '/health', () => ({
      json: healthWith(httpsBlock(b.port, { restart_required: restartRequired, lan_ip: '192.168.1.33' })),
      ...(gate ? { holdHead: gate } : {}),
    })),
    bridge: () => ({ create_backup: { value: '/backups/b.db', delayMs: 3000 } }),
  });
  const { page, backend } = host;
  await advance(page, 1000);
  restartRequired = true;
  gate = new Promise<void>((resolve) => { open = resolve; });
  const before = backend.count('GET', '/health');
  await runClockUntil(page, 'a pass waiting for /health', async () => backend.count('GET', '/health') > before, { maxMs: 8000 });
  await page.getByRole('button', { name: 'نسخ احتياطي' }).click();
  await settle(page);
  gate = null;
  open();
  await settle(page, 300);
  assert.equal(await restarts(page), 0, 'the pass saw the backup after its reads');
  await advance(page, 3000);
  await runClockUntil(page, 'the backup notice', async () => (await toastNow(page))?.startsWith('تم إنشاء نسخة احتياطية') ?? false);
  await runClockUntil(page, 'the restart once the backup is done', async () => (await restarts(page)) === 1, { maxMs: 8000 });
  await host.close();
});

test('stop clears the HTTPS state and the watch; a failed start shows its error without a reload', async () => {
  const failure = 'تعذر تشغيل السيرفر: المنفذ مستخدم';
  const host = await openHost(suite, {
    initialized: true,
    routes: (b) => b.route('GET', '/health', { json: healthWith(httpsBlock(b.port, { restart_required: true, lan_ip: '192.168.1.33' })) }),
    bridge: (port) => ({
      restart_server: { error: 'refused' },
      start_server: [{ value: serverStatus(port) }, { value: serverStatus(port, { status: 'error', pid: null, error: failure }) }],
    }),
  });
  const { page, backend } = host;
  const card = page.locator('[data-role="server-card"]');
  await runClockUntil(page, 'the scanner button', async () => (await card.getByRole('button', { name: 'تحديث اتصال الماسح' }).count()) === 1);
  await runClockUntil(page, 'the refused auto restart', async () =>
    (await toastNow(page)) === 'تعذر تحديث اتصال الماسح تلقائيًا. افتح تفاصيل السيرفر واضغط تحديث اتصال الماسح.');
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  const details = dialog(page, 'تفاصيل السيرفر');
  await details.waitFor();
  assert.equal(await details.getByText('حالة HTTPS المحلي').count(), 1);
  assert.equal(await details.locator('[data-role="scanner-link-box"]').count(), 1);
  await details.getByRole('button', { name: 'إغلاق', exact: true }).click();

  await card.getByRole('button', { name: 'إيقاف' }).click();
  await runClockUntil(page, 'the stop notice', async () => (await toastNow(page)) === 'تم إيقاف السيرفر.');
  assert.equal(await card.getByRole('button', { name: 'تحديث اتصال الماسح' }).count(), 0);
  assert.equal(await card.locator('[data-role="status-pill"]').textContent(), 'متوقف');
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  await details.waitFor();
  for (const gone of ['حالة HTTPS المحلي', 'IP الاتصال الآمن', 'رابط الماسح يحتاج تحديث']) {
    assert.equal(await details.getByText(gone).count(), 0, gone);
  }
  await details.getByRole('button', { name: 'إغلاق', exact: true }).click();
  const reads = backend.count('GET', '/health');
  await advance(page, 20000);
  assert.equal(backend.count('GET', '/health'), reads, 'the watch stopped');

  await card.getByRole('button', { name: 'تشغيل' }).click();
  await runClockUntil(page, 'the start failure', async () => (await toastNow(page)) === failure);
  assert.equal(await screenName(page), 'dashboard', 'no splash after a failed start');
  assert.equal(await card.locator('[data-role="status-pill"]').textContent(), 'خطأ');
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  await details.waitFor();
  assert.equal(await details.getByText(failure).count(), 2, 'the header text and the error row');
  await host.close();
});

test('scanner watch: a backend that stops answering is refreshed from the supervisor, one Arabic-led toast an outage', async () => {
  let answering = true;
  const host = await openHost(suite, {
    initialized: true,
    routes: (b) => b.route('GET', '/health', () => {
      // The connection is dropped unanswered: the web view's own network failure.
      if (!answering) throw new Error('the backend is gone');
      return { json: healthWith(httpsBlock(b.port)) };
    }),
  });
  const { page, backend } = host;
  const card = page.locator('[data-role="server-card"]');
  const pill = () => card.locator('[data-role="status-pill"]').textContent();
  const toastLines = () => page.evaluate(() => [...document.querySelectorAll('.launcher-toast[data-owner="dashboard"] .text-line')]
    .map((line) => ({ text: line.textContent, dir: line.getAttribute('dir') })));
  await advance(page, 1000);
  assert.equal(await pill(), 'يعمل');

  // Alive to the supervisor but silent: told once, however many passes fail.
  answering = false;
  await runClockUntil(page, 'the silent-backend notice', async () => (await toastNow(page))?.startsWith(BACKEND_SILENT) ?? false,
    { maxMs: SCANNER_WATCH_INTERVAL_MS + 2000 });
  const lines = await toastLines();
  assert.equal(lines[0]?.text, BACKEND_SILENT);
  assert.ok(lines.length === 2 && lines[1]!.text !== '' && lines.every((line) => line.dir === 'auto'), JSON.stringify(lines));
  assert.equal(await pill(), 'يعمل');
  const failedReads = backend.count('GET', '/health');
  let shown = 0;
  for (let pass = 0; pass < 4; pass += 1) {
    await advance(page, SCANNER_WATCH_INTERVAL_MS);
    if ((await toastNow(page)) !== null) shown += 1;
  }
  assert.ok(backend.count('GET', '/health') >= failedReads + 3, 'the watch goes on reading');
  assert.equal(shown, 0, 'no second toast for the same outage');

  // It answers again, then its process dies: a new outage, and the truth in the pill and details.
  answering = true;
  await advance(page, SCANNER_WATCH_INTERVAL_MS * 2);
  await scriptBridge(page, { server_status: { value: serverStatus(backend.port, { status: 'stopped', pid: null }) } });
  answering = false;
  await runClockUntil(page, 'the stopped-backend notice', async () => (await toastNow(page))?.startsWith(BACKEND_STOPPED) ?? false,
    { maxMs: SCANNER_WATCH_INTERVAL_MS + 2000 });
  assert.equal(await pill(), 'متوقف');
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  const details = dialog(page, 'تفاصيل السيرفر');
  await details.waitFor();
  assert.equal(await details.getByText('حالة HTTPS المحلي').count(), 0, 'no "ready" of a dead backend');
  assert.equal(await details.locator('[data-role="run-data"] .key-value-row', { hasText: 'PID' }).locator('.key-value-value').textContent(), '—');
  const reads = backend.count('GET', '/health');
  await advance(page, SCANNER_WATCH_INTERVAL_MS * 3);
  assert.equal(backend.count('GET', '/health'), reads, 'the watch ended with the backend');
  await host.close();
});

test('a re-check that answers after a newer one leaves the newer figures on the screen', async () => {
  // The slow answer's body is held, not its head: the browser lets a second read of the same
  // address go only once the first one's head is in.
  let answer: { lanIp: string; hold?: Promise<unknown> } = { lanIp: '192.168.1.20' };
  const host = await openHost(suite, {
    initialized: true,
    routes: (b) => b.route('GET', '/launcher/network-info', () => ({
      json: { lan_ip: answer.lanIp, desktop_url: `https://${answer.lanIp}:${b.port}/frontend-react/`, mobile_url: `https://${answer.lanIp}:${b.port}/mobile-react/` },
      ...(answer.hold ? { holdBody: answer.hold } : {}),
    })),
  });
  const { page } = host;
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  const details = dialog(page, 'تفاصيل السيرفر');
  await details.waitFor();
  const lanIp = details.locator('[data-role="run-data"] .key-value-row', { hasText: 'IP' }).first().locator('.key-value-value');
  await runClockUntil(page, 'the first address', async () => (await lanIp.textContent()) === '192.168.1.20');
  const recheck = details.getByRole('button', { name: 'إعادة فحص السيرفر' });

  let release = () => {};
  answer = { lanIp: '10.0.0.1', hold: new Promise<void>((resolve) => { release = resolve; }) };
  const slow = page.waitForResponse((response) => response.url().endsWith('/launcher/network-info'));
  await recheck.click();
  const slowResponse = await slow;
  answer = { lanIp: '10.0.0.2' };
  await recheck.click();
  await runClockUntil(page, 'the fast answer', async () => (await lanIp.textContent()) === '10.0.0.2', { maxMs: 3000 });
  release();
  await slowResponse.finished();
  // The page reads the body and sets its state in tasks after that: let a few run.
  await page.evaluate(async () => {
    for (let turn = 0; turn < 5; turn += 1) {
      await new Promise<void>((resolve) => { const channel = new MessageChannel(); channel.port1.onmessage = () => resolve(); channel.port2.postMessage(0); });
    }
  });
  assert.equal(await lanIp.textContent(), '10.0.0.2', 'the older refresh is dropped');
  await host.close();
});

// The store's logo in the header and on the store card; a logo file that is gone (a backup's
// database restored without its logos) shows the system logo, as a store without one does.
const LOGO_PATH = `/launcher/store-logo?v=${encodeURIComponent(store().updated_at!)}`;
const ONE_PIXEL_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
for (const { name, logo, file } of [
  { name: 'a logo whose file is there', logo: storedLogo, file: 'there' },
  { name: 'a logo whose file is missing', logo: storedLogo, file: 'missing' },
  { name: 'no logo', logo: null, file: 'missing' },
] as const) {
  test(`the header and the store card with ${name}`, async () => {
    const host = await openHost(suite, {
      initialized: true,
      status: () => ({ store: store({ logo_path: logo }) }),
      routes: (b) => b.route('GET', LOGO_PATH, file === 'there'
        ? { png: ONE_PIXEL_PNG }
        : { status: 404, json: { detail: 'لا يوجد شعار للمتجر' } }),
    });
    const { page, backend } = host;
    const systemLogo = await page.locator('img.dashboard-system-logo').getAttribute('src');
    const logos = [page.locator('[data-role="header-logo"]'), page.locator('[data-role="store-card-logo"]')];
    const want = file === 'there' ? `${backend.origin}/launcher/store-logo?v=` : systemLogo!;
    for (const img of logos) {
      await runClockUntil(page, `the logo of ${name}`, async () => (await img.getAttribute('src'))?.startsWith(want) === true
        && await img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth > 0));
      assert.equal(await img.getAttribute('alt'), 'شعار المتجر');
    }
    assert.equal(backend.count('GET', LOGO_PATH) > 0, logo !== null, 'the store logo is asked for when the store names one');
    await host.close();
  });
}
