import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usableTelegramLink } from '../../../ui/src/lib/telegramLink';
import { recoveryCodeInput, resendCooldown } from '../../../ui/src/lib/recoveryCode';
import { scannerRestartDue, scannerWatchKey } from '../../../ui/src/lib/scannerWatch';

test('only a link to the same bot with one plain start parameter is used', () => {
  const cases: [unknown, unknown, boolean][] = [
    ['https://t.me/zentill_bot?start=zentill-0123456789ab', 'zentill_bot', true],
    ['https://t.me/zentill_bot?start=mgr-Ab_9-x', 'zentill_bot', true],
    ['https://evil.example/zentill_bot?start=abc', 'zentill_bot', false],
    ['http://t.me/zentill_bot?start=abc', 'zentill_bot', false],
    ['https://t.me/other_bot?start=abc', 'zentill_bot', false],
    ['https://t.me/zentill_bot?start=abc&x=1', 'zentill_bot', false],
    ['https://t.me/zentill_bot?start=', 'zentill_bot', false],
    ['https://t.me/zentill_bot?start=a%20b', 'zentill_bot', false],
    ['https://t.me/zentill_bot.evil.example?start=abc', 'zentill_bot', false],
    ['https://t.me/x?start=abc', 'x?start=abc#', false],
    ['https://t.me/zentill_bot?start=abc', null, false],
    [null, 'zentill_bot', false],
  ];
  for (const [link, bot, usable] of cases) {
    assert.equal(usableTelegramLink(link, bot), usable ? link : null, `${link} / ${bot}`);
  }
});

test('recovery code keeps the first six digits; cool-down falls back to 60', () => {
  assert.equal(recoveryCodeInput('12a3 45-67'), '123456');
  assert.equal(recoveryCodeInput('٠١٢abc'), '');
  assert.equal(recoveryCodeInput('00012'), '00012');
  assert.equal(resendCooldown({ resend_cooldown_seconds: 45 }), 45);
  assert.equal(resendCooldown({ resend_cooldown_seconds: 0 }), 60);
  assert.equal(resendCooldown({}), 60);
  assert.equal(resendCooldown(null), 60);
});

test('scanner watch key and the once-a-minute rule', () => {
  assert.equal(scannerWatchKey({ cert_lan_ip: '10.0.0.2', lan_ip: '10.0.0.9', port: 8001 }, '10.0.0.5', 8000), '10.0.0.2|10.0.0.9|8001');
  assert.equal(scannerWatchKey({ cert_lan_ip: null }, null, 8000), 'missing-cert-ip|missing-current-ip|8000');
  assert.equal(scannerWatchKey({ cert_lan_ip: '', lan_ip: '' }, '10.0.0.5', 9000), 'missing-cert-ip|10.0.0.5|9000');

  const memory = { lastKey: '', lastAttemptAt: 0 };
  assert.equal(scannerRestartDue(memory, 'a|b|1', 1000), true);
  Object.assign(memory, { lastKey: 'a|b|1', lastAttemptAt: 1000 });
  assert.equal(scannerRestartDue(memory, 'a|b|1', 6000), false, 'same key 5 s later');
  assert.equal(scannerRestartDue(memory, 'a|b|1', 60999), false);
  assert.equal(scannerRestartDue(memory, 'a|b|1', 61000), true, '60 s later');
  assert.equal(scannerRestartDue(memory, 'a|c|1', 2000), true, 'new key at once');
});
