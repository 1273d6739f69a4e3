import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  countryCurrencyLine, selectCustomer, serverStatusLabel, shownLogo, storeFormFrom, storeLogoUrl,
  storeProfileBody, customerLabel,
} from '../../../ui/src/lib/dashboardValues';

test('labels of the store card and the server pill', () => {
  assert.equal(countryCurrencyLine({ country: 'Palestine', currency: 'ILS' }), 'Palestine - ILS');
  assert.equal(countryCurrencyLine({ country: '', currency: 'ILS' }), 'ILS');
  assert.equal(countryCurrencyLine({ country: null, currency: null }), '—');
  assert.equal(countryCurrencyLine(null), '—');
  for (const [status, label] of [['running', 'يعمل'], ['starting', 'قيد التشغيل'], ['stopped', 'متوقف'], ['error', 'خطأ'], ['odd', 'odd'], ['', 'غير معروف']]) {
    assert.equal(serverStatusLabel(status), label);
  }
});

test('logo address and which logo is shown', () => {
  const origin = 'https://127.0.0.1:8000';
  assert.equal(storeLogoUrl({ logo_path: '' }, origin), '');
  assert.equal(storeLogoUrl({ logo_path: 'HTTPS://cdn.example/l.png' }, origin), 'HTTPS://cdn.example/l.png');
  assert.equal(storeLogoUrl({ logo_path: '/d/uploads/logo/a b.png', updated_at: '2026-03-01T10:00:00' }, origin),
    'https://127.0.0.1:8000/launcher/store-logo?v=2026-03-01T10%3A00%3A00');
  assert.equal(storeLogoUrl({ logo_path: '/d/a b.png', updated_at: null }, origin), 'https://127.0.0.1:8000/launcher/store-logo?v=%2Fd%2Fa%20b.png');

  const store = { logo_path: '/d/uploads/logo/a.png', updated_at: 'u' };
  assert.equal(shownLogo('blob:1', 'http://x/y.png', store, origin, 'sys'), 'blob:1');
  assert.equal(shownLogo(null, ' http://x/y.png ', store, origin, 'sys'), 'http://x/y.png');
  assert.equal(shownLogo(null, '/d/other.png', store, origin, 'sys'), `${origin}/launcher/store-logo?v=u`);
  assert.equal(shownLogo(null, '', { logo_path: null }, origin, 'sys'), 'sys');
});

test('customer selection keeps a listed choice, else the first activated one', () => {
  const rows = [
    { id: 5, customer_name: '', phone_number: '0599', telegram_activation_status: 'pending' },
    { id: 7, customer_name: '', phone_number: '0598', telegram_activation_status: 'activated' },
    { id: 9, customer_name: 'سعيد', phone_number: '0597', telegram_activation_status: 'activated' },
  ];
  assert.equal(selectCustomer(rows, 9), 9);
  assert.equal(selectCustomer(rows, 3), 7);
  assert.equal(selectCustomer(rows, null), 7);
  assert.equal(selectCustomer(rows.slice(0, 1), null), null);
  assert.equal(customerLabel(rows[1]), '0598');
  assert.equal(customerLabel(rows[2]), 'سعيد');
});

test('store save body: trimmed, currency in capitals, emptied fields sent as ""', () => {
  const form = { ...storeFormFrom({ store_name: 'S', store_type: null, phone: '0599' }), currency: ' ils ', phone: '  ', address: '' };
  assert.equal(form.store_type, 'supermarket');
  const body = storeProfileBody({ ...form, store_name: ' متجر ' }, '');
  assert.deepEqual(body, { store_name: 'متجر', country: '', currency: 'ILS', store_type: 'supermarket', phone: '', address: '', logo_path: '' });
});
