import assert from 'node:assert/strict';
import { test } from 'node:test';
import { type Page, bridgeCalls, browserSuite, health, runClockUntil, settle, waitFor } from '../support';
import { advance, bodyOf, openHost, screenshotPath, storedLogo } from './hostScreens';

const suite = browserSuite();

const next = (page: Page) => page.getByRole('button', { name: 'التالي' });
const finishButton = (page: Page) => page.getByRole('button', { name: 'إكمال التهيئة' });
const field = (page: Page, label: string) => page.getByLabel(label, { exact: true });
const logoPathField = (page: Page) => page.getByPlaceholder('اختر مسار ملف الشعار وسيتم نسخه إلى مجلد المتجر');

function managerStatus(linked: boolean, more: Record<string, unknown> = {}) {
  return {
    bot_username: 'zentill_shop_bot',
    bot_token_configured: true,
    telegram_setup_problem: null,
    link: linked ? null : 'https://t.me/zentill_shop_bot?start=mgr-AbCdEf0123456789_-AbCdEf01234567',
    linked,
    manager_telegram_masked: linked ? '@shop_manager' : null,
    manager_telegram_username: linked ? 'shop_manager' : null,
    verified_at: linked ? '2026-03-01T10:00:00' : null,
    ...more,
  };
}

/** Fills steps 1 to 4 with good values and stands on step 5. */
async function toStepFive(page: Page): Promise<void> {
  await field(page, 'اسم المتجر').fill('سوبرماركت النور');
  await next(page).click();
  await next(page).click();
  await next(page).click();
  await field(page, 'اسم المدير الكامل').fill('أحمد');
  await field(page, 'اسم المستخدم / البريد').fill('ahmad');
  await field(page, 'كلمة المرور').fill('12345678');
  await next(page).click();
}

async function toStepSix(page: Page): Promise<void> {
  await toStepFive(page);
  await runClockUntil(page, 'the linked manager', async () => next(page).isEnabled());
  await next(page).click();
  await field(page, 'سؤال استعادة الحساب').fill('اسم أول مدرسة؟');
  await field(page, 'إجابة الاستعادة').fill('النهضة');
  await field(page, 'تأكيد إجابة الاستعادة').fill('النهضة');
}

test('step checks: port as typed, currency from the country, password length, answer confirmation', async () => {
  const host = await openHost(suite, {
    initialized: false,
    routes: (b) => b.route('POST', '/launcher/setup/manager-telegram-link', { json: managerStatus(true) }),
  });
  const { page } = host;
  await runClockUntil(page, 'the category chips', async () => (await page.getByText('قسم supermarket').count()) === 1);
  await page.screenshot({ path: screenshotPath('setup-wizard.png'), fullPage: true });

  assert.equal(await next(page).isDisabled(), true, 'no store name yet');
  await field(page, 'اسم المتجر').fill('سوبرماركت النور');
  await field(page, 'الدولة').fill(' Jordan ');
  assert.equal(await field(page, 'العملة').inputValue(), 'JOD');
  await field(page, 'الدولة').fill('الأردن');
  assert.equal(await field(page, 'العملة').inputValue(), 'JOD', 'a country in Arabic leaves the currency');
  await field(page, 'العملة').fill('usd');
  assert.equal(await field(page, 'العملة').inputValue(), 'USD');
  await next(page).click();

  const port = field(page, 'منفذ السيرفر المحلي');
  assert.equal(await port.inputValue(), String(host.backend.port), 'the port the backend runs on');
  for (const typed of ['0', '-1', '65536', '1.5']) {
    await port.fill(typed);
    assert.equal(await port.inputValue(), typed, `${typed} stays as typed`);
    assert.equal(await next(page).isDisabled(), true, `${typed} is refused`);
  }
  await port.fill('');
  assert.equal(await port.inputValue(), '', 'emptied, it stays empty while the field is in use');
  assert.equal(await next(page).isEnabled(), true, 'an empty field stands for 8000');
  await next(page).click();
  await page.getByRole('button', { name: 'السابق' }).click();
  assert.equal(await port.inputValue(), '8000', 'left empty, it shows 8000; values stay when going back');
  await next(page).click();
  await next(page).click();

  await field(page, 'اسم المدير الكامل').fill('أحمد');
  await field(page, 'اسم المستخدم / البريد').fill('ahmad');
  await field(page, 'كلمة المرور').fill('1234567');
  assert.equal(await next(page).isDisabled(), true, '7 characters');
  await field(page, 'كلمة المرور').fill('12345678');
  assert.equal(await next(page).isEnabled(), true, '8 characters');
  assert.equal(await field(page, 'كلمة المرور').getAttribute('autocomplete'), 'new-password');
  await next(page).click();

  await runClockUntil(page, 'the linked manager', async () => next(page).isEnabled());
  await next(page).click();
  await field(page, 'سؤال استعادة الحساب').fill('اسم أول مدرسة؟');
  await field(page, 'إجابة الاستعادة').fill('النهضة');
  await field(page, 'تأكيد إجابة الاستعادة').fill('النهضة ');
  assert.equal(await finishButton(page).isDisabled(), true, 'a trailing blank differs');
  await field(page, 'تأكيد إجابة الاستعادة').fill('النهضة');
  assert.equal(await finishButton(page).isEnabled(), true);
  for (const label of ['إجابة الاستعادة', 'تأكيد إجابة الاستعادة']) {
    assert.equal(await field(page, label).getAttribute('autocomplete'), 'new-password');
  }
  await host.close();
});

