import type { ComponentChildren } from 'preact';

/**
 * A label whose text is followed by its control, so a click on the text focuses it; `wide` spans
 * every column of a grid.
 */
export function Field({ label, children, wide = false }: { label: string; children: ComponentChildren; wide?: boolean }) {
  return (
    <label class={wide ? 'field full-width' : 'field'}>
      <span class="field-label">{label}</span>
      {children}
    </label>
  );
}
