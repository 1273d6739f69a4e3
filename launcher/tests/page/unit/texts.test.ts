import assert from 'node:assert/strict';
import { test } from 'node:test';
import { qrDataUrl } from '../../../ui/src/lib/qr';
import { launcherTexts, storeTypeLabel, storeTypes } from '../../../ui/src/lib/texts';

test('store types keep their order and their names', () => {
  assert.deepEqual(storeTypes, ['supermarket', 'clothing', 'pharmacy', 'cosmetics']);
  assert.equal(launcherTexts.pharmacy, 'صيدلية');
  const cases: Array<[string | null, string]> = [['cosmetics', 'مستحضرات تجميل'], ['bakery', 'bakery'], ['', '—'], [null, '—'], ['toString', 'toString']];
  for (const [input, expected] of cases) assert.equal(storeTypeLabel(input), expected, String(input));
});

test('a QR image is a 180 px PNG data URL; nothing to encode gives the empty text', async () => {
  const url = await qrDataUrl('https://127.0.0.2:8000/install-ca?cert_only=true');
  assert.match(url, /^data:image\/png;base64,/);
  const png = Buffer.from(url.slice(url.indexOf(',') + 1), 'base64');
  assert.equal(png.readUInt32BE(16), 180);
  assert.equal(png.readUInt32BE(20), 180);
  assert.equal(await qrDataUrl(''), '');
  assert.equal(await qrDataUrl('x'.repeat(5000)), '', 'too long for a QR code');
});
