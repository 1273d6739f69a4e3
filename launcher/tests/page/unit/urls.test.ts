import assert from 'node:assert/strict';
import { test } from 'node:test';
import { certificateInstallUrl, isStoredLogoPath, normalizeHostUrl, systemUrlOf } from '../../../ui/src/lib/urls';

test('normalizeHostUrl adds https, keeps a scheme in any case and drops trailing slashes', () => {
  const cases: Array<[string, string]> = [
    [' 127.0.0.2:8000///', 'https://127.0.0.2:8000'],
    ['HTTPS://x', 'HTTPS://x'],
    ['Http://127.0.0.3:8000/', 'Http://127.0.0.3:8000'],
    ['http://127.0.0.2:8000', 'http://127.0.0.2:8000'],
    ['https://127.0.0.2:8000/base/', 'https://127.0.0.2:8000/base'],
    ['ftp://127.0.0.2', 'https://ftp://127.0.0.2'],
    ['   ', ''],
    ['///', ''],
    ['', ''],
  ];
  for (const [input, expected] of cases) assert.equal(normalizeHostUrl(input), expected, JSON.stringify(input));
});

test('certificateInstallUrl strips the scanner path in any case and one slash', () => {
  const cases: Array<[string | null | undefined, string]> = [
    ['https://127.0.0.2:8000/MOBILE-REACT/', 'https://127.0.0.2:8000/install-ca?cert_only=true'],
    ['https://127.0.0.2:8000/mobile-react', 'https://127.0.0.2:8000/install-ca?cert_only=true'],
    ['https://127.0.0.2:8000/', 'https://127.0.0.2:8000/install-ca?cert_only=true'],
    ['https://127.0.0.2:8000/scanner/mobile-react/', 'https://127.0.0.2:8000/scanner/install-ca?cert_only=true'],
    ['', '/install-ca?cert_only=true'],
    [null, '/install-ca?cert_only=true'],
    [undefined, '/install-ca?cert_only=true'],
  ];
  for (const [input, expected] of cases) assert.equal(certificateInstallUrl(input), expected, String(input));
});

test('isStoredLogoPath knows the launcher logo folder in both separators', () => {
  const cases: Array<[string | null, boolean]> = [
    ['C:\\Users\\a\\AppData\\Local\\com.zentill.launcher\\uploads\\logo\\logo-1.png', true],
    ['  /home/a/.local/share/com.zentill.launcher/uploads/logo/logo-1.png  ', true],
    ['/home/a/Pictures/logo.png', false],
    ['/home/a/uploads/logos/logo.png', false],
    ['', false],
    [null, false],
  ];
  for (const [input, expected] of cases) assert.equal(isStoredLogoPath(input), expected, String(input));
});

test('the system address follows the field, else the saved address', () => {
  assert.equal(systemUrlOf('127.0.0.2:8000', 'https://127.0.0.3:8000'), 'https://127.0.0.2:8000/frontend-react/');
  assert.equal(systemUrlOf('  ', 'https://127.0.0.3:8000'), 'https://127.0.0.3:8000/frontend-react/');
  assert.equal(systemUrlOf('', null), null);
});
