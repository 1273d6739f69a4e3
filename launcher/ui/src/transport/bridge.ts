// The desktop shell's page bridge: present only inside the launcher's window.

export interface ZentillBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    zentillBridge?: ZentillBridge;
  }
}

export function isDesktopShell(): boolean {
  if (typeof window === 'undefined') return false;
  return typeof window.zentillBridge?.invoke === 'function';
}

/** Calls a launcher command; a failed command rejects with its plain error text. */
export async function invokeLauncherCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = typeof window === 'undefined' ? undefined : window.zentillBridge;
  if (!bridge) throw 'not running in the desktop shell';
  return (await bridge.invoke(command, args)) as T;
}
