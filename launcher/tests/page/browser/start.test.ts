import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  browserSuite,   bridgeCalls, bridgeCommandNames, closePage, config, directions, type FakeBackend, health, installFakeBridge,
  installPausedClock, latinOutsideLtr, launcherStatus, newPage, type Page, runClockUntil,
  runUntilScreen, screenName, serverStatus, settle, startFakeBackend, waitFor,
} from '../support';
import { healthWith, httpsBlock, screenshotPath } from './hostScreens';

const suite = browserSuite();

async function hostPage(backend: FakeBackend, script: Parameters<typeof installFakeBridge>[1] = {}): Promise<Page> {
  const page = await newPage(suite.browser);
  await installFakeBridge(page, {
    launcher_config: { value: config('host') },
    server_status: { value: serverStatus(backend.port) },
    start_server: { value: serverStatus(backend.port) },
    ...script,
  });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  return page;
}

test('in a plain browser with an empty stored origin the page makes one GET of the launcher status at the default origin', async () => {
  const page = await newPage(suite.browser);
  await page.addInitScript(() => localStorage.setItem('zentill_launcher_api_origin', ''));
  const outside: string[] = [];
  page.on('request', (request) => {
    if (!request.url().startsWith(suite.pages.origin)) outside.push(`${request.method()} ${request.url()}`);
  });
  await page.route('https://127.0.0.1:8000/**', (route) => {
    const suggestions = route.request().url().includes('/launcher/category-templates/');
    return route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'Access-Control-Allow-Origin': suite.pages.origin },
      body: JSON.stringify(suggestions ? { store_type: 'supermarket', suggestions: [] } : launcherStatus(false)),
    });
  });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  await runUntilScreen(page, 'wizard');
  await page.clock.runFor(5000);
  // The wizard's own read of its category suggestions aside, the start made one request.
  assert.deepEqual(outside.filter((request) => !request.includes('/launcher/category-templates/')), ['GET https://127.0.0.1:8000/launcher/status']);
  await closePage(page);
});

test('with no mode saved only the configuration is read and the mode choice shows after 1400 ms with the installation id', async () => {
  const page = await newPage(suite.browser);
  await installFakeBridge(page, { launcher_config: { value: config(null, { installation_id: 'inst-00112233445566778899aabb' }) } });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  await page.clock.runFor(1399);
  await settle(page);
  assert.equal(await screenName(page), 'splash');
  assert.equal(await page.locator('.splash-step').textContent(), 'تحميل إعدادات اللانشر');
  await runUntilScreen(page, 'mode-choice', { stepMs: 20, maxMs: 200 });
  assert.equal((await page.locator('.installation-badge').textContent())?.trim(), 'معرّف التثبيت: inst-00112233445566778899aabb');
  assert.deepEqual(await bridgeCommandNames(page), ['launcher_config']);
  assert.equal(await page.locator('.app-shell').getAttribute('dir'), 'rtl');
  await closePage(page);
});

test('a start that the supervisor reports as failed shows its text as text and sends nothing to the backend', async () => {
  const backend = await startFakeBackend();
  const failure = '<img src=x onerror="document.title=\'owned\'">تعذر تشغيل السيرفر\n[backend.log] address in use';
  const page = await hostPage(backend, { start_server: { value: serverStatus(backend.port, { status: 'error', pid: null, error: failure }) } });
  await runUntilScreen(page, 'start-error');
  assert.equal(await page.locator('.start-error-text').textContent(), failure);
  assert.equal(await page.locator('.start-error-text img').count(), 0);
  assert.notEqual(await page.title(), 'owned');
  assert.equal(await page.locator('[data-role="other-port"]').count(), 0, 'no other port for a failure of the backend itself');
  assert.deepEqual(await bridgeCalls(page), [
    { command: 'launcher_config', args: {} },
    { command: 'server_status', args: {} },
    { command: 'start_server', args: { port: backend.port } },
  ]);
  assert.deepEqual(backend.allRequests(), []);
  assert.equal(await page.evaluate(() => localStorage.getItem('zentill_launcher_api_origin')), `https://127.0.0.1:${backend.port}`, 'the origin is saved before the status is judged');
  await closePage(page);
  await backend.close();
});

