import assert from 'node:assert/strict';
import { test } from 'node:test';
import { HOST_FAILURE_TEXTS } from '../../../ui/src/transport/hostFailure';
import { openFailureText, plainText } from '../../../ui/src/lib/texts';
import {
  browserSuite,   bridgeCalls, charBoxes, closePage, config, type FakeBackend, health, installFakeBridge, installPausedClock, latinOutsideLtr,
  loadProbe, newPage, type Page, runClockUntil, runUntilScreen, settle,
  startFakeBackend, storefront, waitFor,
} from '../support';

const suite = browserSuite();

async function hostAt(address: string, initialized: boolean): Promise<FakeBackend> {
  const host = await startFakeBackend({ host: address });
  host.route('GET', '/launcher/public-storefront', { json: storefront(initialized) });
  host.route('GET', '/health', { json: health() });
  return host;
}

async function clientPage(savedUrl: string | null, saveAnswer?: string): Promise<Page> {
  const page = await newPage(suite.browser);
  await installFakeBridge(page, {
    launcher_config: { value: config('client', { client_base_url: savedUrl }) },
    save_client_connection: { value: config('client', { client_base_url: saveAnswer ?? null }) },
  });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  await runUntilScreen(page, 'client');
  return page;
}

const toastText = (page: Page) => page.locator('.launcher-toast-text').textContent();
const toastTone = async (page: Page) => (await page.locator('.launcher-toast').getAttribute('class'))?.replace('launcher-toast', '').trim();
const chip = (page: Page) => page.locator('.client-hero .server-state').textContent();
const field = (page: Page) => page.getByLabel('رابط السيرفر المضيف');
const settleClient = async (page: Page, host: FakeBackend, requests: number) => {
  await waitFor('the host requests', () => host.requests().length >= requests);
  await runClockUntil(page, 'the test to end', async () => !(await page.getByRole('button', { name: 'اختبار الاتصال' }).isDisabled()), { stepMs: 20 });
};

test('a saved host whose store is not set up: tested at once, info notice, connected chip, and saving is refused', async () => {
  const host = await hostAt('127.0.0.2', false);
  const page = await clientPage(host.origin);
  await settleClient(page, host, 2);
  assert.equal(await toastText(page), 'تم الوصول للسيرفر، لكن المتجر على الجهاز المضيف غير مهيأ بعد.');
  assert.equal(await toastTone(page), 'info');
  assert.equal(await chip(page), 'متصل');
  assert.equal(await page.locator('.client-hero h1').textContent(), 'زنتيل');
  assert.equal(await page.locator('.client-hero p').textContent(), '— • — • —');
  assert.equal(await field(page).inputValue(), host.origin);
  assert.deepEqual(host.requests().map((entry) => entry.path).sort(), ['/health', '/launcher/public-storefront']);
  assert.equal(host.requests().every((entry) => entry.headers['x-zentill-launcher'] === undefined), true);

  await page.getByRole('button', { name: 'حفظ الاتصال' }).click();
  await settleClient(page, host, 4);
  assert.equal(await toastTone(page), 'info');
  assert.equal((await bridgeCalls(page)).some((call) => call.command === 'save_client_connection'), false);

  // Leaving client mode clears the mode and stops nothing: no backend runs here.
  await page.evaluate(() => { window.__fakeBridge!.script['save_launcher_mode'] = { value: { mode: null, client_base_url: null, installation_id: 'i' } }; });
  await page.getByRole('button', { name: 'تغيير وضع الجهاز' }).click();
  await runUntilScreen(page, 'mode-choice');
  const names = (await bridgeCalls(page)).map((call) => call.command);
  assert.deepEqual(names.slice(-1), ['save_launcher_mode']);
  assert.equal(names.includes('stop_server'), false);
  await closePage(page);
  await host.close();
});

