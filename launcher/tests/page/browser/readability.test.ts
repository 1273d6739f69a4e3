import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openFailureText, plainText } from '../../../ui/src/lib/texts';
import {
  animationsFinished, bridgeCalls, browserSuite, closePage, config, installFakeBridge, installPausedClock, newPage,
  runClockUntil, runUntilScreen, settle,
} from '../support';
import { advance, dialog, healthWith, httpsBlock, openHost, toastNow } from './hostScreens';

const suite = browserSuite();
const FINGERPRINT = '3F:A0:11:9C:00:7E:D2:45:19:88:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45';

test('both mode cards fit the default window without scrolling', async () => {
  const page = await newPage(suite.browser);
  await installFakeBridge(page, { launcher_config: { value: config(null) } });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  await runUntilScreen(page, 'mode-choice');
  await page.clock.runFor(1000);
  const sizes = await page.evaluate(() => ({
    page: document.scrollingElement!.scrollHeight,
    window: innerHeight,
    cards: [...document.querySelectorAll('.choice-card')].map((card) => card.getBoundingClientRect().bottom),
  }));
  assert.equal(sizes.cards.length, 2);
  assert.ok(sizes.page <= sizes.window, JSON.stringify(sizes));
  for (const bottom of sizes.cards) assert.ok(bottom <= sizes.window, JSON.stringify(sizes));
  await closePage(page);
});

test('server details: the HTTPS state in Arabic, the root fingerprint and addresses as left-to-right isolates, a toast above the dialog\'s backdrop', async () => {
  const host = await openHost(suite, {
    initialized: true,
    bridge: () => ({ host_root_fingerprint: { value: FINGERPRINT } }),
    context: { permissions: ['clipboard-read', 'clipboard-write'] },
  });
  const { page } = host;
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  const details = dialog(page, 'تفاصيل السيرفر');
  await details.waitFor();
  await advance(page, 500);
  const row = (label: string) => details.locator('.key-value-row', { hasText: label }).locator('.key-value-value');
  assert.equal(await row('حالة HTTPS المحلي').textContent(), 'جاهز');
  const fingerprint = details.locator('[data-role="root-fingerprint"] .fingerprint');
  assert.equal(await fingerprint.textContent(), FINGERPRINT);
  const isolate = (e: Element) => `${getComputedStyle(e).direction} ${getComputedStyle(e).unicodeBidi}`;
  assert.equal(await fingerprint.evaluate(isolate), 'ltr isolate');
  const web = row('رابط الويب الداخلي');
  assert.equal(await web.evaluate(isolate), 'ltr isolate');
  assert.equal(await web.textContent(), `https://192.168.1.20:${host.backend.port}/frontend-react/`);
  assert.ok((await web.locator('wbr').count()) >= 3, 'the address may wrap after its separators');

  await details.getByRole('button', { name: 'نسخ رابط الويب' }).click();
  await runClockUntil(page, 'the copy notice', async () => (await toastNow(page)) === 'تم نسخ رابط الويب.');
  // What the owner sees at the toast's middle is the toast, not the dialog's backdrop.
  const onTop = await page.evaluate(() => {
    const toast = document.querySelector('.launcher-toast')!.getBoundingClientRect();
    const hit = document.elementFromPoint(toast.left + toast.width / 2, toast.top + toast.height / 2);
    return hit?.closest('.launcher-toast') !== null;
  });
  assert.equal(onTop, true);

  await host.close();
});

test('a toast of several lines over an open dialog: every button of the dialog and the whole toast are in sight', async () => {
  const host = await openHost(suite, {
    initialized: true,
    bridge: () => ({ 'plugin:opener|open_url': { error: 'no application can open https URLs' } }),
  });
  const { page } = host;
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  const details = dialog(page, 'تفاصيل السيرفر');
  await details.waitFor();
  await advance(page, 500);
  // The owner scrolls to the buttons once the dialog is still: the dashboard's reads are in (they
  // answer together; the HTTPS state is one of them) and the dialog has risen in.
  await runClockUntil(page, 'the HTTPS state', async () => (await details.locator('.key-value-row', { hasText: 'حالة HTTPS المحلي' }).count()) === 1);
  await animationsFinished(page);
  const buttons = details.locator('.button-row').last();
  await buttons.scrollIntoViewIfNeeded();
  const scrolled = await details.evaluate((element) => element.scrollTop);
  // No browser here: the toast gives the address to open by hand, on lines of its own.
  await details.getByRole('button', { name: 'فتح صفحة تثبيت الشهادة' }).click();
  await runClockUntil(page, 'the notice', async () => ((await toastNow(page)) ?? '').includes('install-ca'));
  await advance(page, 500);
  await animationsFinished(page);
  // Neither the click nor the toast moves the dialog: the buttons are where the owner scrolled them.
  assert.equal(await details.evaluate((element) => element.scrollTop), scrolled, 'the dialog keeps its scroll position');
  const seen = await page.evaluate(() => {
    const drawn = (element: Element, x: number, y: number) => {
      const hit = document.elementFromPoint(x, y);
      return hit !== null && (hit === element || element.contains(hit));
    };
    const toast = document.querySelector('.launcher-toast')!;
    const box = toast.getBoundingClientRect();
    const corners = [[box.left + 24, box.top + 4], [box.right - 24, box.top + 4], [box.left + box.width / 2, box.top + box.height / 2], [box.left + 24, box.bottom - 4]];
    const rows = document.querySelectorAll('.launcher-modal .button-row');
    return {
      lines: box.height,
      toast: corners.filter(([x, y]) => !drawn(toast, x!, y!)),
      buttons: [...rows[rows.length - 1]!.querySelectorAll('button')].filter((button) => {
        const at = button.getBoundingClientRect();
        return !drawn(button, at.left + at.width / 2, at.top + at.height / 2);
      }).map((button) => button.textContent),
    };
  });
  assert.ok(seen.lines > 70, `a toast of several lines (${seen.lines} px)`);
  assert.deepEqual(seen.buttons, [], 'every button is drawn at its centre, nothing over it');
  assert.deepEqual(seen.toast, [], 'the toast is not behind the dialog');
  // And it takes the click while the toast is shown.
  await details.getByRole('button', { name: 'نسخ رابط الويب' }).click({ timeout: 2000 });
  await host.close();
});

