import assert from 'node:assert/strict';
import { createServer, type Socket } from 'node:net';
import { test } from 'node:test';
import { HOST_FAILURE_TEXTS } from '../../../ui/src/transport/hostFailure';
import { plainText } from '../../../ui/src/lib/texts';
import { LOCAL_REQUEST_LIMIT_MS } from '../../../ui/src/transport/requests';
import type { HostCheck } from '../../../ui/src/transport/records';
import {
  browserSuite, bridgeCalls, charBoxes, closePage, config, directions, health, installFakeBridge, installPausedClock, latinOutsideLtr,
  newPage, type Page, runClockUntil, runUntilScreen, scriptBridge, settle, startFakeBackend, storefront, waitFor,
} from '../support';

const suite = browserSuite();

/** A loopback port that nothing listens on: connections to it are refused. */
async function closedPort(host: string): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, host, resolve));
  const port = (server.address() as { port: number }).port;
  await new Promise<void>((resolve) => server.close(() => resolve()));
  return port;
}

const FINGERPRINT = Array.from({ length: 32 }, (_, i) => (i * 7 % 256).toString(16).toUpperCase().padStart(2, '0')).join(':');
const OTHER_FINGERPRINT = FINGERPRINT.replace(/^../, 'FF');
const checkOf = (state: HostCheck['state'], more: Partial<HostCheck> = {}): HostCheck => ({
  state, host: '127.0.0.2', fingerprint: null, stored_fingerprint: null, error: null, ...more,
});

const toastLines = async (page: Page) => ((await page.locator('.launcher-toast-text').textContent()) ?? '').split('\n');
const testButton = (page: Page) => page.getByRole('button', { name: 'اختبار الاتصال' });

async function clientPage(check: HostCheck, trusting: boolean): Promise<Page> {
  // `trusting` false: the host's certificate is not trusted, as on a new client PC.
  const page = await newPage(suite.browser, { ignoreHTTPSErrors: trusting });
  await installFakeBridge(page, { launcher_config: { value: config('client') }, check_host: { value: check } });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  await runUntilScreen(page, 'client');
  return page;
}

async function runTest(page: Page, address: string): Promise<void> {
  await page.getByLabel('رابط السيرفر المضيف').fill(address);
  await testButton(page).click();
  await runClockUntil(page, 'the test to end', async () => !(await testButton(page).isDisabled()) &&
    (await page.locator('.launcher-toast, [data-role="host-trust"]').count()) === 1, { stepMs: 20 });
}

const cases: { name: string; state: HostCheck['state']; error: string | null; untrustedHost: boolean; fingerprint: string | null; prompt: string | null }[] = [
  { name: 'refused', state: 'refused', error: 'Connection refused (os error 111)', untrustedHost: false, fingerprint: null, prompt: null },
  { name: 'unreachable', state: 'unreachable', error: 'Connection timed out (os error 110)', untrustedHost: false, fingerprint: null, prompt: null },
  { name: 'untrusted', state: 'untrusted', error: null, untrustedHost: true, fingerprint: FINGERPRINT, prompt: 'الوثوق بالسيرفر المضيف' },
  { name: 'changed root', state: 'changed', error: null, untrustedHost: true, fingerprint: OTHER_FINGERPRINT, prompt: 'تغيرت شهادة السيرفر المضيف' },
  { name: 'no verifiable root', state: 'failed', error: 'unable to get local issuer certificate', untrustedHost: true, fingerprint: null, prompt: null },
];