test('a health check that times out shows exactly the time-out text when the supervisor has no error', async () => {
  const backend = await startFakeBackend();
  backend.route('GET', '/health', { holdHead: new Promise(() => {}) });
  const page = await hostPage(backend);
  await runUntilScreen(page, 'start-error', { stepMs: 500 });
  assert.equal(await page.locator('.start-error-text').textContent(), 'انتهت مهلة الاتصال بالسيرفر المحلي. تحقق أن السيرفر يعمل ثم أعد المحاولة.');
  assert.equal(backend.count('GET', '/launcher/status'), 0);
  await closePage(page);
  await backend.close();
});

test('a launcher status that first answers at the 30th try succeeds after 29 pauses of 500 ms', async () => {
  const backend = await startFakeBackend();
  backend.route('GET', '/health', { json: health() });
  // The first answer waits until the clock stops moving, so its pause cannot start mid-step.
  let releaseFirst = () => {};
  const firstHeld = new Promise<void>((resolve) => { releaseFirst = resolve; });
  backend.route('GET', '/launcher/status', (_request, count) => (count < 30
    ? { status: 503, json: { detail: 'not yet' }, ...(count === 1 ? { holdHead: firstHeld } : {}) }
    : { json: launcherStatus(true, { server_port: backend.port }) }));
  const page = await hostPage(backend);
  // A try has failed once its answer has fully reached the page; only then is its pause set.
  let answered = 0;
  page.on('requestfinished', (request) => { if (request.url().endsWith('/launcher/status')) answered += 1; });
  await runClockUntil(page, 'the first try', () => backend.count('GET', '/launcher/status') === 1, { stepMs: 20 });
  releaseFirst();
  for (let tries = 1; tries < 30; tries += 1) {
    await waitFor(`the answer of try ${tries}`, () => answered === tries);
    await settle(page, 100);
    await page.clock.runFor(499);
    await settle(page);
    assert.equal(backend.count('GET', '/launcher/status'), tries, `no try before the 500 ms pause after try ${tries}`);
    await page.clock.runFor(1);
    await waitFor(`try ${tries + 1}`, () => backend.count('GET', '/launcher/status') === tries + 1);
  }
  await runUntilScreen(page, 'dashboard');
  assert.equal(backend.count('GET', '/launcher/status'), 30);
  // The start's commands; after them only the dashboard's first refresh (the server status and
  // the paths), when the clock's last step has already run its effect.
  const names = await bridgeCommandNames(page);
  assert.deepEqual(names.slice(0, 3), ['launcher_config', 'server_status', 'start_server']);
  assert.deepEqual(names.slice(3), names.length > 3 ? ['server_status', 'app_paths'] : []);
  await closePage(page);
  await backend.close();
});

