import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatDateTime } from '../../../ui/src/lib/dateTime';

function inZone<T>(zone: string, run: () => T): T {
  const saved = process.env.TZ;
  process.env.TZ = zone;
  try { return run(); } finally { process.env.TZ = saved; }
}

test('a backend time without a zone is UTC and is shown in local time', () => {
  const cases: [string, string, string][] = [
    ['Asia/Riyadh', '2026-03-01T22:30:00', '02/03/2026 01:30'],
    ['Asia/Riyadh', '2026-03-01 22:30:00.123456', '02/03/2026 01:30'],
    ['UTC', '2026-03-01T22:30:00', '01/03/2026 22:30'],
    ['America/New_York', '2026-03-01T02:05:00', '28/02/2026 21:05'],
    // Local midnight shows the date alone; UTC midnight is not local midnight here.
    ['Asia/Riyadh', '2026-03-01T21:00:00', '02/03/2026'],
    ['Asia/Riyadh', '2026-03-01T00:00:00', '01/03/2026 03:00'],
    // A text with a zone keeps it.
    ['Asia/Riyadh', '2026-03-01T22:30:00Z', '02/03/2026 01:30'],
    ['Asia/Riyadh', '2026-03-01T22:30:00+03:00', '01/03/2026 22:30'],
    ['UTC', '2026-03-01T00:00:00+02:00', '28/02/2026 22:00'],
    ['Asia/Riyadh', '2026-03-01', '01/03/2026'],
  ];
  for (const [zone, text, shown] of cases) assert.equal(inZone(zone, () => formatDateTime(text)), shown, `${text} in ${zone}`);
});

test('nothing gives a dash, a text that is no date stands as it is', () => {
  assert.equal(formatDateTime(null), '—');
  assert.equal(formatDateTime(undefined), '—');
  assert.equal(formatDateTime(''), '—');
  for (const text of ['أمس', '2026-13-01T10:00:00', '2026-02-30', 'soon 12']) assert.equal(formatDateTime(text), text);
});
