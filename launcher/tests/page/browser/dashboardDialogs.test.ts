import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bridgeCalls, browserSuite, runClockUntil, settle, store } from '../support';
import {
  advance, bodyOf, dialog, openHost, recoveryStatus, storedLogo, telegramSettings, toastNow, waitForScreen,
} from './hostScreens';

const suite = browserSuite();

test('store save: trimmed capital currency, an emptied phone sent as "", a stored logo not copied', async () => {
  const host = await openHost(suite, {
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
  await runClockUntil(page, 'the save', async () => backend.count('PUT', '/launcher/store-profile') === 1);
  assert.deepEqual(bodyOf(backend, 'PUT', '/launcher/store-profile')[0], {
    store_name: 'سوبرماركت الأمل', country: 'Palestine', currency: 'ILS', store_type: 'supermarket',
    phone: '', address: 'رام الله', logo_path: storedLogo,
  });
  assert.equal((await bridgeCalls(page)).some((c) => c.command === 'copy_logo_to_store_assets'), false);
  await waitForScreen(page, 'dashboard');
  await runClockUntil(page, 'the saved notice', async () => (await toastNow(page)) === 'تم حفظ بيانات المتجر بنجاح.');
  assert.equal(await dialog(page, 'بيانات المتجر').count(), 0);
  await host.close();
});

test('Telegram: link time in local time, only the shop bot\'s link is used, unsaved choices survive polls', async () => {
  let settings = telegramSettings({ store_linked: true, store_linked_at: '2026-03-01T22:30:00', store_linked_username: 'owner' });
  const host = await openHost(suite, {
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
  await runClockUntil(page, 'the link time', async () => (await modal.locator('[data-role="linked-at"]').textContent()) === '02/03/2026 01:30');
  const openLink = modal.getByRole('button', { name: 'فتح الرابط' });
  assert.equal(await openLink.isEnabled(), true);
  await runClockUntil(page, 'the link QR', async () => (await modal.getByAltText('QR', { exact: true }).count()) === 1);
  assert.equal(await modal.locator('[data-role="customers"] option').textContent(), '0599000001', 'listed by phone');

  await modal.getByLabel('إرسال تلقائي').check();
  await modal.locator('.switch-row select').selectOption('text');
  assert.equal(await modal.locator('[data-role="mode-note"]').textContent(), 'نمط الإرسال الحالي: نصي');

  for (const link of ['https://evil.example/zentill_shop_bot?start=zentill-0123456789ab', 'https://t.me/other_bot?start=zentill-0123456789ab']) {
    settings = { ...settings, link };
    await advance(page, 4500);
    await runClockUntil(page, `no use of ${link}`, async () => openLink.isDisabled());
    assert.equal(await modal.getByRole('button', { name: 'نسخ الرابط' }).isDisabled(), true);
    assert.equal(await modal.getByText('لا يوجد QR حاليًا').count(), 1);
    assert.equal(await modal.getByText('رابط التفعيل غير متاح حاليًا.').count(), 1);
  }
  assert.equal(await modal.getByLabel('إرسال تلقائي').isChecked(), true, 'polls keep the unsaved choice');

  await modal.getByRole('button', { name: 'حفظ التعديلات' }).click();
  await runClockUntil(page, 'the save', async () => backend.count('PUT', '/launcher/telegram') === 1);
  assert.deepEqual(bodyOf(backend, 'PUT', '/launcher/telegram')[0], { telegram_enabled: true, telegram_auto_send: true, telegram_mode: 'text' });
  await runClockUntil(page, 'the saved notice', async () => (await toastNow(page)) === 'تم حفظ إعدادات التلجرام.');
  await host.close();
});

test('Telegram: a choice made while the opening read is still on its way is kept when it lands', async () => {
  const settings = telegramSettings({ store_linked: true, store_linked_at: '2026-03-01T22:30:00', store_linked_username: 'owner' });
  let holdReads = false;
  let release: () => void = () => {};
  const held = new Promise<void>((resolve) => { release = resolve; });
  const host = await openHost(suite, {
    initialized: true,
    routes: (b) => {
      // Once the dialog opens, its reads of the settings wait for the owner's choice; what they
      // bring names another account, so the page shows when one has landed.
      b.route('GET', '/launcher/telegram', () => (holdReads
        ? { json: { ...settings, store_linked_username: 'owner2' }, holdBody: held }
        : { json: settings }));
      b.route('GET', '/launcher/customers', { json: [] });
    },
  });
  const { page, backend } = host;
  await runClockUntil(page, 'the dashboard\'s read', async () => backend.count('GET', '/launcher/telegram') >= 1);
  holdReads = true;
  const before = backend.count('GET', '/launcher/telegram');
  await page.getByRole('button', { name: 'إدارة التلجرام' }).click();
  const modal = dialog(page, 'إدارة التلجرام');
  await modal.waitFor();
  await runClockUntil(page, 'the opening read', async () => backend.count('GET', '/launcher/telegram') > before);
  await modal.getByLabel('إرسال تلقائي').check();
  await modal.locator('.switch-row select').selectOption('text');
  release();
  await runClockUntil(page, 'the opening read landed', async () => (await modal.getByText('@owner2').count()) === 1);
  assert.equal(await modal.getByLabel('إرسال تلقائي').isChecked(), true, 'the late read keeps the choice');
  assert.equal(await modal.locator('[data-role="mode-note"]').textContent(), 'نمط الإرسال الحالي: نصي');
  await host.close();
});

test('recovery: digits-only code, the cool-down, closing forgets the session; no secret stored or in a URL', async () => {
  const host = await openHost(suite, {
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
  await runClockUntil(page, 'the recovery status', async () => backend.count('GET', '/launcher/admin-recovery/status') >= 1);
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
  const moved = await runClockUntil(page, 'the last second', async () =>
    (await cooldown.textContent()) === 'يمكنك إعادة إرسال رمز التحقق بعد 1 ثانية.', { stepMs: 500, maxMs: 61000 });
  assert.ok(moved >= 58000, `counted down a second at a time (${moved} ms)`);
  assert.equal(await resend.isDisabled(), true);
  await runClockUntil(page, 'the end of the cool-down', async () => (await cooldown.count()) === 0, { stepMs: 100, maxMs: 1500 });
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

test('Telegram: the store linked while the modal is open; a test message to the selected customer, and its refusal', async () => {
  let settings = telegramSettings();
  const host = await openHost(suite, {
    initialized: true,
    routes: (b) => {
      b.route('GET', '/launcher/telegram', () => ({ json: settings }));
      b.route('GET', '/launcher/customers', { json: [
        { id: 7, customer_name: 'ليلى', phone_number: '0599000007', telegram_chat_id: '***0007', telegram_activation_status: 'activated' },
        { id: 8, customer_name: 'سامي', phone_number: '0599000008', telegram_chat_id: '***0008', telegram_activation_status: 'activated' },
      ] });
      b.route('POST', '/launcher/telegram/test', (_r, count) => (count === 1
        ? { json: { ok: true } }
        : { status: 503, json: { detail: 'تعذر إرسال الرسالة التجريبية عبر تيليجرام' } }));
    },
  });
  const { page, backend } = host;
  await page.getByRole('button', { name: 'إدارة التلجرام' }).click();
  const modal = dialog(page, 'إدارة التلجرام');
  await runClockUntil(page, 'the settings', async () => (await modal.locator('[data-role="telegram-title"]').count()) === 1);
  assert.equal(await modal.locator('[data-role="telegram-title"]').textContent(), 'غير مفعل');

  settings = telegramSettings({ store_linked: true, store_linked_username: 'shop_owner', store_linked_at: '2026-03-01T09:15:00' });
  await advance(page, 4500);
  await runClockUntil(page, 'the link seen by a poll', async () => (await modal.locator('[data-role="telegram-title"]').textContent()) === 'مفعل');
  assert.equal(await modal.getByText('@shop_owner').count(), 1);
  assert.equal(await page.locator('[data-role="telegram-card"]').getByText('مفعل', { exact: true }).count(), 1, 'the card follows');

  await modal.locator('[data-role="customers"]').selectOption('8');
  const send = modal.getByRole('button', { name: 'إرسال رسالة اختبار' });
  await send.click();
  await runClockUntil(page, 'the sent notice', async () => (await toastNow(page)) === 'تم إرسال رسالة اختبار بنجاح.');
  await send.click();
  await runClockUntil(page, 'the refusal', async () => (await toastNow(page)) === 'تعذر إرسال الرسالة التجريبية عبر تيليجرام');
  assert.deepEqual(bodyOf(backend, 'POST', '/launcher/telegram/test'), [{ customer_id: 8 }, { customer_id: 8 }]);
  await host.close();
});
