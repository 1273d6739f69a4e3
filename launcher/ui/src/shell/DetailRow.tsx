import { TextLines } from './TextLines';
import { MISSING, type RichText } from '../lib/texts';

/**
 * A bold label (Arabic, with any Latin word as a run of its own) and its value in one row; the dash
 * for a missing value. `ltr` for an address or an id; any other value takes the direction of its
 * first letters (a raw status reads left to right).
 */
export function DetailRow({ label, value, ltr = false }: { label: RichText; value: string | null | undefined; ltr?: boolean }) {
  return (
    <div class="detail-row">
      <strong><TextLines text={label} dir="rtl" /></strong>
      <span class={ltr ? 'ltr-fragment' : 'text-line'} dir={ltr ? 'ltr' : 'auto'}>{value ? value : MISSING}</span>
    </div>
  );
}
