// The dashboard's Latin runs (paths, addresses, ids, the Latin words of labels) each in an element
// of its own direction, in Arabic lines that read right to left.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserSuite, charBoxes, directions, latinOutsideLtr, runClockUntil, store } from '../support';
import { advance, appPaths, dialog, openHost, toastNow } from './hostScreens';

const suite = browserSuite();
// Longer than a toast's line: it has to wrap.
const BACKUP = `${appPaths.backups_dir}/owner-of-the-shop-with-a-long-name/zentill-backup-1767225600.db`;

test('the backup toast: the path a left-to-right run, its "/" first, wrapped only after its separators', async () => {
  const host = await openHost(suite, {
    initialized: true,
    bridge: () => ({ create_backup: { value: BACKUP } }),
  });
  const { page } = host;
  await page.getByRole('button', { name: 'نسخ احتياطي' }).click();
  await runClockUntil(page, 'the backup notice', async () => (await toastNow(page)) === `تم إنشاء نسخة احتياطية في: ${BACKUP}`);
  const toast = page.locator('.launcher-toast[data-owner="dashboard"] .launcher-toast-text');
  assert.deepEqual(await latinOutsideLtr(toast), []);
  assert.deepEqual(await directions(toast, '.text-line'), ['rtl']);
  const run = toast.locator('bdi');
  assert.equal(await run.textContent(), BACKUP);

  const boxes = await charBoxes(run, BACKUP);
  const tops = [...new Set(boxes.map((box) => box.top))];
  assert.ok(tops.length >= 2, `the path wraps (${tops.length} line)`);
  for (let i = 1; i < boxes.length; i += 1) {
    const [before, now] = [boxes[i - 1]!, boxes[i]!];
    if (now.top === before.top) assert.ok(now.left > before.left, `"${before.char}${now.char}" left to right at ${i}`);
    else assert.match(before.char, /[/._-]/, `a line ends after a separator, not inside "${BACKUP.slice(i - 5, i + 5)}"`);
  }
  // The leading "/" starts the path's first line, on its left, not at the line's right end.
  const first = boxes.filter((box) => box.top === tops[0]);
  assert.equal(first[0]!.char, '/');
  assert.equal(Math.min(...first.map((box) => box.left)), first[0]!.left);
  await host.close();
});

test('server details: labels read right to left with "IP", "PID" and "HTTPS" as runs; no Latin run outside one', async () => {
  const host = await openHost(suite, { initialized: true });
  const { page } = host;
  await page.getByRole('button', { name: 'تفاصيل السيرفر' }).click();
  const details = dialog(page, 'تفاصيل السيرفر');
  await details.waitFor();
  await advance(page, 500);
  for (const card of ['[data-role="run-data"]', '.detail-card:first-child']) {
    assert.deepEqual(await latinOutsideLtr(details.locator(card)), [], card);
    const labels = await directions(details.locator(card), '.key-value-label .text-line');
    assert.ok(labels.length >= 4 && labels.every((dir) => dir === 'rtl'), `${card}: ${labels}`);
  }
  const labels = await details.locator('[data-role="run-data"] .key-value-label').allTextContents();
  assert.deepEqual(labels, ['عنوان IP الداخلي', 'رقم العملية PID', 'حالة HTTPS المحلي', 'IP الاتصال الآمن']);

  // "IP الاتصال الآمن" as drawn: "IP" first, on the right, read left to right; the Arabic to its left.
  const label = details.locator('.key-value-label', { hasText: 'الاتصال الآمن' });
  const ip = await charBoxes(label, 'IP');
  const words = await charBoxes(label, 'الاتصال الآمن');
  assert.ok(ip[0]!.left < ip[1]!.left, JSON.stringify(ip));
  assert.ok(Math.max(...words.map((box) => box.right)) <= ip[0]!.left + 1, JSON.stringify({ ip, words }));
  await host.close();
});

test('the store line: each value its own isolate, so Latin neighbours keep their order; no Latin run of the dashboard outside one', async () => {
  const host = await openHost(suite, {
    initialized: true,
    status: () => ({ store: store({ store_name: 'Zentill Mart', country: 'Jordan', currency: 'JOD', store_type: 'bakery' }) }),
  });
  const { page } = host;
  const line = page.locator('[data-role="store-line"]');
  await runClockUntil(page, 'the store line', async () => (await line.textContent()) === 'bakery • Jordan - JOD');
  assert.deepEqual(await latinOutsideLtr(line), []);
  // Nor anywhere else on the dashboard's header and cards.
  assert.deepEqual(await latinOutsideLtr(page.locator('.dashboard-header')), []);
  assert.deepEqual(await latinOutsideLtr(page.locator('.summary-cards')), []);
  // Right to left: the type first (rightmost), then country and currency.
  const type = await charBoxes(line, 'bakery');
  const rest = await charBoxes(line, 'Jordan - JOD');
  assert.ok(Math.max(...rest.map((box) => box.right)) <= type[0]!.left + 1, JSON.stringify({ type, rest }));
  await host.close();
});
