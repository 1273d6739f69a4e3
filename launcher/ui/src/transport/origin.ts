// The local backend's origin, kept in the web view's local storage across launcher restarts.

export const API_ORIGIN_KEY = 'zentill_launcher_api_origin';
export const DEFAULT_API_ORIGIN = 'https://127.0.0.1:8000';

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function apiOrigin(): string {
  const stored = storage()?.getItem(API_ORIGIN_KEY);
  return stored ? stored : DEFAULT_API_ORIGIN;
}

export function saveApiOrigin(origin: string): void {
  try {
    storage()?.setItem(API_ORIGIN_KEY, origin);
  } catch {
    // Storage refused (private mode, quota): the next request falls back to the default.
  }
}

export function localOriginForPort(port: number): string {
  return `https://127.0.0.1:${port}`;
}
