// Pieces of the store form that the setup wizard and the store data dialog share.
import { useEffect, useState } from 'preact/hooks';
import { Field } from './Field';
import { launcherTexts, storeTypeLabels, storeTypes } from '../lib/texts';
import { backend } from '../transport/backend';
import type { StoreForm } from '../lib/dashboardValues';

export const LOGO_TYPES = '.png,.jpg,.jpeg,.webp,.svg,.ico';

/** The picked file's whole content as byte values, as the logo command takes it. */
export async function logoFileBytes(file: File): Promise<number[]> {
  return Array.from(new Uint8Array(await file.arrayBuffer()));
}

export function SuggestionChips({ suggestions }: { suggestions: readonly string[] }) {
  if (suggestions.length === 0) return <div class="suggestion-chips"><span class="suggestion-chip">{launcherTexts.noSuggestions}</span></div>;
  return (
    <div class="suggestion-chips">
      {suggestions.map((name) => <span key={name} class="suggestion-chip">{name}</span>)}
    </div>
  );
}

/** A text input whose letters are turned to capitals while typed. */
export function CapitalInput({ value, onValue }: { value: string; onValue: (value: string) => void }) {
  return (
    <input type="text" value={value} onInput={(e) => {
      const input = e.currentTarget;
      const upper = input.value.toUpperCase();
      if (upper !== input.value) {
        const caret = input.selectionStart;
        input.value = upper;
        if (caret !== null) input.setSelectionRange(caret, caret);
      }
      onValue(upper);
    }} />
  );
}


/** The category names suggested for a store type; empty while loading and when the read fails. */
export function useCategorySuggestions(storeType: string): string[] {
  const [suggestions, setSuggestions] = useState<string[]>([]);
  useEffect(() => {
    let current = true;
    backend.categorySuggestions(storeType).then(
      (answer) => { if (current) setSuggestions(Array.isArray(answer?.suggestions) ? answer.suggestions : []); },
      () => { if (current) setSuggestions([]); },
    );
    return () => { current = false; };
  }, [storeType]);
  return suggestions;
}

/** The store's name, country, currency, type, phone and address fields. */
export function StoreProfileFields({ form, update }: { form: StoreForm; update: (changes: Partial<StoreForm>) => void }) {
  return (
    <>
      <Field label="اسم المتجر">
        <input type="text" value={form.store_name} onInput={(e) => update({ store_name: e.currentTarget.value })} />
      </Field>
      <Field label="الدولة">
        <input type="text" value={form.country} onInput={(e) => update({ country: e.currentTarget.value })} />
      </Field>
      <Field label="العملة">
        <CapitalInput value={form.currency} onValue={(currency) => update({ currency })} />
      </Field>
      <Field label="نوع المتجر">
        <select value={form.store_type} onChange={(e) => update({ store_type: e.currentTarget.value })}>
          {storeTypes.map((type) => <option key={type} value={type}>{storeTypeLabels[type]}</option>)}
        </select>
      </Field>
      <Field label="الهاتف">
        <input type="tel" class="ltr-input" dir="ltr" value={form.phone} onInput={(e) => update({ phone: e.currentTarget.value })} />
      </Field>
      <Field label="العنوان">
        <textarea rows={3} value={form.address} onInput={(e) => update({ address: e.currentTarget.value })} />
      </Field>
    </>
  );
}
