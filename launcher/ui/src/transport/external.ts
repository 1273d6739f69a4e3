// Opens an address in the system's default browser (a new tab outside the shell).
import { openFailureText, type RichText } from '../lib/texts';
import { invokeLauncherCommand, isDesktopShell } from './bridge';

export async function openExternalUrl(url: string): Promise<void> {
  if (isDesktopShell()) {
    await invokeLauncherCommand('plugin:opener|open_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

/** Opens `url`; when nothing opens it, `tell` gets the sentence with the address to open by hand. */
export function openOrTell(url: string, tell: (text: RichText, tone: 'error') => void): void {
  openExternalUrl(url).catch(() => tell(openFailureText(url), 'error'));
}
