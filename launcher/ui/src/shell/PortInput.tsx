import { DEFAULT_SERVER_PORT } from '../lib/serverPort';

/**
 * The port field shows what is typed, an emptied field included (so that select-all and typing
 * gives the typed port); only when the field is left empty does it show 8000 again, the port an
 * empty field stands for. A text that is no number yet ("1e") is kept on screen and refused.
 */
export function PortInput({ value, onValue }: { value: string; onValue: (value: string) => void }) {
  return (
    <input type="number" class="ltr-input" dir="ltr" min={1} max={65535} defaultValue={value === 'x' ? '' : value}
      onInput={(e) => {
        const input = e.currentTarget;
        onValue(input.value === '' && input.validity.badInput ? 'x' : input.value);
      }}
      onBlur={(e) => {
        const input = e.currentTarget;
        if (input.value !== '' || input.validity.badInput) return;
        input.value = String(DEFAULT_SERVER_PORT);
        onValue(input.value);
      }} />
  );
}