// Step 3's link names the port the server answers on (health's); without it, the network
// information's; without both, the loopback address with the form's port.
for (const { name, network, want } of [
  { name: 'the network information when health names no address', network: true, want: 'https://192.168.1.20:8000/install-ca?cert_only=true' },
  { name: 'the loopback address with the chosen port when neither names one', network: false, want: 'https://127.0.0.1:9000/install-ca?cert_only=true' },
]) {
  test(`step 3 falls back to ${name}`, async () => {
    const host = await openHost(suite, {
      initialized: false,
      routes: (b) => {
        b.route('GET', '/health', { json: health() });
        b.route('GET', '/launcher/network-info', network
          ? { json: { lan_ip: '192.168.1.20', desktop_url: 'https://192.168.1.20:8000/frontend-react/', mobile_url: 'https://192.168.1.20:8000/mobile-react/' } }
          : { status: 500, json: { detail: 'x' } });
      },
    });
    const { page } = host;
    await field(page, 'اسم المتجر').fill('متجر');
    await next(page).click();
    await field(page, 'منفذ السيرفر المحلي').fill('9000');
    await next(page).click();
    const url = page.locator('[data-role="certificate-url"]');
    await runClockUntil(page, 'the certificate address', async () => (await url.count()) === 1);
    assert.equal(await url.textContent(), want);
    await runClockUntil(page, 'the QR image', async () => (await page.getByAltText('QR تثبيت شهادة زنتيل').count()) === 1);
    await host.close();
  });
}

test('step 5: one link request on entering, a read every 3 s, none after leaving; a stale answer loses', async () => {
  let releasePost: () => void = () => undefined;
  const host = await openHost(suite, {
    initialized: false,
    routes: (b) => {
      b.route('POST', '/launcher/setup/manager-telegram-link', (_r, count) => (count === 1
        ? { json: managerStatus(false) }
        : { json: managerStatus(false), holdHead: new Promise<void>((resolve) => { releasePost = resolve; }) }));
      b.route('GET', '/launcher/setup/manager-telegram-link', (_r, count) => ({ json: managerStatus(count >= 3) }));
    },
  });
  const { page, backend } = host;
  await toStepFive(page);
  await runClockUntil(page, 'the link', async () => (await page.getByAltText('QR تلجرام المدير').count()) === 1);
  assert.equal(await page.getByRole('button', { name: 'فتح رابط تلجرام المدير' }).isEnabled(), true);
  await advance(page, 6000);
  // The second read leaves the page at the last step of the clock: on a loaded machine it reaches
  // the backend a moment later in real time.
  await waitFor('the second read', () => backend.count('GET', '/launcher/setup/manager-telegram-link') >= 2, 5000);
  assert.equal(backend.count('POST', '/launcher/setup/manager-telegram-link'), 1);
  assert.equal(backend.count('GET', '/launcher/setup/manager-telegram-link'), 2);
  assert.equal(await next(page).isDisabled(), true);

  await page.getByRole('button', { name: 'السابق' }).click();
  await advance(page, 9000);
  assert.equal(backend.count('GET', '/launcher/setup/manager-telegram-link'), 2, 'no reads after leaving step 5');

  // Back on step 5: the link request hangs while the next read reports the manager linked.
  await next(page).click();
  await advance(page, 3000);
  await runClockUntil(page, 'the linked heading', async () => (await page.getByText('تم ربط تلجرام المدير').count()) === 1);
  releasePost();
  await settle(page, 200);
  assert.equal(await page.getByText('تم ربط تلجرام المدير').count(), 1, 'the older answer did not replace the newer one');
  assert.equal(await page.getByText('@shop_manager').count(), 1);
  assert.equal(await next(page).isEnabled(), true);
  await host.close();
});