test('the host card on a set-up store shows it; back stops the backend and clears the mode; wiping starts afresh into the wizard', async () => {
  const backend = await startFakeBackend();
  let wiped = false;
  backend.route('GET', '/health', { json: health() });
  backend.route('GET', '/launcher/status', () => ({ json: launcherStatus(!wiped, { server_port: backend.port }) }));
  const page = await hostPage(backend, {
    launcher_config: { value: config(null) },
    save_launcher_mode: { value: config('host') },
    stop_server: { value: serverStatus(backend.port, { status: 'stopped', pid: null }) },
    create_backup: { value: '/home/owner/.local/share/com.zentill.launcher/backups/zentill-backup-1767225600.db' },
    reset_host_store_data: { value: true },
  });
  await runUntilScreen(page, 'mode-choice');
  await page.getByRole('button', { name: /إعداد متجر جديد على هذا الجهاز/ }).click();
  await runUntilScreen(page, 'existing-store');
  const rows = await page.locator('.detail-row').allTextContents();
  assert.deepEqual(rows, ['اسم المتجر الحالي:سوبرماركت النور', 'معرّف المتجر:zentill-0123456789ab', 'الدولة:Palestine', 'العملة:ILS']);
  // Arabic labels in the page's direction; the id and the Latin values left to right.
  assert.deepEqual(await latinOutsideLtr(page.locator('.detail-list')), []);
  assert.deepEqual(await directions(page.locator('.detail-list'), '.detail-row strong .text-line'), ['rtl', 'rtl', 'rtl', 'rtl']);

  await page.evaluate(() => { window.__fakeBridge!.script['save_launcher_mode'] = { value: { mode: null, client_base_url: null, installation_id: 'inst-0123456789abcdef01234567' } }; });
  const before = (await bridgeCalls(page)).length;
  await page.getByRole('button', { name: 'رجوع' }).click();
  await runUntilScreen(page, 'mode-choice');
  assert.deepEqual((await bridgeCalls(page)).slice(before), [
    { command: 'stop_server', args: {} },
    { command: 'save_launcher_mode', args: { mode: null } },
  ]);

  await page.evaluate(() => { window.__fakeBridge!.script['save_launcher_mode'] = { value: { mode: 'host', client_base_url: null, installation_id: 'inst-0123456789abcdef01234567' } }; });
  await page.getByRole('button', { name: /إعداد متجر جديد على هذا الجهاز/ }).click();
  await runUntilScreen(page, 'existing-store');
  const wipeFrom = (await bridgeCalls(page)).length;
  wiped = true;
  await page.getByRole('button', { name: 'مسح بيانات هذا الجهاز والبدء بمتجر جديد' }).click();
  await runUntilScreen(page, 'wizard');
  // The page keeps the store itself before the wipe, so that it can name the copy.
  assert.deepEqual((await bridgeCommandNames(page)).slice(wipeFrom), ['create_backup', 'reset_host_store_data', 'server_status', 'start_server']);
  // One Arabic line says where the wiped store was kept; its path reads left to right.
  const kept = page.locator('[data-role="kept-backup"]');
  assert.equal(await kept.innerText(), 'حُفظت نسخة احتياطية من المتجر السابق قبل مسحه في /home/owner/.local/share/com.zentill.launcher/backups/zentill-backup-1767225600.db');
  assert.equal(await kept.locator('.text-line').count(), 1);
  assert.deepEqual(await latinOutsideLtr(kept), []);
  assert.deepEqual(await directions(kept, '.text-line'), ['rtl']);
  await page.screenshot({ path: screenshotPath('setup-wizard-after-wipe.png'), fullPage: true });
  await closePage(page);
  await backend.close();
});

test('a backup the page cannot make does not hold the wipe up, and the wizard then names none', async () => {
  const backend = await startFakeBackend();
  let wiped = false;
  backend.route('GET', '/health', { json: health() });
  backend.route('GET', '/launcher/status', () => ({ json: launcherStatus(!wiped, { server_port: backend.port }) }));
  backend.route('GET', '/launcher/category-templates/supermarket', { json: { store_type: 'supermarket', suggestions: [] } });
  const page = await hostPage(backend, {
    launcher_config: { value: config(null) },
    save_launcher_mode: { value: config('host') },
    create_backup: { error: 'قاعدة البيانات غير موجودة' },
    reset_host_store_data: { value: true },
  });
  await runUntilScreen(page, 'mode-choice');
  await page.getByRole('button', { name: /إعداد متجر جديد على هذا الجهاز/ }).click();
  await runUntilScreen(page, 'existing-store');
  wiped = true;
  await page.getByRole('button', { name: 'مسح بيانات هذا الجهاز والبدء بمتجر جديد' }).click();
  await runUntilScreen(page, 'wizard');
  assert.ok((await bridgeCommandNames(page)).includes('reset_host_store_data'));
  assert.equal(await page.locator('[data-role="kept-backup"]').count(), 0);
  await closePage(page);
  await backend.close();
});

test('a refused save of the device mode keeps the mode choice and says so', async () => {
  const page = await newPage(suite.browser);
  await installFakeBridge(page, { launcher_config: { value: config(null) }, save_launcher_mode: { error: 'permission denied (os error 13)' } });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  await runUntilScreen(page, 'mode-choice');
  await page.getByRole('button', { name: /ربط هذا الجهاز بمتجر موجود/ }).click();
  await runUntilScreen(page, 'mode-choice');
  assert.equal(await page.locator('.launcher-toast.error .launcher-toast-text').textContent(), 'تعذر حفظ وضع الجهاز. أعد المحاولة.');
  assert.deepEqual(await bridgeCommandNames(page), ['launcher_config', 'save_launcher_mode']);
  await closePage(page);
});

