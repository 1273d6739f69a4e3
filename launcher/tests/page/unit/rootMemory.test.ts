import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createRootMemory } from '../../../ui/src/shell/rootMemory';

test('a pending notice is taken once; the scanner watch memory outlives it until reset', () => {
  const memory = createRootMemory();
  assert.equal(memory.takePendingNotice(), null);
  memory.setPendingNotice({ text: 'تم تشغيل السيرفر.', tone: 'success' });
  memory.setPendingNotice({ text: 'تم تحديث اتصال الماسح. امسح QR جديد من شاشة الكاشير.', tone: 'success' });
  assert.deepEqual(memory.takePendingNotice(), { text: 'تم تحديث اتصال الماسح. امسح QR جديد من شاشة الكاشير.', tone: 'success' });
  assert.equal(memory.takePendingNotice(), null);

  memory.scannerWatch.lastKey = '127.0.0.5|127.0.0.6|8000';
  memory.scannerWatch.lastAttemptAt = 1234;
  memory.scannerWatch.inFlight = true;
  assert.equal(memory.scannerWatch.lastKey, '127.0.0.5|127.0.0.6|8000');
  memory.resetScannerWatch();
  assert.deepEqual({ ...memory.scannerWatch }, { lastKey: '', lastAttemptAt: 0, inFlight: false });
  assert.notStrictEqual(createRootMemory().scannerWatch, memory.scannerWatch);
});
