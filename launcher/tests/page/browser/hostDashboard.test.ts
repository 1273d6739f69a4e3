import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  type Browser, type Page, type PageServer, bridgeCalls, launchBrowser, screenName, scriptBridge, serverStatus, settle,
  startPageServer, store,
} from '../support';
import {
  advance, bodyOf, healthWith, httpsBlock, openHost, recoveryStatus, runUntil, screenshotPath, storedLogo,
  telegramSettings, waitForScreen,
} from './hostScreens';

let browser: Browser;
let pages: PageServer;
before(async () => {
  browser = await launchBrowser();
  pages = await startPageServer();
});
after(async () => {
  await browser?.close();
  await pages?.close();
});

const restarts = async (page: Page) => (await bridgeCalls(page)).filter((c) => c.command === 'restart_server').length;
const dialog = (page: Page, name: string) => page.getByRole('dialog', { name });
/** The dashboard's toast text now, or null without a toast (never waits). */
const toastNow = (page: Page) => page.evaluate(() => document.querySelector('.host-dashboard .launcher-toast-text')?.textContent ?? null);

test('the dashboard shows the store, the server and Telegram; backup and the client link', async () => {
  const host = await openHost(browser, pages, {
    initialized: true,
    status: () => ({ store: store({ country: '', currency: 'JOD', store_type: 'bakery' }) }),
    routes: (b) => b.route('GET', '/launcher/telegram', { json: telegramSettings({ store_linked: true }) }),
    bridge: () => ({ create_backup: { value: '/backups/zentill-backup-1767225600.db', delayMs: 1000 } }),
    context: { permissions: ['clipboard-read', 'clipboard-write'] },
  });
  const { page } = host;
  await runUntil(page, 'the Telegram pill', async () => (await page.locator('[data-role="telegram-card"]').getByText('مفعل').count()) === 1);
  assert.equal(await page.locator('[data-role="store-line"]').textContent(), 'bakery • JOD');
  assert.equal(await page.locator('[data-role="server-card"] [data-role="status-pill"]').textContent(), 'يعمل');
  await page.screenshot({ path: screenshotPath('host-dashboard.png'), fullPage: true });

  const backup = page.getByRole('button', { name: 'نسخ احتياطي' });
  await backup.click();
  await settle(page);
  assert.equal(await backup.isDisabled(), true, 'one backup at a time');
  await advance(page, 1000);
  await runUntil(page, 'the backup notice', async () => (await toastNow(page)) === 'تم إنشاء نسخة احتياطية في: /backups/zentill-backup-1767225600.db');
  assert.equal(await backup.isEnabled(), true);

  const copyLink = page.getByRole('button', { name: 'نسخ رابط العميل' });
  await copyLink.click();
  await runUntil(page, 'the copy notice', async () => (await toastNow(page)) === 'تم نسخ رابط العميل.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `https://192.168.1.20:${host.backend.port}/frontend-react/`);
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('refused')); });
  await copyLink.click();
  await runUntil(page, 'the copy failure', async () => (await toastNow(page)) === 'تعذر النسخ إلى الحافظة.');

  await page.getByRole('button', { name: 'الدعم الفني' }).first().click();
  const support = dialog(page, 'الدعم الفني');
  await support.waitFor();
  assert.equal(await support.getByText('/home/owner/.local/share/com.zentill.launcher/data/zentill.db').count(), 1);
  await host.close();
});

