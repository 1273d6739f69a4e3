import type { ComponentChildren } from 'preact';

/** A label whose text is followed by its control, so a click on the text focuses it. */
export function Field({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      {children}
    </label>
  );
}
