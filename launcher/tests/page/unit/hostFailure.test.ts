import assert from 'node:assert/strict';
import { test } from 'node:test';
import { AnswerFailure } from '../../../ui/src/lib/failure';
import { clientFailureText, HOST_EXAMPLE, HOST_FAILURE_TEXTS, HostFailure, refusalText } from '../../../ui/src/transport/hostFailure';
import { plainText, type RichText } from '../../../ui/src/lib/texts';
import { HostTimeout } from '../../../ui/src/transport/requests';
import type { HostCheck } from '../../../ui/src/transport/records';

const T = HOST_FAILURE_TEXTS;
const lines = (text: RichText) => plainText(text).split('\n');
const check = (state: HostCheck['state'], error: string | null = null): HostCheck =>
  ({ state, host: '192.168.1.10', fingerprint: null, stored_fingerprint: null, error });
const notJson = new SyntaxError('Unexpected token \'<\', "<!doctype "... is not valid JSON');

test('a test\'s failure leads with the sentence for what answered, then the raw words; a request with no answer has only the system\'s', () => {
  const host = 'https://192.168.1.10:8000';
  const cases: Array<[string, string, unknown, RichText[]]> = [
    ['the system\'s own address', `${host}/frontend-react`, new AnswerFailure('Not Found', 404), [T.withPath, 'Not Found']],
    ['a page of the system', `${host}/frontend-react`, notJson, [T.withPath, notJson.message]],
    ['an address with a query', `${host}?x=1`, new AnswerFailure('Not Found', 404), [T.withPath, 'Not Found']],
    ['another server\'s missing route', host, new AnswerFailure('Not Found', 404), [T.notHost, 'Not Found']],
    ['a refused method', host, new AnswerFailure('Method Not Allowed', 405), [T.notHost, 'Method Not Allowed']],
    ['a web page', host, notJson, [T.webPage, notJson.message]],
    ['the host\'s own error', host, new AnswerFailure('خطأ داخلي في السيرفر', 500), [T.hostError, 'خطأ داخلي في السيرفر']],
    ['no answer outside the shell', host, new TypeError('Failed to fetch'), [T.other]],
    ['no answer, a host served over plain HTTP', 'http://192.168.1.10:8000', new HostFailure(check('plain'), new TypeError('Load failed')), [T.plain]],
    ['no answer, refused', host, new HostFailure(check('refused', 'Connection refused'), new TypeError('Load failed')), [T.refused, 'Connection refused']],
    ['no answer, nothing known', host, new HostFailure(null, new TypeError('Load failed')), [T.other]],
    ['no answer, a host trusted yet unread', host, new HostFailure(check('trusted'), new TypeError('Load failed')), [T.other]],
    ['a host that took the connection and never answered', host, new HostTimeout(7000), [T.timeout]],
    ['nothing to tell', host, undefined, [T.other]],
  ];
  for (const [name, base, failure, want] of cases) assert.deepEqual(lines(clientFailureText(base, failure)), want.map(plainText), name);
});

test('every sentence is Arabic first, one line, and each Latin run in it a left-to-right run of its own', () => {
  for (const [key, sentence] of Object.entries(T)) {
    assert.match(plainText(sentence), /^[\u0600-\u06FF]/, key);
    assert.ok(!plainText(sentence).includes('\n'), key);
    const parts = typeof sentence === 'string' ? [sentence] : sentence;
    for (const part of parts) {
      if (typeof part === 'string') assert.doesNotMatch(part, /[A-Za-z\/\u2066-\u2069]/, `${key}: ${part}`);
    }
  }
  for (const key of ['failed', 'plain', 'other', 'withPath', 'notHost', 'webPage'] as const) {
    const parts = T[key];
    const at = parts.findIndex((part) => typeof part !== 'string' && part.ltr === HOST_EXAMPLE);
    assert.ok(at > 0, key);
    assert.match(String(parts[at - 1]), /أدخل عنوان الجهاز المضيف ومنفذه فقط، مثل $/, key);
  }
  assert.deepEqual(T.plain.filter((part) => typeof part !== 'string'), [{ ltr: 'https://' }, { ltr: HOST_EXAMPLE }]);
});

test('a refusal in Arabic stands alone; other words follow the sentence', () => {
  const sentence = 'تعذر حفظ شهادة السيرفر المضيف على هذا الجهاز.';
  const arabic = 'تغيرت شهادة السيرفر المضيف قبل التأكيد. راجع البصمة الجديدة ثم أكد مرة أخرى.';
  assert.equal(plainText(refusalText(sentence, arabic)), arabic);
  assert.equal(plainText(refusalText(sentence, 'cannot write /home/shop/config: Permission denied')), `${sentence}\ncannot write /home/shop/config: Permission denied`);
  assert.equal(plainText(refusalText(sentence, new Error('disk full'))), `${sentence}\ndisk full`);
  assert.equal(plainText(refusalText(sentence, undefined)), sentence);
});