for (const c of cases) {
  test(`a host that fails as "${c.name}": the Arabic sentence, then the system's words on a second line`, async () => {
    const host = c.untrustedHost ? await startFakeBackend({ host: '127.0.0.2' }) : null;
    host?.route('GET', '/launcher/public-storefront', { json: storefront(true) });
    host?.route('GET', '/health', { json: health() });
    const address = host ? host.origin : `https://127.0.0.2:${await closedPort('127.0.0.2')}`;
    const page = await clientPage(checkOf(c.state, { error: c.error, fingerprint: c.fingerprint }), false);
    await runTest(page, address);

    // The question to trust carries its reason itself; a notice would cover its buttons.
    const card = page.locator('[data-role="host-trust"]');
    const lines = c.prompt === null
      ? await toastLines(page)
      : ((await card.locator('[data-role="host-trust-reason"]').textContent()) ?? '').split('\n');
    assert.equal(await page.locator('.launcher-toast').count(), c.prompt === null ? 1 : 0);
    const [sentence, raw, ...more] = lines;
    assert.equal(sentence, plainText(HOST_FAILURE_TEXTS[c.state as keyof typeof HOST_FAILURE_TEXTS]));
    assert.equal(more.length, 0);
    // The browser's words for a request with no answer ("Load failed", "Failed to fetch") say
    // nothing the sentence does not: only the system's own follow, on a line of their own.
    assert.deepEqual(raw === undefined ? [] : [raw], c.error ? [c.error] : []);
    if (c.prompt === null) assert.equal(await page.locator('.launcher-toast').getAttribute('class'), 'launcher-toast error');
    assert.equal(await page.locator('.client-hero .server-state').textContent(), 'غير متصل');
    const checks = (await bridgeCalls(page)).filter((call) => call.command === 'check_host');
    assert.deepEqual(checks.map((call) => call.args), [{ baseUrl: address }]);
    assert.equal(host ? host.requests().length : 0, 0, 'the browser never got past the handshake');

    if (c.prompt === null) {
      assert.equal(await card.count(), 0);
    } else {
      assert.equal(await card.locator('h2').textContent(), c.prompt);
      assert.equal(await card.locator('[data-role="host-fingerprint"]').textContent(), c.fingerprint);
      assert.equal(await card.locator('[data-role="host-fingerprint"]').evaluate((e) => getComputedStyle(e).direction), 'ltr');
      // Confirming sends exactly the fingerprint shown; a host still failing afterwards says so.
      await scriptBridge(page, {
        trust_host: { value: checkOf('trusted', { fingerprint: c.fingerprint, stored_fingerprint: c.fingerprint }) },
        check_host: { value: checkOf('trusted', { fingerprint: c.fingerprint, stored_fingerprint: c.fingerprint }) },
      });
      await card.getByRole('button', { name: 'البصمة مطابقة: الوثوق بالمضيف' }).click();
      await runClockUntil(page, 'the test after the trust', async () => (await bridgeCalls(page)).filter((call) => call.command === 'check_host').length === 2, { stepMs: 20 });
      await runClockUntil(page, 'its notice', async () => !(await testButton(page).isDisabled()), { stepMs: 20 });
      const trusts = (await bridgeCalls(page)).filter((call) => call.command === 'trust_host');
      assert.deepEqual(trusts.map((call) => call.args), [{ baseUrl: address, fingerprint: c.fingerprint }]);
      assert.equal(await card.count(), 0, 'the question is not asked again once trusted');
      assert.equal((await toastLines(page))[0], plainText(HOST_FAILURE_TEXTS.other));
    }
    await closePage(page);
    await host?.close();
  });
}

test('a host over plain HTTP: the sentence reads right to left, "https://" and the example address each a left-to-right run', async () => {
  const page = await clientPage(checkOf('plain'), true);
  await runTest(page, `http://127.0.0.2:${await closedPort('127.0.0.2')}`);
  const toast = page.locator('.launcher-toast-text');
  assert.equal((await toastLines(page))[0], plainText(HOST_FAILURE_TEXTS.plain));
  assert.deepEqual(await latinOutsideLtr(toast.locator('.text-line').first()), []);
  assert.deepEqual(await toast.locator('.text-line').first().locator('bdi').allTextContents(), ['https://', 'https://192.168.1.50:8000']);
  assert.deepEqual(await directions(toast, '.text-line'), ['rtl'], 'the sentence alone: the browser\'s own words are left out');
  assert.deepEqual(await directions(toast, 'bdi'), ['ltr', 'ltr']);

  // As drawn: "عبر" then, to its left, "https://" from its "h" rightwards, then the full stop.
  const word = await charBoxes(toast, 'عبر ');
  const scheme = await charBoxes(toast.locator('bdi').first(), 'https://');
  const top = word[0]!.top;
  assert.ok([...word, ...scheme].every((box) => box.top === top), 'one line');
  for (let i = 1; i < scheme.length; i += 1) assert.ok(scheme[i]!.left > scheme[i - 1]!.left, JSON.stringify(scheme));
  assert.ok(scheme.at(-1)!.right <= Math.min(...word.map((box) => box.left)) + 1, JSON.stringify({ word, scheme }));
  const stop = await charBoxes(toast, '. أدخل');
  assert.ok(stop[0]!.right <= scheme[0]!.left + 1, 'the full stop after the run, on its left');
  await closePage(page);
});

