// Small pure functions on addresses and paths.

/** The host address as typed, with a scheme (https by default) and no trailing slash. */
export function normalizeHostUrl(text: string): string {
  const trimmed = text.trim().replace(/\/+$/, '');
  if (trimmed === '') return '';
  // Scheme names are case-insensitive; "HTTPS://h" must not become "https://HTTPS://h".
  if (/^https?:\/\//i.test(trimmed)) return trimmed;
  return `https://${trimmed}`;
}

/** The backend's page that installs the local root certificate on a phone. */
export function certificateInstallUrl(mobileUrl: string | null | undefined): string {
  const base = (mobileUrl ?? '').replace(/\/mobile-react\/?$/i, '').replace(/\/$/, '');
  return `${base}/install-ca?cert_only=true`;
}

/** True when the logo already lies in the launcher's own logo folder. */
export function isStoredLogoPath(path: string | null | undefined): boolean {
  const trimmed = (path ?? '').trim();
  return trimmed.includes('\\uploads\\logo\\') || trimmed.includes('/uploads/logo/');
}

/** The store system's address on a host. */
export function systemUrlOf(fieldText: string, savedUrl: string | null | undefined): string | null {
  const base = normalizeHostUrl(fieldText) || normalizeHostUrl(savedUrl ?? '');
  return base === '' ? null : `${base}/frontend-react/`;
}
