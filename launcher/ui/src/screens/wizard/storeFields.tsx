// Pieces of the store form that the setup wizard and the store data dialog share.
import { launcherTexts } from '../../shell/texts';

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

