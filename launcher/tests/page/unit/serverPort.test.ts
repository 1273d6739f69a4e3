import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PORT_FIELD_HOLD, otherPortHold, portFieldHold, portFromField, portInPlaceOf, takenPortIn } from '../../../ui/src/lib/serverPort';

test('the port field: empty means 8000, anything but a whole port number is refused', () => {
  const cases: [string, number | null][] = [
    ['', 8000], ['8000', 8000], ['1', 1], ['65535', 65535], ['9000', 9000], [' 8123 ', 8123],
    ['0', null], ['-1', null], ['65536', null], ['1.5', null], ['1e3', null], ['abc', null], ['x', null],
  ];
  for (const [text, port] of cases) {
    assert.equal(portFromField(text), port, JSON.stringify(text));
    assert.equal(portFieldHold(text), port === null ? PORT_FIELD_HOLD : null, JSON.stringify(text));
  }
});

test('in place of a taken port: the same check, and never the taken port itself', () => {
  const taken = 8000;
  const cases: [string, string | null][] = [
    ['8001', null], ['65535', null], ['1', null],
    ['8000', 'المنفذ 8000 مستخدم من برنامج آخر، اختر منفذًا غيره.'],
    // An emptied field stands for 8000, the taken one.
    ['', 'المنفذ 8000 مستخدم من برنامج آخر، اختر منفذًا غيره.'],
    ['0', PORT_FIELD_HOLD], ['65536', PORT_FIELD_HOLD], ['80.5', PORT_FIELD_HOLD],
  ];
  for (const [text, hold] of cases) assert.equal(otherPortHold(text, taken), hold, JSON.stringify(text));
  assert.equal(otherPortHold('8000', 9000), null);
});

test('the port first offered in place of a taken one is neither it nor one found taken before', () => {
  const cases: [number, number[], number][] = [
    [8000, [], 8001], [1, [], 2], [65535, [], 65534],
    [8799, [8000], 8800], [8000, [8001, 8002], 8003], [8001, [8000, 8002], 8003],
    [65534, [65535], 65533], [65535, [65534, 65533], 65532],
  ];
  for (const [taken, before, offered] of cases) {
    const label = `${taken} after ${before.join(',')}`;
    assert.equal(portInPlaceOf(taken, before), offered, label);
    assert.equal(otherPortHold(String(offered), taken), null, label);
  }
});

test('the taken port is read from the failed start\'s own text, not from the status\'s port', () => {
  const tail = '\n[backend.log] line one\nالبورت 9999 مستخدم من برنامج آخر';
  const cases: [string | null, number | null][] = [
    ['البورت 8799 مستخدم من برنامج آخر', 8799],
    [`البورت 8000 مستخدم من برنامج آخر${tail}`, 8000],
    ['السيرفر بدأ لكن فحص منفذ HTTPS المحلي لم ينجح على البورت 8300: البورت 8300 مستخدم من برنامج آخر', 8300],
    [`السيرفر بدأ لكن فحص منفذ HTTPS المحلي لم ينجح على البورت 8300: البورت 8300 مستخدم من برنامج آخر${tail}`, 8300],
    // The backend's own failures, and the text only in its quoted log lines: not a taken port.
    ['السيرفر بدأ لكن فحص منفذ HTTPS المحلي لم ينجح على البورت 8000: Connection refused (os error 111)', null],
    [`backend exited immediately with status exit code: 1${tail}`, null],
    ['xالبورت 8000 مستخدم من برنامج آخر', null],
    ['البورت 8000 مستخدم من برنامج آخر.', null],
    ['البورت 0 مستخدم من برنامج آخر', null],
    ['البورت 65536 مستخدم من برنامج آخر', null],
    ['', null], [null, null],
  ];
  for (const [error, port] of cases) assert.equal(takenPortIn(error), port, JSON.stringify(error));
});
