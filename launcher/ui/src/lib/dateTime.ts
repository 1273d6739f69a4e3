// Date-time texts from the backend are UTC without a zone; they are shown in the PC's local time.

const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?(Z|[+-]\d{2}:?\d{2})?)?$/i;

const two = (n: number) => String(n).padStart(2, '0');

/**
 * dd/mm/yyyy hh:mm in local time ("—" for nothing, the text itself when it is no date); the time
 * is left out at local midnight. A text without a zone is read as UTC; one with a zone keeps it.
 * A date without a time is a calendar date and is shown as such.
 */
export function formatDateTime(text: string | null | undefined): string {
  if (text == null || text.trim() === '') return '—';
  const m = DATE_TIME.exec(text.trim());
  if (!m) return text;
  const [, y, mo, d, h, mi, s, frac, zone] = m;
  const year = Number(y), month = Number(mo), day = Number(d);
  if (h === undefined) {
    const check = new Date(Date.UTC(year, month - 1, day));
    if (check.getUTCMonth() !== month - 1 || check.getUTCDate() !== day) return text;
    return `${d}/${mo}/${y}`;
  }
  const hour = Number(h), minute = Number(mi), second = Number(s ?? '0');
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return text;
  const ms = frac ? Math.floor(Number(`0.${frac}`) * 1000) : 0;
  let offsetMinutes = 0;
  if (zone && zone.toUpperCase() !== 'Z') {
    const digits = zone.replace(':', '');
    const sign = digits[0] === '-' ? -1 : 1;
    offsetMinutes = sign * (Number(digits.slice(1, 3)) * 60 + Number(digits.slice(3, 5)));
  }
  const utc = Date.UTC(year, month - 1, day, hour, minute, second, ms) - offsetMinutes * 60000;
  const local = new Date(utc);
  if (Number.isNaN(local.getTime())) return text;
  const date = `${two(local.getDate())}/${two(local.getMonth() + 1)}/${local.getFullYear()}`;
  if (local.getHours() === 0 && local.getMinutes() === 0) return date;
  return `${date} ${two(local.getHours())}:${two(local.getMinutes())}`;
}
