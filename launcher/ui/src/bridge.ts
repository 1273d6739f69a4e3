// The desktop shell's bridge: present only inside the launcher's window.
export interface ZentillBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    zentillBridge?: ZentillBridge;
  }
}

export function isDesktopShell(): boolean {
  return typeof window.zentillBridge?.invoke === 'function';
}

export function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!window.zentillBridge) return Promise.reject('not running in the desktop shell');
  return window.zentillBridge.invoke(command, args) as Promise<T>;
}
