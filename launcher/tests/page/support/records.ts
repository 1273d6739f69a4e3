// Records as the launcher's commands and the backend answer them, with test defaults.
import type { LauncherConfig, LauncherStatus, RuntimeStatus, ServerStatus, StoreProfile, Storefront } from '../../../ui/src/transport/records';

export function config(mode: LauncherConfig['mode'], more: Partial<LauncherConfig> = {}): LauncherConfig {
  return { mode, client_base_url: null, installation_id: 'inst-0123456789abcdef01234567', ...more };
}

export function serverStatus(port: number, more: Partial<ServerStatus> = {}): ServerStatus {
  return {
    status: 'running',
    port,
    pid: 4242,
    url: `https://127.0.0.1:${port}/frontend-react/`,
    mobile_url: `https://127.0.0.1:${port}/mobile-react/`,
    error: null,
    ...more,
  };
}

export function store(more: Partial<StoreProfile> = {}): StoreProfile {
  return {
    id: 1,
    store_id: 'zentill-0123456789ab',
    store_name: 'سوبرماركت النور',
    country: 'Palestine',
    currency: 'ILS',
    store_type: 'supermarket',
    logo_path: null,
    phone: null,
    address: null,
    initialized_at: '2026-01-02T10:00:00',
    created_at: '2026-01-02T10:00:00',
    updated_at: '2026-01-02T10:00:00',
    ...more,
  };
}

export function launcherStatus(initialized: boolean, more: Partial<LauncherStatus> = {}): LauncherStatus {
  return {
    initialized,
    setup_state: initialized ? 'complete' : 'empty',
    setup_reason: null,
    has_admin: initialized,
    server_port: 8000,
    runtime: {},
    store: initialized ? store() : null,
    ...more,
  };
}

export function storefront(initialized: boolean, more: Partial<Storefront> = {}): Storefront {
  const base: Storefront = {
    initialized,
    setup_state: initialized ? 'complete' : 'empty',
    setup_reason: null,
    store_name: 'زنتيل',
    country: null,
    currency: null,
    store_type: null,
    logo_path: null,
    logo_url: null,
    phone: null,
    address: null,
    branding_revision: null,
  };
  if (initialized) Object.assign(base, { store_name: 'صيدلية الشفاء', country: 'Palestine', currency: 'ILS', store_type: 'pharmacy' });
  return { ...base, ...more };
}

export function health(more: Partial<RuntimeStatus> = {}): RuntimeStatus {
  return { status: 'ok', ...more };
}
