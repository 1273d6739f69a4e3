import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PORT_FIELD_HOLD, otherPortHold, portFieldHold, portFromField, portInPlaceOf } from '../../../ui/src/lib/serverPort';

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

test('the port first offered in place of a taken one is a port, and not the taken one', () => {
  for (const [taken, offered] of [[8000, 8001], [1, 2], [65535, 65534]] as const) {
    assert.equal(portInPlaceOf(taken), offered);
    assert.equal(otherPortHold(String(portInPlaceOf(taken)), taken), null);
  }
});
