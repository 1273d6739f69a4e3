import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserSuite, closePage, installPausedClock, loadProbe, newPage } from '../support';

const suite = browserSuite();

test('a toast closes itself at 4200 ms; a replacement with the same text starts a fresh time', async () => {
  const page = await newPage(suite.browser);
  await installPausedClock(page);
  await loadProbe(page, suite.pages, 'shell');
  const toast = page.locator('.launcher-toast');

  await page.evaluate(() => window.shellProbe.toast('تعذر النسخ إلى الحافظة.', 'error'));
  await toast.waitFor();
  assert.equal(await toast.getAttribute('role'), 'alert');
  assert.equal(await page.locator('.launcher-toast-icon').textContent(), '!');
  await page.clock.runFor(4199);
  assert.equal(await toast.count(), 1);
  await page.clock.runFor(1);
  await toast.waitFor({ state: 'detached' });

  await page.evaluate(() => window.shellProbe.toast('تم', 'success'));
  await page.clock.runFor(3000);
  await page.evaluate(() => window.shellProbe.toast('تم', 'success'));
  await page.clock.runFor(3000);
  assert.equal(await toast.count(), 1, 'the replacement has its own 4200 ms');
  assert.equal(await toast.getAttribute('role'), 'status');
  assert.equal(await page.locator('.launcher-toast-icon').textContent(), '✓');
  await page.clock.runFor(1200);
  await toast.waitFor({ state: 'detached' });

  await page.evaluate(() => window.shellProbe.toast('<b>x</b>', 'info', 1000));
  assert.equal(await page.locator('.launcher-toast-text').textContent(), '<b>x</b>');
  assert.equal(await page.locator('.launcher-toast-icon').textContent(), 'i');
  await page.getByRole('button', { name: 'إغلاق الإشعار' }).click();
  await toast.waitFor({ state: 'detached' });
  await closePage(page);
});

test('the dialog closes on its backdrop and its button, not on its panel nor on Escape', async () => {
  const page = await newPage(suite.browser);
  await loadProbe(page, suite.pages, 'shell');
  const dialog = page.getByRole('dialog', { name: 'نافذة تجربة' });
  const bodyClass = () => page.evaluate(() => document.body.classList.contains('launcher-modal-open'));

  await page.evaluate(() => window.shellProbe.openModal());
  await dialog.waitFor();
  assert.equal(await bodyClass(), true);
  assert.equal(await page.locator('.launcher-modal-backdrop').evaluate((node) => node.parentElement === document.body), true);
  assert.equal(await dialog.locator('.eyebrow').textContent(), 'تفاصيل');

  await page.locator('.probe-content').click();
  await page.keyboard.press('Escape');
  assert.equal(await dialog.count(), 1);

  await page.mouse.click(5, 5);
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await bodyClass(), false);

  await page.evaluate(() => window.shellProbe.openModal());
  await page.getByRole('button', { name: 'إغلاق', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => window.shellProbe.closes), 2);
  await closePage(page);
});
