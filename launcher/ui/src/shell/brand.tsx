import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import logoUrl from '../../../../backend/assets/branding/system-logo-dark.png';
import { SYSTEM_LOGO_ALT } from '../lib/texts';

export const systemLogoUrl: string = logoUrl;

export function SystemLogo({ className = 'system-logo', onError }: { className?: string; onError?: () => void }) {
  return <img class={className} src={logoUrl} alt={SYSTEM_LOGO_ALT} onError={onError} />;
}

/**
 * The store's logo; the system logo, as for a store without one, when its file cannot be shown
 * (a backup's database restored without its logos, a file removed by hand).
 */
export function StoreLogo({ src, role }: { src: string; role?: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  const shown = failed === src ? logoUrl : src;
  return <img src={shown} alt="شعار المتجر" data-role={role} onError={() => { if (shown !== logoUrl) setFailed(src); }} />;
}

export function BrandBadge({ large = false, danger = false, children }: { large?: boolean; danger?: boolean; children: ComponentChildren }) {
  const classes = ['brand-badge', large ? 'large' : '', danger ? 'danger' : ''].filter(Boolean).join(' ');
  return <div class={classes}>{children}</div>;
}
