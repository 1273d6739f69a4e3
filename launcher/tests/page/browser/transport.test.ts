import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  browserSuite,   closePage, type FakeBackend, installFakeBridge, installPausedClock, loadProbe, newPage,
  type Page, settle, startFakeBackend, waitFor,
} from '../support';

const suite = browserSuite();
let backend: FakeBackend;
before(async () => {
  backend = await startFakeBackend();
});
after(async () => {
  await backend?.close();
});

type Outcome = { ok: true; value: unknown } | { ok: false; error: string; isError: boolean };

async function probePage(options: { clock?: boolean } = {}): Promise<Page> {
  const page = await newPage(suite.browser);
  if (options.clock) await installPausedClock(page);
  await loadProbe(page, suite.pages, 'transport');
  await page.evaluate((origin) => window.transportProbe.saveApiOrigin(origin), backend.origin);
  return page;
}

function call(page: Page, kind: 'local' | 'public', path: string, init: RequestInit = {}, base = ''): Promise<Outcome> {
  return page.evaluate(async ({ kind, path, init, base }) => {
    const probe = window.transportProbe;
    return probe.result(probe.start(kind, path, init, base));
  }, { kind, path, init, base });
}

test('error answers give the detail, the validation messages, or the fallbacks; a non-JSON success fails', async () => {
  const page = await probePage();
  backend.route('POST', '/launcher/setup', { status: 400, json: { detail: 'اسم مستخدم المدير موجود مسبقًا' } });
  backend.route('PUT', '/launcher/store-profile', { status: 422, json: { detail: [
    { loc: ['body', 'store_name'], msg: 'هذا الحقل مطلوب', type: 'value_error' },
    { loc: ['body', 'currency'], msg: 'هذا الحقل مطلوب', type: 'value_error' },
  ] } });
  backend.route('GET', '/launcher/telegram', { status: 503, body: '' });
  backend.route('GET', '/launcher/customers', { status: 200, body: 'not json' });
  backend.route('GET', '/health', { status: 503, body: '' });

  const cases: Array<[Promise<Outcome>, string]> = [
    [call(page, 'local', '/launcher/setup', { method: 'POST', body: '{}' }), 'اسم مستخدم المدير موجود مسبقًا'],
    [call(page, 'local', '/launcher/store-profile', { method: 'PUT', body: '{}' }), 'هذا الحقل مطلوب\nهذا الحقل مطلوب'],
    [call(page, 'local', '/launcher/telegram'), 'Launcher request failed: 503'],
    [call(page, 'public', '/health', {}, `${backend.origin}///`), 'Public request failed: 503'],
  ];
  for (const [pending, expected] of cases) {
    const result = await pending;
    assert.equal(result.ok, false);
    assert.equal(!result.ok && result.error, expected);
    assert.equal(!result.ok && result.isError, true);
  }
  const notJson = await call(page, 'local', '/launcher/customers');
  assert.equal(notJson.ok, false, 'a success that is not JSON fails');
  await closePage(page);
});

test('a local GET carries the launcher header and the JSON type through a real preflight; a host GET carries neither', async () => {
  const page = await probePage();
  backend.route('GET', '/launcher/status', { json: { initialized: false } });
  backend.route('GET', '/launcher/public-storefront', { json: { initialized: true } });
  const before = backend.allRequests().length;

  assert.deepEqual(await call(page, 'local', '/launcher/status'), { ok: true, value: { initialized: false } });
  assert.deepEqual(await call(page, 'public', '/launcher/public-storefront', {}, ` ${backend.origin}/ `), { ok: true, value: { initialized: true } });

  const seen = backend.allRequests().slice(before);
  const preflight = seen.find((entry) => entry.method === 'OPTIONS' && entry.path === '/launcher/status');
  assert.ok(preflight, 'the local request was preflighted');
  assert.match(String(preflight.headers['access-control-request-headers']), /x-zentill-launcher/);
  const local = seen.find((entry) => entry.method === 'GET' && entry.path === '/launcher/status')!;
  assert.equal(local.headers['x-zentill-launcher'], 'true');
  assert.equal(local.headers['content-type'], 'application/json');
  assert.equal(local.headers.origin, suite.pages.origin);
  const host = seen.find((entry) => entry.method === 'GET' && entry.path === '/launcher/public-storefront')!;
  assert.equal(host.headers['x-zentill-launcher'], undefined);
  assert.equal(host.headers['content-type'], undefined);
  assert.equal(seen.some((entry) => entry.method === 'OPTIONS' && entry.path === '/launcher/public-storefront'), false);
  await closePage(page);
});

