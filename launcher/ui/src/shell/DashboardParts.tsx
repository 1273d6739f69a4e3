// Small pieces that the dashboard and its dialogs share.
import type { ComponentChildren, JSX } from 'preact';
import { TextLines, withBreaks } from './TextLines';
import type { RichText } from '../lib/texts';

/**
 * A label (Arabic, in the page's direction, with any Latin word as a run of its own) and its value:
 * `ltr` for an address, a path or an id; any other text takes the direction of its first letters.
 */
export function KeyValueRow({ label, value, ltr = false, action }: {
  label: RichText;
  value: ComponentChildren;
  ltr?: boolean;
  action?: ComponentChildren;
}) {
  return (
    <div class="key-value-row">
      <span class="key-value-label"><TextLines text={label} dir="rtl" /></span>
      <span class={ltr ? 'key-value-value ltr-fragment' : 'key-value-value text-line'} dir={ltr ? 'ltr' : 'auto'}>
        {ltr && typeof value === 'string' ? withBreaks(value) : value}
      </span>
      {action}
    </div>
  );
}

export function SummaryCardHeader({ title, icon }: { title: string; icon: ComponentChildren }) {
  return (
    <div class="summary-card-header">
      <h2>{title}</h2>
      <span class="summary-card-icon">{icon}</span>
    </div>
  );
}

export function ActionTile({ title, icon, highlighted = false, onClick, disabled = false }: {
  title: string;
  icon: ComponentChildren;
  highlighted?: boolean;
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <button type="button" class={highlighted ? 'action-tile highlighted' : 'action-tile'} onClick={onClick} disabled={disabled}>
      <span class="action-tile-icon">{icon}</span>
      <span class="action-tile-title">{title}</span>
    </button>
  );
}

/** A status chip: the label, coloured by its style word. */
export function StatusPill({ label, tone }: { label: string; tone: string }) {
  return <span class={`server-state ${tone}`} data-role="status-pill">{label}</span>;
}

/** The header strip of the dashboard's dialogs. */
export function ModalStrip({ kicker, title, text, side, centered = false }: {
  kicker: string;
  title: ComponentChildren;
  text: ComponentChildren;
  side?: ComponentChildren;
  centered?: boolean;
}) {
  return (
    <div class={centered ? 'modal-strip centered' : 'modal-strip'}>
      <div>
        <span class="eyebrow">{kicker}</span>
        <h3>{title}</h3>
        <p>{text}</p>
      </div>
      {side}
    </div>
  );
}

export function DetailCard({ title, children, ...rest }: { title: string; children: ComponentChildren } & JSX.HTMLAttributes<HTMLElement>) {
  return (
    <section class="detail-card" {...rest}>
      <span class="eyebrow">{title}</span>
      <div class="detail-list">{children}</div>
    </section>
  );
}

export function TelegramEmblem({ size }: { size: number }) {
  return (
    <span class="telegram-emblem" style={{ width: `${size}px`, height: `${size}px` }} aria-hidden="true">
      <svg viewBox="0 0 24 24" width={size * 0.5} height={size * 0.5} fill="none" stroke="#ffffff" stroke-width="1.8"
        stroke-linecap="round" stroke-linejoin="round">
        <path d="M21 4 3 11l6 2 2 6 3-4 4 3 3-14Z" />
        <path d="m9 13 8-6" />
      </svg>
    </span>
  );
}
