import assert from 'node:assert/strict';
import { test } from 'node:test';
import { answerFailureText, errorMessage } from '../../../ui/src/lib/failure';

test('answerFailureText picks detail, validation messages, the body, then the fallback', () => {
  const local = 'Launcher request failed: ';
  const cases: Array<[number, string, string]> = [
    [400, JSON.stringify({ detail: 'اسم مستخدم المدير موجود مسبقًا' }), 'اسم مستخدم المدير موجود مسبقًا'],
    [422, JSON.stringify({ detail: [
      { loc: ['body', 'store_name'], msg: 'هذا الحقل مطلوب', type: 'value_error' },
      { loc: ['body', 'admin_password'], msg: 'كلمة المرور يجب أن تكون 8 أحرف على الأقل', type: 'value_error' },
    ] }), 'هذا الحقل مطلوب\nكلمة المرور يجب أن تكون 8 أحرف على الأقل'],
    [422, JSON.stringify({ detail: [{ loc: ['body'] }] }), JSON.stringify({ detail: [{ loc: ['body'] }] })],
    [500, JSON.stringify({ message: 'x' }), JSON.stringify({ message: 'x' })],
    [502, '<html>Bad gateway</html>', '<html>Bad gateway</html>'],
    [503, '', 'Launcher request failed: 503'],
  ];
  for (const [status, body, expected] of cases) assert.equal(answerFailureText(status, body, local), expected, body);
  assert.equal(answerFailureText(503, '', 'Public request failed: '), 'Public request failed: 503');
});

test('errorMessage takes an error object\'s message and the fallback for anything else', () => {
  assert.equal(errorMessage(new TypeError('Failed to fetch'), 'fallback'), 'Failed to fetch');
  assert.equal(errorMessage('تعذر قراءة حالة السيرفر', 'fallback'), 'fallback');
  assert.equal(errorMessage(undefined, 'fallback'), 'fallback');
});
