import { MISSING } from './texts';

/** A bold label and its value in one row; the dash for a missing value. */
export function DetailRow({ label, value, ltr = false }: { label: string; value: string | null | undefined; ltr?: boolean }) {
  return (
    <div class="detail-row">
      <strong dir="auto">{label}</strong>
      <span class={ltr ? 'ltr-fragment' : undefined} dir={ltr ? 'ltr' : undefined}>{value ? value : MISSING}</span>
    </div>
  );
}