test('"تشغيل النظام" without a cash-desk front end says so; without a browser it gives the address to open', async () => {
  // The health document names the folder the backend serves (ZENTILL_FRONTEND_DIST included);
  // the status only the bundled one, so the health decides when it answered.
  const cases: { statusSays: boolean; healthSays: boolean | null; opens: boolean }[] = [
    { statusSays: false, healthSays: null, opens: false },
    { statusSays: false, healthSays: true, opens: true },
    { statusSays: true, healthSays: false, opens: false },
    { statusSays: true, healthSays: true, opens: true },
  ];
  for (const c of cases) {
    const where = JSON.stringify(c);
    const host = await openHost(suite, {
      initialized: true,
      status: () => ({ runtime: { frontend_built: c.statusSays } }),
      routes: (b) => {
        const doc = healthWith(httpsBlock(b.port));
        b.route('GET', '/health', { json: c.healthSays === null ? doc : { ...doc, frontend: { desktop_built: c.healthSays, mobile_built: false } } });
      },
      bridge: () => ({ 'plugin:opener|open_url': { error: 'no application can open https URLs' } }),
    });
    const { page } = host;
    await advance(page, 500);
    await page.getByRole('button', { name: 'تشغيل النظام' }).click();
    await settle(page, 100);
    await page.clock.runFor(50);
    const opened = (await bridgeCalls(page)).filter((call) => call.command === 'plugin:opener|open_url');
    if (c.opens) {
      const url = `https://127.0.0.1:${host.backend.port}/frontend-react/`;
      assert.deepEqual(opened.map((call) => call.args), [{ url }], where);
      assert.equal(await toastNow(page), plainText(openFailureText(url)), where);
    } else {
      assert.equal(opened.length, 0, `no error page is opened ${where}`);
      assert.match((await toastNow(page)) ?? '', /^واجهة الكاشير غير مثبتة على هذا الجهاز/, where);
    }
    await host.close();
  }
});

test('the wizard says which check holds "التالي" and shows each step from its top', async () => {
  const host = await openHost(suite, { initialized: false });
  const { page } = host;
  const hold = () => page.locator('[data-role="step-hold"]').textContent();
  const next = page.getByRole('button', { name: 'التالي' });
  assert.equal(await hold(), 'أدخل اسم المتجر للمتابعة.');
  await page.getByLabel('اسم المتجر', { exact: true }).fill('متجر');
  await settle(page);
  assert.equal(await page.locator('[data-role="step-hold"]').count(), 0);
  await page.evaluate(() => window.scrollTo(0, document.scrollingElement!.scrollHeight));
  await next.click();
  await settle(page);
  assert.equal(await page.evaluate(() => window.scrollY), 0);

  const port = page.getByLabel('منفذ السيرفر المحلي', { exact: true });
  for (const [typed, reason] of [['70000', 'منفذ السيرفر يجب أن يكون رقمًا صحيحًا من 1 إلى 65535.'], ['0', 'منفذ السيرفر يجب أن يكون رقمًا صحيحًا من 1 إلى 65535.'], ['8100', null]] as const) {
    await port.fill(typed);
    await settle(page);
    assert.equal(await next.isDisabled(), reason !== null, typed);
    assert.equal(reason === null ? await page.locator('[data-role="step-hold"]').count() : await hold(), reason ?? 0, typed);
  }

  // Emptied, the field stays empty while typing: select-all, then a port typed, is that port.
  await port.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  await settle(page);
  assert.equal(await port.inputValue(), '');
  assert.equal(await next.isDisabled(), false, 'an empty field stands for 8000');
  await page.keyboard.type('65536');
  await settle(page);
  assert.equal(await port.inputValue(), '65536');
  assert.equal(await hold(), 'منفذ السيرفر يجب أن يكون رقمًا صحيحًا من 1 إلى 65535.');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('9100');
  await page.keyboard.press('Tab');
  await settle(page);
  assert.equal(await port.inputValue(), '9100');
  // Left empty, it shows the port an empty field stands for.
  await port.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Tab');
  await settle(page);
  assert.equal(await port.inputValue(), '8000');
  await port.fill('8100');
  await settle(page);
  await next.click();
  await next.click();
  await page.getByLabel('اسم المدير الكامل', { exact: true }).fill('أحمد');
  await page.getByLabel('اسم المستخدم / البريد', { exact: true }).fill('ahmad');
  await page.getByLabel('كلمة المرور', { exact: true }).fill('1234567');
  await settle(page);
  assert.equal(await hold(), 'كلمة المرور يجب ألا تقل عن 8 أحرف (المدخل الآن 7).');
  await host.close();
});
