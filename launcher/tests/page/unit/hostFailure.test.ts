import assert from 'node:assert/strict';
import { test } from 'node:test';
import { AnswerFailure } from '../../../ui/src/lib/failure';
import { clientFailureText, HOST_EXAMPLE, HOST_FAILURE_TEXTS, HostFailure, refusalText } from '../../../ui/src/lib/hostFailure';
import type { HostCheck } from '../../../ui/src/transport/records';

const T = HOST_FAILURE_TEXTS;
const check = (state: HostCheck['state'], error: string | null = null): HostCheck =>
  ({ state, host: '192.168.1.10', fingerprint: null, stored_fingerprint: null, error });
const notJson = new SyntaxError('Unexpected token \'<\', "<!doctype "... is not valid JSON');

test('a test\'s failure leads with the sentence for what answered, then the raw words', () => {
  const host = 'https://192.168.1.10:8000';
  const cases: Array<[string, string, unknown, string[]]> = [
    ['the system\'s own address', `${host}/frontend-react`, new AnswerFailure('Not Found', 404), [T.withPath, 'Not Found']],
    ['a page of the system', `${host}/frontend-react`, notJson, [T.withPath, notJson.message]],
    ['an address with a query', `${host}?x=1`, new AnswerFailure('Not Found', 404), [T.withPath, 'Not Found']],
    ['another server\'s missing route', host, new AnswerFailure('Not Found', 404), [T.notHost, 'Not Found']],
    ['a refused method', host, new AnswerFailure('Method Not Allowed', 405), [T.notHost, 'Method Not Allowed']],
    ['a web page', host, notJson, [T.webPage, notJson.message]],
    ['the host\'s own error', host, new AnswerFailure('خطأ داخلي في السيرفر', 500), [T.hostError, 'خطأ داخلي في السيرفر']],
    ['no answer outside the shell', host, new TypeError('Failed to fetch'), [T.other, 'Failed to fetch']],
    ['no answer, a host served over plain HTTP', 'http://192.168.1.10:8000', new HostFailure(check('plain'), new TypeError('Load failed')), [T.plain, 'Load failed']],
    ['no answer, refused', host, new HostFailure(check('refused', 'Connection refused'), new TypeError('Load failed')), [T.refused, 'Load failed — Connection refused']],
    ['no answer, nothing known', host, new HostFailure(null, new TypeError('Load failed')), [T.other, 'Load failed']],
    ['no answer, a host trusted yet unread', host, new HostFailure(check('trusted'), new TypeError('Load failed')), [T.other, 'Load failed']],
    ['nothing to tell', host, undefined, [T.other]],
  ];
  for (const [name, base, failure, lines] of cases) assert.deepEqual(clientFailureText(base, failure).split('\n'), lines, name);
});

test('every sentence is Arabic first; those that ask for an address show the example as a left-to-right run', () => {
  const example = `\u2066${HOST_EXAMPLE}\u2069`;
  for (const [key, sentence] of Object.entries(T)) {
    assert.match(sentence, /^[\u0600-\u06FF]/, key);
    assert.ok(!sentence.includes('\n'), key);
  }
  for (const key of ['failed', 'plain', 'other', 'withPath', 'notHost', 'webPage'] as const) {
    assert.ok(T[key].includes(`أدخل عنوان الجهاز المضيف ومنفذه فقط، مثل ${example}`), key);
  }
});

test('a refusal in Arabic stands alone; other words follow the sentence', () => {
  const sentence = 'تعذر حفظ شهادة السيرفر المضيف على هذا الجهاز.';
  const arabic = 'تغيرت شهادة السيرفر المضيف قبل التأكيد. راجع البصمة الجديدة ثم أكد مرة أخرى.';
  assert.equal(refusalText(sentence, arabic), arabic);
  assert.equal(refusalText(sentence, 'cannot write /home/shop/config: Permission denied'), `${sentence}\ncannot write /home/shop/config: Permission denied`);
  assert.equal(refusalText(sentence, new Error('disk full')), `${sentence}\ndisk full`);
  assert.equal(refusalText(sentence, undefined), sentence);
});