test('a logo that does not load gives the brand word in its place on the splash', async () => {
  const page = await newPage(suite.browser);
  await page.route('**/assets/system-logo-dark-*.png', (route) => route.abort());
  await installFakeBridge(page, { launcher_config: { value: config(null) } });
  await installPausedClock(page);
  await page.goto(suite.pages.url);
  const fallback = page.getByRole('img', { name: 'شعار زنتيل' });
  await runClockUntil(page, 'the fallback', async () => (await page.locator('.splash-logo-fallback').count()) === 1, { stepMs: 20, maxMs: 1000 });
  assert.equal(await fallback.textContent(), 'زنتيل');
  assert.equal(await page.locator('img.splash-logo').count(), 0);
  await closePage(page);
});

test('a store whose own port is not the running backend\'s moves the backend there before the dashboard shows', async () => {
  const running = await startFakeBackend();
  const stores = await startFakeBackend();
  for (const backend of [running, stores]) {
    backend.route('GET', '/health', { json: health() });
    backend.route('GET', '/launcher/status', { json: launcherStatus(true, { server_port: stores.port }) });
  }
  const page = await hostPage(running, { restart_server: { value: serverStatus(stores.port) } });
  await runUntilScreen(page, 'dashboard');
  const restarts = (await bridgeCalls(page)).filter((call) => call.command === 'restart_server');
  assert.deepEqual(restarts.map((call) => call.args), [{ port: stores.port }]);
  assert.ok(stores.count('GET', '/health') >= 1, 'the moved backend is checked');
  assert.ok(stores.count('GET', '/launcher/status') >= 1);
  assert.equal(running.count('GET', '/launcher/network-info'), 0, 'no link is read from the old port');
  assert.equal(await page.evaluate(() => localStorage.getItem('zentill_launcher_api_origin')), stores.origin);
  await closePage(page);
  await running.close();
  await stores.close();
});

const takenText = (port: number) => `البورت ${port} مستخدم من برنامج آخر`;

