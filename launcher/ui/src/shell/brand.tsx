import type { ComponentChildren } from 'preact';
import logoUrl from '../../../../backend/assets/branding/system-logo-dark.png';
import { SYSTEM_LOGO_ALT } from '../lib/texts';

export const systemLogoUrl: string = logoUrl;

export function SystemLogo({ className = 'system-logo', onError }: { className?: string; onError?: () => void }) {
  return <img class={className} src={logoUrl} alt={SYSTEM_LOGO_ALT} onError={onError} />;
}

export function BrandBadge({ large = false, danger = false, children }: { large?: boolean; danger?: boolean; children: ComponentChildren }) {
  const classes = ['brand-badge', large ? 'large' : '', danger ? 'danger' : ''].filter(Boolean).join(' ');
  return <div class={classes}>{children}</div>;
}