test('step 5 with the manager already linked; a link to another bot is not offered', async () => {
  const host = await openHost(suite, {
    initialized: false,
    routes: (b) => {
      b.route('POST', '/launcher/setup/manager-telegram-link', { json: managerStatus(false, { link: 'https://t.me/other_bot?start=mgr-abc' }) });
      b.route('GET', '/launcher/setup/manager-telegram-link', { json: managerStatus(true) });
    },
  });
  const { page } = host;
  await toStepFive(page);
  await settle(page, 200);
  assert.equal(await page.getByText('لا يوجد QR حاليًا').count(), 1, 'a link to another bot makes no QR');
  assert.equal(await page.getByText('رابط الربط غير متاح حاليًا').count(), 1);
  assert.equal(await page.getByRole('button', { name: 'فتح رابط تلجرام المدير' }).isDisabled(), true);
  await advance(page, 3000);
  await runClockUntil(page, 'the linked manager', async () => (await page.getByText('تم ربط تلجرام المدير').count()) === 1);
  assert.equal(await page.getByText('@shop_manager').count(), 1);
  assert.equal(await page.getByText('لا يوجد QR حاليًا').count(), 1);
  assert.equal(await next(page).isEnabled(), true);
  await host.close();
});

test('finish: blank phone as null, a picked logo is not copied, a typed path is, a refusal keeps step 6', async () => {
  const host = await openHost(suite, {
    initialized: false,
    routes: (b) => {
      b.route('POST', '/launcher/setup/manager-telegram-link', { json: managerStatus(true) });
      b.route('POST', '/launcher/setup', (_r, count) => (count === 1
        ? { status: 400, json: { detail: 'اسم مستخدم المدير موجود مسبقًا' } }
        : { json: {} }));
    },
  });
  const { page, backend } = host;
  await field(page, 'الهاتف').fill('  ');
  await field(page, 'العنوان').fill(' شارع القدس ');
  await page.locator('[data-role="logo-file"]').setInputFiles({ name: 'shop.png', mimeType: 'image/png', buffer: Buffer.from([137, 80, 78, 71]) });
  await runClockUntil(page, 'the stored logo', async () => (await logoPathField(page).inputValue()) === storedLogo);
  assert.equal(await page.getByText('تم اختيار شعار المتجر بنجاح.').count(), 1);
  await toStepSix(page);

  await finishButton(page).click();
  await runClockUntil(page, 'the refusal', async () => (await page.getByText('اسم مستخدم المدير موجود مسبقًا').count()) === 1);
  assert.equal(await page.getByText('الخطوة 6 من 6').count(), 1);
  assert.equal(await field(page, 'إجابة الاستعادة').inputValue(), 'النهضة', 'values stay');
  let calls = await bridgeCalls(page);
  const saved = calls.find((c) => c.command === 'save_logo_file');
  assert.deepEqual(saved?.args, { fileName: 'shop.png', bytes: [137, 80, 78, 71] });
  assert.equal(calls.some((c) => c.command === 'copy_logo_to_store_assets'), false, 'a stored logo is not copied');
  const [first] = bodyOf(backend, 'POST', '/launcher/setup');
  assert.equal(first!['phone'], null);
  assert.equal(first!['address'], 'شارع القدس');
  assert.equal(first!['logo_path'], storedLogo);
  assert.equal(first!['server_port'], backend.port, 'the port it runs on, left as it was');
  assert.equal(first!['store_name'], 'سوبرماركت النور');

  // A path typed by hand is copied into the logo folder first.
  await page.getByRole('button', { name: 'إغلاق الإشعار' }).click();
  await page.getByRole('button', { name: 'السابق' }).click();
  for (let step = 5; step > 1; step -= 1) await page.getByRole('button', { name: 'السابق' }).click();
  await logoPathField(page).fill('/media/usb/logo.png');
  for (let step = 1; step < 6; step += 1) {
    await runClockUntil(page, 'Next', async () => next(page).isEnabled());
    await next(page).click();
  }
  await finishButton(page).click();
  await runClockUntil(page, 'the second setup call', async () => backend.count('POST', '/launcher/setup') === 2);
  calls = await bridgeCalls(page);
  const copy = calls.find((c) => c.command === 'copy_logo_to_store_assets');
  assert.deepEqual(copy?.args, { sourcePath: '/media/usb/logo.png' });
  assert.equal(bodyOf(backend, 'POST', '/launcher/setup')[1]!['logo_path'], '/home/owner/.local/share/com.zentill.launcher/uploads/logo/copied.png');

  // Nothing secret stays behind: only the backend origin is stored, and no request names a secret.
  const stored = await page.evaluate(() => ({ local: Object.keys(localStorage), session: Object.keys(sessionStorage) }));
  assert.deepEqual(stored, { local: ['zentill_launcher_api_origin'], session: [] });
  for (const request of backend.requests()) {
    for (const secret of ['12345678', 'النهضة', encodeURIComponent('النهضة')]) assert.equal(request.path.includes(secret), false, request.path);
  }
  await host.close();
});