test('a host whose health check fails: the failure as an error notice, nothing held', async () => {
  const host = await hostAt('127.0.0.2', true);
  host.route('GET', '/health', { status: 500, json: { detail: 'خطأ داخلي في السيرفر' } });
  const page = await clientPage(null);
  await field(page).fill(host.origin);
  await page.getByRole('button', { name: 'اختبار الاتصال' }).click();
  await settleClient(page, host, 2);
  assert.deepEqual((await toastText(page))?.split('\n'), [plainText(HOST_FAILURE_TEXTS.hostError), 'خطأ داخلي في السيرفر']);
  assert.equal(await toastTone(page), 'error');
  assert.equal(await chip(page), 'غير متصل');
  assert.equal(await page.locator('.client-hero h1').textContent(), 'جهاز عميل');
  assert.match(await page.locator('.launcher-card').nth(2).textContent() ?? '', /حالة السيرفر:غير معروف/);
  await closePage(page);
  await host.close();
});

test('saving tests the typed address quietly, saves it with https in front, then tests the saved address again', async () => {
  const host = await hostAt('127.0.0.3', true);
  const typed = ` 127.0.0.3:${host.port}///`;
  const page = await clientPage(null, host.origin);
  await page.getByRole('button', { name: 'حفظ الاتصال' }).click();
  await settle(page);
  assert.equal(await toastText(page), 'أدخل رابط السيرفر المضيف أولًا.');
  assert.equal(host.requests().length, 0);

  await field(page).fill(typed);
  await page.getByRole('button', { name: 'حفظ الاتصال' }).click();
  await settleClient(page, host, 4);
  const saves = (await bridgeCalls(page)).filter((call) => call.command === 'save_client_connection');
  assert.deepEqual(saves, [{ command: 'save_client_connection', args: { baseUrl: `https://127.0.0.3:${host.port}` } }]);
  assert.equal(await toastText(page), 'تم حفظ عنوان السيرفر المضيف لهذا الجهاز.');
  assert.equal(await field(page).inputValue(), host.origin);
  assert.equal(host.count('GET', '/launcher/public-storefront'), 2, 'the save\'s test and the quiet test of the saved address');
  assert.equal(await chip(page), 'متصل');
  assert.equal(await page.locator('.client-hero h1').textContent(), 'صيدلية الشفاء');
  assert.equal(await page.locator('.client-hero p').textContent(), 'صيدلية • Palestine • ILS');
  // Every Latin run of the screen (the host's values, addresses, ids, a raw status) is an isolate of its own.
  assert.deepEqual(await latinOutsideLtr(page.locator('.client-grid')), []);

  // A scheme in capitals is a scheme: the address is used as typed.
  await field(page).fill(`HTTPS://127.0.0.3:${host.port}`);
  await page.getByRole('button', { name: 'اختبار الاتصال' }).click();
  await settleClient(page, host, 6);
  assert.equal(await toastText(page), 'تم الاتصال بالسيرفر المضيف بنجاح.');

  await page.evaluate(() => { window.__fakeBridge!.script['plugin:opener|open_url'] = { value: null }; });
  await field(page).fill('127.0.0.4:8000');
  await page.getByRole('button', { name: 'فتح النظام' }).click();
  await settle(page);
  const opened = (await bridgeCalls(page)).filter((call) => call.command === 'plugin:opener|open_url');
  assert.deepEqual(opened.map((call) => call.args), [{ url: 'https://127.0.0.4:8000/frontend-react/' }]);
  await closePage(page);
  await host.close();
});