test('scanner watch: one restart a minute for the same change, at once for a new one, none without a change', async () => {
  let https = (port: number) => httpsBlock(port, { restart_required: true, lan_ip: '192.168.1.33' });
  const host = await openHost(browser, pages, {
    initialized: true,
    routes: (b) => b.route('GET', '/health', () => ({ json: healthWith(https(b.port)) })),
  });
  const { page } = host;
  await runUntil(page, 'the first restart', async () => (await restarts(page)) === 1);
  await waitForScreen(page, 'dashboard');
  await runUntil(page, 'the notice after the reload', async () =>
    (await toastNow(page)) === 'تم تحديث اتصال الماسح تلقائيًا. امسح QR جديد من شاشة الكاشير.');
  const restartArgs = (await bridgeCalls(page)).find((c) => c.command === 'restart_server')!.args;
  assert.deepEqual(restartArgs, { port: host.backend.port });

  // The address stays outside the certificate after every restart: still one attempt a minute.
  await advance(page, 10000);
  assert.equal(await restarts(page), 1, 'same key 5 s later');
  await advance(page, 52000);
  assert.equal(await restarts(page), 2, 'the same key again after a minute');
  await advance(page, 58000);
  assert.equal(await restarts(page), 2);
  await advance(page, 4000);
  assert.equal(await restarts(page), 3);

  https = (port) => httpsBlock(port, { restart_required: true, lan_ip: '10.0.0.7' });
  await advance(page, 7000);
  assert.equal(await restarts(page), 4, 'a new address at once');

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
  const host = await openHost(browser, pages, {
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
  await runUntil(page, 'a pass waiting for /health', async () => backend.count('GET', '/health') > before, 8000);
  await page.getByRole('button', { name: 'نسخ احتياطي' }).click();
  await settle(page);
  gate = null;
  open();
  await settle(page, 300);
  assert.equal(await restarts(page), 0, 'the pass saw the backup after its reads');
  await advance(page, 3000);
  await runUntil(page, 'the backup notice', async () => (await toastNow(page))?.startsWith('تم إنشاء نسخة احتياطية') ?? false);
  await runUntil(page, 'the restart once the backup is done', async () => (await restarts(page)) === 1, 8000);
  await host.close();
});

test('stop clears the HTTPS state and the watch; a failed start shows its error without a reload', async () => {
  const failure = 'تعذر تشغيل السيرفر: المنفذ مستخدم';
  const host = await openHost(browser, pages, {
    initialized: true,
    routes: (b) => b.route('GET', '/health', { json: healthWith(httpsBlock(b.port, { restart_required: true, lan_ip: '192.168.1.33' })) }),
    bridge: (port) => ({
      restart_server: { error: 'refused' },
      start_server: [{ value: serverStatus(port) }, { value: serverStatus(port, { status: 'error', pid: null, error: failure }) }],
    }),
  });
  const { page, backend } = host;
  const card = page.locator('[data-role="server-card"]');
  await runUntil(page, 'the scanner button', async () => (await card.getByRole('button', { name: 'تحديث اتصال الماسح' }).count()) === 1);
  await runUntil(page, 'the refused auto restart', async () =>
    (await toastNow(page)) === 'تعذر تحديث اتصال الماسح تلقائيًا. افتح تفاصيل السيرفر واضغط تحديث اتصال الماسح.');
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  const details = dialog(page, 'تفاصيل السيرفر');
  await details.waitFor();
  assert.equal(await details.getByText('حالة HTTPS المحلي').count(), 1);
  assert.equal(await details.locator('[data-role="scanner-link-box"]').count(), 1);
  await details.getByRole('button', { name: 'إغلاق', exact: true }).click();

  await card.getByRole('button', { name: 'إيقاف' }).click();
  await runUntil(page, 'the stop notice', async () => (await toastNow(page)) === 'تم إيقاف السيرفر.');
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
  await runUntil(page, 'the start failure', async () => (await toastNow(page)) === failure);
  assert.equal(await screenName(page), 'dashboard', 'no splash after a failed start');
  assert.equal(await card.locator('[data-role="status-pill"]').textContent(), 'خطأ');
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  await details.waitFor();
  assert.equal(await details.getByText(failure).count(), 2, 'the header text and the error row');
  await host.close();
});

test('store save: trimmed capital currency, an emptied phone sent as "", a stored logo not copied', async () => {
  const host = await openHost(browser, pages, {
    initialized: true,
    status: () => ({ store: store({ phone: '0599123456', address: 'رام الله', logo_path: storedLogo }) }),
    routes: (b) => b.route('PUT', '/launcher/store-profile', { json: store() }),
  });
  const { page, backend } = host;
  await page.getByRole('button', { name: 'تعديل البيانات' }).click();
  const modal = dialog(page, 'بيانات المتجر');
  await modal.waitFor();
  await modal.getByLabel('العملة', { exact: true }).fill(' ils ');
  assert.equal(await modal.getByLabel('العملة', { exact: true }).inputValue(), ' ILS ');
  await modal.getByLabel('الهاتف', { exact: true }).fill('');
  await modal.getByLabel('اسم المتجر', { exact: true }).fill(' سوبرماركت الأمل ');
  await modal.getByRole('button', { name: 'حفظ التعديلات' }).click();
  await runUntil(page, 'the save', async () => backend.count('PUT', '/launcher/store-profile') === 1);
  assert.deepEqual(bodyOf(backend, 'PUT', '/launcher/store-profile')[0], {
    store_name: 'سوبرماركت الأمل', country: 'Palestine', currency: 'ILS', store_type: 'supermarket',
    phone: '', address: 'رام الله', logo_path: storedLogo,
  });
  assert.equal((await bridgeCalls(page)).some((c) => c.command === 'copy_logo_to_store_assets'), false);
  await waitForScreen(page, 'dashboard');
  await runUntil(page, 'the saved notice', async () => (await toastNow(page)) === 'تم حفظ بيانات المتجر بنجاح.');
  assert.equal(await dialog(page, 'بيانات المتجر').count(), 0);
  await host.close();
});

test('Telegram: link time in local time, only the shop bot\'s link is used, unsaved choices survive polls', async () => {
  let settings = telegramSettings({ store_linked: true, store_linked_at: '2026-03-01T22:30:00', store_linked_username: 'owner' });
  const host = await openHost(browser, pages, {
    initialized: true,
    context: { timezoneId: 'Asia/Riyadh' },
    routes: (b) => {
      b.route('GET', '/launcher/telegram', () => ({ json: settings }));
      b.route('PUT', '/launcher/telegram', (r) => ({ json: { ...settings, ...JSON.parse(r.body) } }));
      b.route('GET', '/launcher/customers', { json: [
        { id: 3, customer_name: '', phone_number: '0599000001', telegram_chat_id: '***0001', telegram_activation_status: 'activated' },
        { id: 4, customer_name: 'سعيد', phone_number: '0599000002', telegram_chat_id: null, telegram_activation_status: 'pending' },
      ] });
    },
  });
  const { page, backend } = host;
  await page.getByRole('button', { name: 'إدارة التلجرام' }).click();
  const modal = dialog(page, 'إدارة التلجرام');
  await modal.waitFor();
  await runUntil(page, 'the link time', async () => (await modal.locator('[data-role="linked-at"]').textContent()) === '02/03/2026 01:30');
  const openLink = modal.getByRole('button', { name: 'فتح الرابط' });
  assert.equal(await openLink.isEnabled(), true);
  await runUntil(page, 'the link QR', async () => (await modal.getByAltText('QR', { exact: true }).count()) === 1);
  assert.equal(await modal.locator('[data-role="customers"] option').textContent(), '0599000001', 'listed by phone');

  await modal.getByLabel('إرسال تلقائي').check();
  await modal.locator('.switch-row select').selectOption('text');
  assert.equal(await modal.locator('[data-role="mode-note"]').textContent(), 'نمط الإرسال الحالي: نصي');

  for (const link of ['https://evil.example/zentill_shop_bot?start=zentill-0123456789ab', 'https://t.me/other_bot?start=zentill-0123456789ab']) {
    settings = { ...settings, link };
    await advance(page, 4500);
    await runUntil(page, `no use of ${link}`, async () => openLink.isDisabled());
    assert.equal(await modal.getByRole('button', { name: 'نسخ الرابط' }).isDisabled(), true);
    assert.equal(await modal.getByText('لا يوجد QR حاليًا').count(), 1);
    assert.equal(await modal.getByText('رابط التفعيل غير متاح حاليًا.').count(), 1);
  }
  assert.equal(await modal.getByLabel('إرسال تلقائي').isChecked(), true, 'polls keep the unsaved choice');

  await modal.getByRole('button', { name: 'حفظ التعديلات' }).click();
  await runUntil(page, 'the save', async () => backend.count('PUT', '/launcher/telegram') === 1);
  assert.deepEqual(bodyOf(backend, 'PUT', '/launcher/telegram')[0], { telegram_enabled: true, telegram_auto_send: true, telegram_mode: 'text' });
  await runUntil(page, 'the saved notice', async () => (await toastNow(page)) === 'تم حفظ إعدادات التلجرام.');
  await host.close();
});

test('recovery: digits-only code, the cool-down, closing forgets the session; no secret stored or in a URL', async () => {
  const host = await openHost(browser, pages, {
    initialized: true,
    routes: (b) => {
      b.route('GET', '/launcher/admin-recovery/status', { json: recoveryStatus(true) });
      b.route('POST', '/launcher/admin-recovery/request-otp', { json: { ok: true, expires_in_seconds: 600, resend_cooldown_seconds: 60, manager_telegram_masked: '@shop_manager' } });
      b.route('POST', '/launcher/admin-recovery/verify-otp', { json: { ok: true, recovery_token: 'tok-9f8e7d6c5b4a', secret_question: 'اسم أول مدرسة؟' } });
      b.route('POST', '/launcher/admin-recovery/verify-secret', { json: { ok: true, admin_username: 'ahmad', admin_user_id: 1 } });
      b.route('POST', '/launcher/admin-recovery/reset', { json: { ok: true, admin_username: 'ahmad2' } });
    },
  });
  const { page, backend } = host;
  await runUntil(page, 'the recovery status', async () => backend.count('GET', '/launcher/admin-recovery/status') >= 1);
  await settle(page, 100);
  await page.getByRole('button', { name: 'تعديل البيانات' }).click();
  await dialog(page, 'بيانات المتجر').getByRole('button', { name: 'استعادة حساب المدير' }).click();
  const modal = dialog(page, 'استعادة حساب المدير');
  await modal.waitFor();
  assert.equal(await modal.getByText('@shop_manager').count(), 1);
  await modal.getByRole('button', { name: 'إرسال رمز التحقق' }).click();
  const code = modal.getByLabel('رمز التحقق');
  await code.waitFor();
  assert.equal(await code.getAttribute('autocomplete'), 'one-time-code');
  await code.fill('12a3 45-67');
  assert.equal(await code.inputValue(), '123456');
  const resend = modal.getByRole('button', { name: 'إعادة الإرسال' });
  const cooldown = modal.locator('[data-role="cooldown"]');
  assert.equal(await cooldown.textContent(), 'يمكنك إعادة إرسال رمز التحقق بعد 60 ثانية.');
  assert.equal(await resend.isDisabled(), true);
  await advance(page, 59000, 1000);
  assert.equal(await cooldown.textContent(), 'يمكنك إعادة إرسال رمز التحقق بعد 1 ثانية.');
  await advance(page, 1000, 1000);
  assert.equal(await cooldown.count(), 0);
  assert.equal(await resend.isEnabled(), true);

  await modal.getByRole('button', { name: 'تأكيد الرمز' }).click();
  await modal.getByText('اسم أول مدرسة؟').waitFor();
  assert.deepEqual(bodyOf(backend, 'POST', '/launcher/admin-recovery/verify-otp')[0], { otp: '123456' });
  await modal.getByRole('button', { name: 'إغلاق', exact: true }).click();
  await dialog(page, 'بيانات المتجر').getByRole('button', { name: 'استعادة حساب المدير' }).click();
  await modal.getByRole('button', { name: 'إرسال رمز التحقق' }).waitFor();
  assert.equal(await modal.getByLabel('رمز التحقق').count(), 0, 'reopens at the start');

  // A whole recovery, then: nothing secret in storage or in any address.
  await modal.getByRole('button', { name: 'إرسال رمز التحقق' }).click();
  await modal.getByLabel('رمز التحقق').fill('654321');
  await modal.getByRole('button', { name: 'تأكيد الرمز' }).click();
  await modal.getByLabel('إجابة الاستعادة').fill('  ');
  assert.equal(await modal.getByRole('button', { name: 'تأكيد الإجابة' }).isDisabled(), true);
  await modal.getByLabel('إجابة الاستعادة').fill(' النهضة ');
  await modal.getByRole('button', { name: 'تأكيد الإجابة' }).click();
  await modal.getByLabel('اسم مستخدم المدير').waitFor();
  assert.equal(await modal.getByLabel('اسم مستخدم المدير').inputValue(), 'ahmad');
  await modal.getByLabel('كلمة المرور الجديدة').fill('NewPass!234');
  await modal.getByLabel('تأكيد كلمة المرور').fill('NewPass!23');
  assert.equal(await modal.getByRole('button', { name: 'تغيير كلمة المرور' }).isDisabled(), true);
  await modal.getByLabel('تأكيد كلمة المرور').fill('NewPass!234');
  await modal.getByLabel('اسم مستخدم المدير').fill('  ');
  await modal.getByRole('button', { name: 'تغيير كلمة المرور' }).click();
  await modal.locator('[data-role="recovery-done"]').waitFor();
  assert.deepEqual(bodyOf(backend, 'POST', '/launcher/admin-recovery/verify-secret')[0], { recovery_token: 'tok-9f8e7d6c5b4a', answer: ' النهضة ' });
  assert.deepEqual(bodyOf(backend, 'POST', '/launcher/admin-recovery/reset')[0], {
    recovery_token: 'tok-9f8e7d6c5b4a', new_password: 'NewPass!234', confirm_password: 'NewPass!234', new_username: null,
  });
  assert.equal(await modal.getByText('ahmad2').count(), 1);
  const stored = await page.evaluate(() => ({ local: Object.keys(localStorage), session: Object.keys(sessionStorage) }));
  assert.deepEqual(stored, { local: ['zentill_launcher_api_origin'], session: [] });
  for (const request of backend.requests()) {
    for (const secret of ['tok-9f8e7d6c5b4a', 'NewPass', '654321', '123456']) assert.equal(request.path.includes(secret), false, request.path);
  }
  await host.close();
});