test('a host that takes the connection and never answers: the Arabic failure when the time limit runs out, not before', async () => {
  const sockets = new Set<Socket>();
  const silent = createServer((socket) => { sockets.add(socket); });
  await new Promise<void>((resolve) => silent.listen(0, '127.0.0.2', resolve));
  silent.unref();
  const address = `https://127.0.0.2:${(silent.address() as { port: number }).port}`;
  const page = await clientPage(checkOf('failed'), true);
  await page.getByLabel('رابط السيرفر المضيف').fill(address);
  await testButton(page).click();
  await waitFor('the connection', () => sockets.size > 0);
  await settle(page, 200);
  await page.clock.runFor(LOCAL_REQUEST_LIMIT_MS - 100);
  await settle(page, 200);
  assert.equal(await testButton(page).isDisabled(), true, 'still waiting before the limit');
  assert.equal(await page.locator('.launcher-toast').count(), 0);
  const after = await runClockUntil(page, 'the failure', async () => (await page.locator('.launcher-toast').count()) === 1, { stepMs: 50, maxMs: 1000 });
  assert.ok(after <= 200, `${after} ms after the limit's eve`);
  assert.deepEqual(await toastLines(page), [plainText(HOST_FAILURE_TEXTS.timeout)]);
  assert.equal(await page.locator('.launcher-toast').getAttribute('class'), 'launcher-toast error');
  assert.equal(await testButton(page).isDisabled(), false);
  assert.equal(await page.locator('.client-hero .server-state').textContent(), 'غير متصل');
  assert.equal((await bridgeCalls(page)).some((call) => call.command === 'check_host'), false, 'the limit is the answer: no second look');
  await closePage(page);
  for (const socket of sockets) socket.destroy();
  await new Promise<void>((resolve) => silent.close(() => resolve()));
});

test('a confirmation the launcher refuses (the root changed meanwhile) is shown as its own sentence, the question stays', async () => {
  const host = await startFakeBackend({ host: '127.0.0.2' });
  const page = await clientPage(checkOf('untrusted', { fingerprint: FINGERPRINT }), false);
  await runTest(page, host.origin);
  const refusal = 'تغيرت شهادة السيرفر المضيف قبل التأكيد. راجع البصمة الجديدة ثم أكد مرة أخرى.';
  await scriptBridge(page, { trust_host: { error: refusal } });
  await page.getByRole('button', { name: 'البصمة مطابقة: الوثوق بالمضيف' }).click();
  await settle(page, 100);
  await page.clock.runFor(50);
  assert.deepEqual(await toastLines(page), [refusal]);
  assert.equal(await page.locator('[data-role="host-trust"]').count(), 1);
  assert.equal((await bridgeCalls(page)).filter((call) => call.command === 'check_host').length, 1, 'no test after a refused trust');
  await closePage(page);
  await host.close();
});

test('an unreadable configuration: the start error names the file and the reader\'s own words', async () => {
  const page = await newPage(suite.browser);
  const reason = 'syntax error while parsing value - invalid literal; last read: \'{x\'';
  await installFakeBridge(page, {
    launcher_config: { error: reason },
    app_paths: { value: { app_data_dir: '/home/shop/.local/share/com.zentill.launcher', config_dir: '/home/shop/.local/share/com.zentill.launcher/config', data_dir: '', uploads_dir: '', backups_dir: '', database_path: '', logo_dir: '' } },
  });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  await runClockUntil(page, 'the start error', async () => (await page.locator('.start-error-text').count()) === 1);
  const text = await page.locator('.start-error-text').innerText();
  assert.deepEqual(text.split('\n'), [
    'تعذر تحميل إعدادات اللانشر',
    '/home/shop/.local/share/com.zentill.launcher/config/launcher-state.json',
    reason,
  ]);
  await closePage(page);
});
