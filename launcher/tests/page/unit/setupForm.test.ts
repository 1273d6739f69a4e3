import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  currencyForCountry, initialSetupForm, setupBody, setupLogoPath, setupStepHold, setupStepReady,
} from '../../../ui/src/lib/setupForm';
import { PORT_FIELD_HOLD } from '../../../ui/src/lib/serverPort';

test('country picks its currency, any case and blanks around it', () => {
  const cases: [string, string | undefined][] = [
    [' Jordan ', 'JOD'], ['JORDAN', 'JOD'], ['palestine', 'ILS'], ['Israel', 'ILS'], ['saudi', 'SAR'],
    ['Egypt', 'EGP'], ['uae', 'AED'], ['الأردن', undefined], ['', undefined], ['toString', undefined],
  ];
  for (const [country, currency] of cases) assert.equal(currencyForCountry(country), currency, country);
});

test('step checks', () => {
  const form = initialSetupForm();
  assert.equal(setupStepReady(1, form, false), false, 'no store name');
  form.store_name = 'متجر';
  assert.equal(setupStepReady(1, form, false), true);
  form.currency = '  ';
  assert.equal(setupStepReady(1, form, false), false, 'blank currency');

  for (const [port, ready] of [['0', false], ['-1', false], ['65536', false], ['1.5', false], ['', true], ['8001', true]] as const) {
    assert.equal(setupStepReady(2, { ...form, server_port: port }, false), ready, `port ${port}`);
    assert.equal(setupStepHold(2, { ...form, server_port: port }, false), ready ? null : PORT_FIELD_HOLD, `port ${port}`);
  }
  assert.equal(setupStepReady(3, form, false), true);

  Object.assign(form, { admin_name: 'مدير', admin_username: 'admin', admin_password: '1234567' });
  assert.equal(setupStepReady(4, form, false), false, '7 characters');
  form.admin_password = '12345678';
  assert.equal(setupStepReady(4, form, false), true, '8 characters');
  form.admin_username = ' ';
  assert.equal(setupStepReady(4, form, false), false, 'blank user name');

  assert.equal(setupStepReady(5, form, false), false);
  assert.equal(setupStepReady(5, form, true), true);

  Object.assign(form, { secret_question: 'سؤال', secret_answer: 'جواب', secret_answer_confirm: 'جواب ' });
  assert.equal(setupStepReady(6, form, true), false, 'trailing blank in the confirmation');
  form.secret_answer_confirm = 'جواب';
  assert.equal(setupStepReady(6, form, true), true);
  assert.equal(setupStepReady(6, { ...form, secret_answer: ' ', secret_answer_confirm: ' ' }, true), false);
});

test('the form opens on the port the backend runs on', () => {
  assert.equal(initialSetupForm().server_port, '8000');
  assert.equal(initialSetupForm(8123).server_port, '8123');
  assert.equal(setupBody(initialSetupForm(8123), null).server_port, 8123);
});

test('setup body: phone and address trimmed or null, port a number, other texts as typed', () => {
  const form = { ...initialSetupForm(), store_name: ' متجر ', phone: '  ', address: ' شارع 1 ', server_port: '', logo_path: ' /x/a.png ' };
  assert.equal(setupLogoPath(form), '/x/a.png');
  assert.equal(setupLogoPath({ ...form, logo_path: '  ' }), null);
  const body = setupBody(form, null);
  assert.equal(body.phone, null);
  assert.equal(body.address, 'شارع 1');
  assert.equal(body.server_port, 8000);
  assert.equal(body.logo_path, null);
  assert.equal(body.store_name, ' متجر ');
  assert.deepEqual(Object.keys(body), [
    'store_name', 'country', 'currency', 'store_type', 'phone', 'address', 'logo_path', 'server_port',
    'admin_name', 'admin_username', 'admin_password', 'secret_question', 'secret_answer', 'secret_answer_confirm',
  ]);
  assert.equal(setupBody({ ...form, server_port: '9000' }, '/l/a.png').server_port, 9000);
});