test('only the head is timed: a head after 7 s fails with the time-out text, a slow body still succeeds', async () => {
  const page = await probePage({ clock: true });
  let releaseHead = () => {};
  let releaseBody = () => {};
  let headSent = false;
  backend.route('GET', '/launcher/network-info', () => ({ holdHead: new Promise<void>((resolve) => { releaseHead = resolve; }), json: { lan_ip: '127.0.0.1' } }));
  backend.route('GET', '/launcher/telegram', () => {
    headSent = true;
    return { holdBody: new Promise<void>((resolve) => { releaseBody = resolve; }), json: { store_linked: true } };
  });

  const slowHead = await page.evaluate(() => window.transportProbe.start('local', '/launcher/network-info'));
  await waitFor('the held request', () => backend.count('GET', '/launcher/network-info') === 1);
  await page.clock.runFor(6999);
  await settle(page);
  assert.equal(await page.evaluate((ticket) => window.transportProbe.settled(ticket), slowHead), false, 'still waiting at 6999 ms');
  await page.clock.runFor(1);
  const timedOut = await page.evaluate((ticket) => window.transportProbe.result(ticket), slowHead);
  assert.deepEqual(timedOut, { ok: false, error: 'انتهت مهلة الاتصال بالسيرفر المحلي. تحقق أن السيرفر يعمل ثم أعد المحاولة.', isError: true });
  releaseHead();

  const head = page.waitForResponse((response) => response.url().endsWith('/launcher/telegram'));
  const slowBody = await page.evaluate(() => window.transportProbe.start('local', '/launcher/telegram'));
  await waitFor('the head of the slow answer', () => headSent);
  await head;
  await settle(page, 100);
  await page.clock.runFor(7500);
  releaseBody();
  const finished = await page.evaluate((ticket) => window.transportProbe.result(ticket), slowBody);
  assert.deepEqual(finished, { ok: true, value: { store_linked: true } });
  await closePage(page);
});

test('outside the shell the wrappers answer their offline values; inside they pass camel-case arguments', async () => {
  const plain = await probePage();
  const offline = await plain.evaluate(async () => {
    const probe = window.transportProbe;
    return {
      mode: await probe.command('saveLauncherMode', 'client'),
      reset: await probe.command('resetHostStoreData'),
      copy: await probe.command('copyLogoToStoreAssets', '/tmp/a.png'),
      save: await probe.command('saveLogoFile', 'logo.png', [1, 2]),
      start: await probe.command('startServer', 9000),
      backup: await probe.command('createBackup'),
      paths: await probe.command('appPaths'),
    };
  });
  assert.deepEqual(offline.mode, { ok: true, value: { mode: 'host', client_base_url: null, installation_id: 'web-dev-installation' } });
  assert.deepEqual(offline.reset, { ok: true, value: false });
  assert.deepEqual(offline.copy, { ok: true, value: '/tmp/a.png' });
  assert.deepEqual(offline.save, { ok: true, value: 'logo.png' });
  assert.deepEqual(offline.start, { ok: true, value: {
    status: 'stopped', port: 8000, pid: null, url: 'https://127.0.0.1:8000/frontend-react/', mobile_url: 'https://127.0.0.1:8000/mobile-react/', error: null,
  } });
  assert.deepEqual(offline.backup, { ok: true, value: null });
  assert.equal(Object.keys((offline.paths as { value: object }).value).length, 7);
  await closePage(plain);

  const shell = await newPage(suite.browser);
  await installFakeBridge(shell, {
    save_client_connection: { value: { mode: 'client', client_base_url: 'https://127.0.0.2:8000', installation_id: 'i' } },
    save_logo_file: { error: 'تعذر حفظ الشعار' },
    'plugin:opener|open_url': { value: null },
  });
  await loadProbe(shell, suite.pages, 'transport');
  const answers = await shell.evaluate(async () => ({
    save: await window.transportProbe.command('saveClientConnection', 'https://127.0.0.2:8000'),
    logo: await window.transportProbe.command('saveLogoFile', 'a.png', [0, 255]),
    open: await window.transportProbe.open('https://127.0.0.2:8000/frontend-react/'),
    calls: window.__fakeBridge!.calls.map(({ command, args }) => ({ command, args })),
  }));
  assert.equal(answers.save.ok, true);
  assert.deepEqual(answers.logo, { ok: false, error: 'تعذر حفظ الشعار', isError: false }, 'a command rejects with its plain text');
  assert.deepEqual(answers.calls, [
    { command: 'save_client_connection', args: { baseUrl: 'https://127.0.0.2:8000' } },
    { command: 'save_logo_file', args: { fileName: 'a.png', bytes: [0, 255] } },
    { command: 'plugin:opener|open_url', args: { url: 'https://127.0.0.2:8000/frontend-react/' } },
  ]);
  await closePage(shell);
});