// Another program holds the port, on a new PC (the wizard follows) or under a set-up store (the
// dashboard follows, its store now on the chosen port): the error screen takes another port. The
// bridge answers as the launcher does: a failed start keeps the stored port (8000) in `port`, and
// only its text names the port that failed; the network information names the stored port too,
// while the backend runs on the port chosen.
for (const initialized of [false, true]) {
  test(`a port another program holds is replaced on the error screen, a second taken one is named and refused, then the ${initialized ? 'dashboard' : 'wizard'} shows on the chosen port`, async () => {
    const backend = await startFakeBackend();
    const chosen = backend.port;
    backend.route('GET', '/health', { json: healthWith(httpsBlock(chosen)) });
    backend.route('GET', '/launcher/status', { json: launcherStatus(initialized, { server_port: chosen }) });
    backend.route('GET', '/launcher/network-info', {
      json: { lan_ip: '192.168.1.20', desktop_url: 'https://192.168.1.20:8000/frontend-react/', mobile_url: 'https://192.168.1.20:8000/mobile-react/' },
    });
    backend.route('GET', '/launcher/category-templates/supermarket', { json: { store_type: 'supermarket', suggestions: [] } });
    const failedOn = (port: number) => serverStatus(8000, { status: 'error', pid: null, error: takenText(port) });
    const page = await hostPage(backend, {
      server_status: { value: serverStatus(8000, { status: 'stopped', pid: null }) },
      start_server: [{ value: failedOn(8000) }, { value: failedOn(8799) }, { value: serverStatus(chosen) }],
    });
    await runUntilScreen(page, 'start-error');
    assert.equal(await page.locator('.start-error-text').textContent(), takenText(8000));
    const form = page.locator('[data-role="other-port"]');
    const port = form.getByLabel('منفذ السيرفر المحلي');
    const start = form.getByRole('button', { name: 'تشغيل السيرفر على هذا المنفذ' });
    assert.equal(await port.inputValue(), '8001', 'the next port is offered');
    if (!initialized) await page.screenshot({ path: screenshotPath('start-error-port-taken.png'), fullPage: true });
    // What the screen names as checked is words, not buttons.
    assert.deepEqual(await page.locator('.diagnosis-topics li').allTextContents(), ['فحص الاتصال', 'حالة السيرفر', 'بيانات المتجر']);
    assert.deepEqual(await page.locator('.start-error-card button').allTextContents(), ['تشغيل السيرفر على هذا المنفذ', 'إعادة المحاولة', 'اختيار وضع الجهاز']);

    const expectHolds = async (holds: [string, string | null][]) => {
      for (const [typed, hold] of holds) {
        await port.fill(typed);
        await page.clock.runFor(20);
        await settle(page, 30);
        const shown = await page.locator('[data-role="port-hold"]').allTextContents();
        assert.deepEqual(shown, hold === null ? [] : [hold], typed);
        assert.equal(await start.isEnabled(), hold === null, typed);
      }
    };
    const startCalls = async () => (await bridgeCalls(page)).filter((call) => call.command === 'start_server').map((call) => call.args);
    const outOfRange = 'منفذ السيرفر يجب أن يكون رقمًا صحيحًا من 1 إلى 65535.';
    await expectHolds([
      ['0', outOfRange], ['65536', outOfRange], ['1.5', outOfRange],
      ['8000', 'المنفذ 8000 مستخدم من برنامج آخر، اختر منفذًا غيره.'],
      ['', 'المنفذ 8000 مستخدم من برنامج آخر، اختر منفذًا غيره.'],
      ['8799', null],
    ]);
    await port.press('Enter');

    // The second port is taken too: the screen names it, refuses it, and offers neither it nor 8000.
    await runUntilScreen(page, 'start-error');
    assert.equal(await page.locator('.start-error-text').textContent(), takenText(8799));
    assert.match(await form.locator('p').first().textContent() ?? '', /المنفذ 8799\./);
    assert.doesNotMatch(await form.textContent() ?? '', /8000/);
    assert.equal(await port.inputValue(), '8800');
    await expectHolds([['8799', 'المنفذ 8799 مستخدم من برنامج آخر، اختر منفذًا غيره.']]);
    await port.press('Enter');
    await page.clock.runFor(200);
    await settle(page, 30);
    assert.equal(await screenName(page), 'start-error');
    assert.deepEqual(await startCalls(), [{ port: 8000 }, { port: 8799, keepForStore: true }], 'no start on the refused port');

    await expectHolds([[String(chosen), null]]);
    await port.press('Enter');
    await runUntilScreen(page, initialized ? 'dashboard' : 'wizard');
    assert.deepEqual(await startCalls(), [{ port: 8000 }, { port: 8799, keepForStore: true }, { port: chosen, keepForStore: true }]);
    assert.equal((await bridgeCalls(page)).some((call) => call.command === 'restart_server'), false, 'the chosen port stays');
    assert.equal(await page.evaluate(() => localStorage.getItem('zentill_launcher_api_origin')), backend.origin);
    if (!initialized) {
      assert.equal(await page.locator('[data-role="kept-backup"]').count(), 0, 'no store was wiped');
      await page.getByLabel('اسم المتجر', { exact: true }).fill('سوبرماركت النور');
      await page.getByRole('button', { name: 'التالي' }).click();
      assert.equal(await page.getByLabel('منفذ السيرفر المحلي').inputValue(), String(chosen), 'step 2 shows the chosen port');
      await page.getByRole('button', { name: 'التالي' }).click();
      // The phone's certificate link leads to the server on the chosen port, not to the program on 8000.
      const url = page.locator('[data-role="certificate-url"]');
      await runClockUntil(page, 'the certificate address', async () => (await url.count()) === 1);
      assert.equal(await url.textContent(), `https://192.168.1.20:${chosen}/install-ca?cert_only=true`);
      await runClockUntil(page, 'the QR image', async () => (await page.getByAltText('QR تثبيت شهادة زنتيل').count()) === 1);
    }
    await closePage(page);
    await backend.close();
  });
}
