// Opens an address in the system's default browser (a new tab outside the shell).
import { invokeLauncherCommand, isDesktopShell } from './bridge';

export async function openExternalUrl(url: string): Promise<void> {
  if (isDesktopShell()) {
    await invokeLauncherCommand('plugin:opener|open_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