test('in the window\'s own size the logo hint reads from its first word, and every step\'s buttons show unscrolled at both ends', async () => {
  const host = await openHost(suite, {
    initialized: false,
    routes: (b) => b.route('POST', '/launcher/setup/manager-telegram-link', { json: managerStatus(true) }),
  });
  const { page } = host;
  const hint = () => logoPathField(page).evaluate((input: HTMLInputElement) => {
    const style = getComputedStyle(input);
    const pen = document.createElement('canvas').getContext('2d')!;
    pen.font = style.font;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return { text: pen.measureText(input.placeholder).width, room, direction: style.direction };
  });
  const empty = await hint();
  assert.equal(empty.direction, 'rtl', 'the Arabic hint starts at the right');
  assert.ok(empty.text <= empty.room, `the hint fits: ${JSON.stringify(empty)}`);
  await logoPathField(page).fill('/media/usb/logo.png');
  assert.equal((await hint()).direction, 'ltr', 'a path reads left to right');
  await logoPathField(page).fill('');

  const inView = async (name: string) => {
    await advance(page, 400);
    const button = page.getByRole('button', { name, exact: true });
    const box = await button.boundingBox();
    const scrolled = await page.evaluate(() => window.scrollY);
    return { bottom: box ? box.y + box.height : Infinity, scrolled };
  };
  const height = page.viewportSize()!.height;
  const fill: Record<number, () => Promise<void>> = {
    1: () => field(page, 'اسم المتجر').fill('سوبرماركت النور'),
    4: async () => {
      await field(page, 'اسم المدير الكامل').fill('أحمد');
      await field(page, 'اسم المستخدم / البريد').fill('ahmad');
      await field(page, 'كلمة المرور').fill('12345678');
    },
  };
  for (let step = 1; step <= 6; step += 1) {
    const button = step < 6 ? 'التالي' : 'إكمال التهيئة';
    const seen = await inView(button);
    assert.equal(seen.scrolled, 0, `step ${step}`);
    // Step 1's form of seven fields is longer than the window: its actions stay at the lower edge.
    assert.ok(seen.bottom <= height, `step ${step}: "${button}" ends at ${seen.bottom} of ${height}`);
    if (step === 1) {
      // The hint that holds "التالي" sits between the buttons, which stay at the footer's two ends.
      assert.equal(await page.locator('[data-role="step-hold"]').count(), 1);
      const footer = (await page.locator('.wizard-actions').boundingBox())!;
      const back = (await page.getByRole('button', { name: 'السابق', exact: true }).boundingBox())!;
      const forward = (await page.getByRole('button', { name: button, exact: true }).boundingBox())!;
      assert.ok(footer.x + footer.width - (back.x + back.width) <= 40, `"السابق" at the right end: ${JSON.stringify({ footer, back })}`);
      assert.ok(forward.x - footer.x <= 40, `"${button}" at the left end: ${JSON.stringify({ footer, forward })}`);
    }
    if (step === 6) break;
    await fill[step]?.();
    await runClockUntil(page, `Next on step ${step}`, async () => next(page).isEnabled());
    await next(page).click();
  }
  await host.close();
});
