// Values that the host dashboard and its dialogs derive from what the backend answers.
import type { StoreForm } from './setupForm';

export type { StoreForm };

export interface StoreProfile {
  store_id?: string | null;
  store_name?: string | null;
  country?: string | null;
  currency?: string | null;
  store_type?: string | null;
  logo_path?: string | null;
  phone?: string | null;
  address?: string | null;
  updated_at?: string | null;
}

export interface CustomerRow {
  id: number;
  customer_name?: string | null;
  phone_number?: string | null;
  telegram_chat_id?: string | null;
  telegram_activation_status?: string | null;
}

const present = (value: string | null | undefined): value is string => typeof value === 'string' && value.trim() !== '';

export const DASH = '—';

/** Country and currency joined by " - ", the empty ones dropped; "—" when both are empty. */
export function countryCurrencyLine(store: StoreProfile | null | undefined): string {
  const parts = [store?.country, store?.currency].filter(present);
  return parts.length ? parts.join(' - ') : DASH;
}

const SERVER_LABELS: Readonly<Record<string, string>> = {
  running: 'يعمل',
  starting: 'قيد التشغيل',
  stopped: 'متوقف',
  error: 'خطأ',
};

export function serverStatusLabel(status: string | null | undefined): string {
  if (!status) return 'غير معروف';
  return Object.prototype.hasOwnProperty.call(SERVER_LABELS, status) ? SERVER_LABELS[status] : status;
}

export const isServerActive = (status: string | null | undefined) => status === 'running' || status === 'starting';

const isWebUrl = (text: string) => /^https?:\/\//i.test(text);

/** Where the page loads the saved store's logo from; empty when the store has none. */
export function storeLogoUrl(store: StoreProfile | null | undefined, origin: string): string {
  const path = store?.logo_path ?? '';
  if (path === '') return '';
  if (isWebUrl(path)) return path;
  const version = store?.updated_at ? store.updated_at : path;
  return `${origin}/launcher/store-logo?v=${encodeURIComponent(version)}`;
}

/** The logo shown on the dashboard: a picked preview, a typed web address, the saved logo, else the system logo. */
export function shownLogo(
  preview: string | null | undefined,
  formLogoPath: string,
  store: StoreProfile | null | undefined,
  origin: string,
  systemLogo: string,
): string {
  if (preview) return preview;
  const typed = formLogoPath.trim();
  if (isWebUrl(typed)) return typed;
  return storeLogoUrl(store, origin) || systemLogo;
}

export const activatedCustomers = (customers: readonly CustomerRow[]) =>
  customers.filter((row) => row.telegram_activation_status === 'activated');

/** Keeps the selected customer while it is listed, else picks the first activated one, else none. */
export function selectCustomer(customers: readonly CustomerRow[], selected: number | null): number | null {
  if (selected !== null && customers.some((row) => row.id === selected)) return selected;
  return activatedCustomers(customers)[0]?.id ?? null;
}

export const customerLabel = (row: CustomerRow) => (present(row.customer_name) ? row.customer_name : row.phone_number ?? '');

export function storeFormFrom(store: StoreProfile | null | undefined): StoreForm {
  return {
    store_name: store?.store_name ?? '',
    country: store?.country ?? '',
    currency: store?.currency ?? '',
    store_type: store?.store_type || 'supermarket',
    phone: store?.phone ?? '',
    address: store?.address ?? '',
    logo_path: store?.logo_path ?? '',
  };
}

/**
 * The body of a store save. An emptied phone, address or logo goes as "" so that the backend
 * clears it (null would leave the old value in place).
 */
export function storeProfileBody(form: StoreForm, logoPath: string) {
  return {
    store_name: form.store_name.trim(),
    country: form.country.trim(),
    currency: form.currency.trim().toUpperCase(),
    store_type: form.store_type,
    phone: form.phone.trim(),
    address: form.address.trim(),
    logo_path: logoPath,
  };
}

export const telegramModeLabel = (mode: string) => (mode === 'text' ? 'نصي' : 'PDF');