test('a test that ends after a newer one changes nothing', async () => {
  const slow = await startFakeBackend({ host: '127.0.0.2' });
  let release = () => {};
  slow.route('GET', '/launcher/public-storefront', { holdHead: new Promise<void>((resolve) => { release = resolve; }), json: storefront(false) });
  slow.route('GET', '/health', { json: health() });
  const fast = await hostAt('127.0.0.3', true);

  const page = await newPage(suite.browser);
  await installPausedClock(page);
  await loadProbe(page, suite.pages, 'client');
  await page.evaluate((url) => window.clientProbe.setSavedUrl(url), slow.origin);
  await runClockUntil(page, 'the slow test', () => slow.count('GET', '/launcher/public-storefront') === 1, { stepMs: 20 });
  await page.evaluate((url) => window.clientProbe.setSavedUrl(url), fast.origin);
  await runClockUntil(page, 'the newer test', () => fast.requests().length === 2, { stepMs: 20 });
  await runClockUntil(page, 'the newer result', async () => (await page.locator('.client-hero h1').textContent()) === 'صيدلية الشفاء', { stepMs: 20 });
  release();
  await waitFor('the slow answer', () => slow.requests().length === 2);
  await page.clock.runFor(100);
  await settle(page, 200);
  assert.equal(await page.locator('.client-hero h1').textContent(), 'صيدلية الشفاء');
  assert.equal(await page.locator('.launcher-toast').count(), 0, 'the stale "not set up" notice is not shown');
  assert.equal(await page.getByRole('button', { name: 'اختبار الاتصال' }).isDisabled(), false);
  await closePage(page);
  await slow.close();
  await fast.close();
});

test('an address that answers, but not as a host does, is told in Arabic with what to enter; the answer follows on a line', async () => {
  const html = `<!doctype html><html lang="en"><body>router admin</body></html>`;
  const cases: { name: string; path: string; routes: (host: FakeBackend) => void; sentence: string; raw: RegExp }[] = [
    // "نسخ رابط العميل" copies the system's address: the host's routes are not under it.
    { name: 'the system\'s address', path: '/frontend-react/', routes: () => {}, sentence: plainText(HOST_FAILURE_TEXTS.withPath), raw: /^Not Found$/ },
    { name: 'another server', path: '', routes: () => {}, sentence: plainText(HOST_FAILURE_TEXTS.notHost), raw: /^Not Found$/ },
    {
      name: 'a web page', path: '',
      routes: (host) => {
        host.route('GET', '/launcher/public-storefront', { body: html });
        host.route('GET', '/health', { body: html });
      },
      sentence: plainText(HOST_FAILURE_TEXTS.webPage), raw: /JSON/,
    },
  ];
  for (const c of cases) {
    const host = await startFakeBackend({ host: '127.0.0.2' });
    c.routes(host);
    const client = await clientPage(null);
    await field(client).fill(host.origin + c.path);
    await client.getByRole('button', { name: 'اختبار الاتصال' }).click();
    await settleClient(client, host, 2);
    const [sentence, raw, ...more] = (await toastText(client))?.split('\n') ?? [];
    assert.equal(sentence, c.sentence, c.name);
    assert.match(raw ?? '', c.raw, c.name);
    assert.deepEqual(more, [], c.name);
    assert.equal(await toastTone(client), 'error', c.name);
    assert.equal(await chip(client), 'غير متصل', c.name);
    await closePage(client);
    await host.close();
  }
});

test('an address the desktop cannot open is shown left to right, its slashes where they are typed', async () => {
  const page = await clientPage(null);
  await page.evaluate(() => { window.__fakeBridge!.script['plugin:opener|open_url'] = { error: 'no application can open https URLs' }; });
  await field(page).fill('192.0.2.2:8000');
  await page.getByRole('button', { name: 'فتح النظام' }).click();
  const url = 'https://192.0.2.2:8000/frontend-react/';
  await runClockUntil(page, 'the notice', async () => (await toastText(page)) === plainText(openFailureText(url)), { stepMs: 20 });
  // The address is a left-to-right run of its own: drawn from its "h" on the left to its final "/".
  const toast = page.locator('.launcher-toast-text');
  assert.deepEqual(await latinOutsideLtr(toast), []);
  assert.deepEqual(await toast.locator('bdi[dir="ltr"]').allTextContents(), [url]);
  const boxes = await charBoxes(toast, url);
  assert.equal(new Set(boxes.map((box) => box.top)).size, 1, 'the address is on one line');
  for (let i = 1; i < boxes.length; i += 1) assert.ok(boxes[i]!.left > boxes[i - 1]!.left, JSON.stringify(boxes));
  await closePage(page);
});
