// The page against the real backend: its paths, bodies, fields and cross-origin rules.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { HOST_FAILURE_TEXTS } from '../../../ui/src/transport/hostFailure';
import { plainText } from '../../../ui/src/lib/texts';
import {
  browserSuite,   bridgeCommandNames, closePage, config, installFakeBridge, loadProbe, newPage,
  type RealBackend, screenName, serverStatus, startRealBackend, waitFor,
} from '../support';

const suite = browserSuite();
let backend: RealBackend;
before(async () => {
  backend = await startRealBackend();
});
after(async () => {
  await backend?.stop();
});

test('host mode on an empty database: health, then the launcher status, then the setup wizard', async () => {
  const page = await newPage(suite.browser);
  await installFakeBridge(page, {
    launcher_config: { value: config('host') },
    server_status: { value: serverStatus(backend.port) },
    start_server: { value: serverStatus(backend.port) },
  });
  // Listed as they arrive; their bodies are read after, since a read can end after the page moved on.
  const answers: Array<{ url: string; status: number; body: unknown }> = [];
  const bodies: Array<Promise<void>> = [];
  page.on('response', (response) => {
    if (!response.url().startsWith(backend.origin)) return;
    const answer = { url: response.url().slice(backend.origin.length), status: response.status(), body: null as unknown };
    answers.push(answer);
    bodies.push(response.json().then((body) => { answer.body = body; }, () => undefined));
  });
  await page.goto(suite.pages.url);
  await waitFor('the wizard', async () => (await screenName(page)) === 'wizard', 60000);
  await Promise.all(bodies);
  assert.deepEqual(answers.map((answer) => `${answer.status} ${answer.url}`), ['200 /health', '200 /launcher/status']);
  assert.equal((answers[0]!.body as { status: string }).status, 'ok');
  const status = answers[1]!.body as Record<string, unknown>;
  assert.equal(status['initialized'], false);
  assert.equal(status['store'], null);
  assert.equal(status['server_port'], 8000);
  for (const key of ['setup_state', 'setup_reason', 'has_admin', 'runtime']) assert.ok(key in status, key);
  assert.deepEqual(await bridgeCommandNames(page), ['launcher_config', 'server_status', 'start_server']);
  await closePage(page);
});

test('refusals of the real backend reach the page in its own words', async () => {
  const page = await newPage(suite.browser);
  await loadProbe(page, suite.pages, 'transport');
  await page.evaluate((origin) => window.transportProbe.saveApiOrigin(origin), backend.origin);
  const outcomes = await page.evaluate(async () => {
    const probe = window.transportProbe;
    const run = (path: string, init?: RequestInit) => probe.result(probe.start('local', path, init));
    return {
      type: await run('/launcher/category-templates/' + encodeURIComponent('bakery & co')),
      blank: await run('/launcher/store-profile', { method: 'PUT', body: JSON.stringify({ store_name: '  ' }) }),
      noStore: await run('/launcher/store-profile', { method: 'PUT', body: JSON.stringify({ phone: '0590000000' }) }),
      templates: await run('/launcher/category-templates/pharmacy'),
      network: await run('/launcher/network-info'),
    };
  });
  assert.deepEqual(outcomes.type, { ok: false, error: 'نوع المتجر غير مدعوم', isError: true });
  // A validation answer: its messages as the backend words them.
  assert.deepEqual(outcomes.blank, { ok: false, error: 'Value error, هذا الحقل مطلوب', isError: true });
  assert.deepEqual(outcomes.noStore, { ok: false, error: 'لم تتم تهيئة بيانات المتجر بعد', isError: true });
  assert.deepEqual(outcomes.templates, { ok: true, value: { store_type: 'pharmacy', suggestions: ['أدوية', 'مكملات غذائية', 'عناية بالبشرة', 'أجهزة طبية', 'أطفال', 'مستلزمات شخصية'] } });
  const network = (outcomes.network as { value: Record<string, string> }).value;
  assert.equal(network['desktop_url'], `https://${network['lan_ip']}:8000/frontend-react/`);
  assert.equal(network['mobile_url'], `https://${network['lan_ip']}:8000/mobile-react/`);
  await closePage(page);
});

test('client mode against the real host: both public reads, no launcher header, and a store not set up is not saved', async () => {
  const page = await newPage(suite.browser);
  await installFakeBridge(page, {
    launcher_config: { value: config('client', { client_base_url: backend.origin }) },
    save_client_connection: { value: config('client', { client_base_url: backend.origin }) },
  });
  await page.goto(suite.pages.url);
  await page.locator('.launcher-toast').waitFor({ timeout: 60000 });
  assert.equal(await page.locator('.launcher-toast-text').textContent(), 'تم الوصول للسيرفر، لكن المتجر على الجهاز المضيف غير مهيأ بعد.');
  assert.equal(await page.locator('.client-hero h1').textContent(), 'زنتيل');
  assert.equal(await page.locator('.client-hero .server-state').textContent(), 'متصل');
  assert.match(await page.locator('.launcher-card').nth(2).textContent() ?? '', /حالة السيرفر:ok/);
  assert.deepEqual(await bridgeCommandNames(page), ['launcher_config']);
  await closePage(page);
});

test('client mode given the host\'s system address, as "نسخ رابط العميل" copies it: the sentence asks for the address and port only', async () => {
  const page = await newPage(suite.browser);
  await installFakeBridge(page, { launcher_config: { value: config('client') } });
  await page.goto(suite.pages.url);
  await page.getByLabel('رابط السيرفر المضيف').fill(`${backend.origin}/frontend-react/`);
  await page.getByRole('button', { name: 'اختبار الاتصال' }).click();
  await page.locator('.launcher-toast').waitFor({ timeout: 60000 });
  const [sentence, raw, ...more] = ((await page.locator('.launcher-toast-text').textContent()) ?? '').split('\n');
  assert.equal(sentence, plainText(HOST_FAILURE_TEXTS.withPath));
  assert.ok(raw && raw.length > 0, 'the backend\'s own words follow');
  assert.deepEqual(more, []);
  assert.equal(await page.locator('.client-hero .server-state').textContent(), 'غير متصل');
  await closePage(page);
});
