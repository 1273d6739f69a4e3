import './style.css';
import logoUrl from '../../../backend/assets/branding/system-logo-dark.png';
import { invokeCommand, isDesktopShell } from './bridge';

interface LauncherConfig {
  mode: 'host' | 'client' | null;
  client_base_url: string | null;
  installation_id: string;
}

const root = document.getElementById('root');
if (root) {
  const logo = document.createElement('img');
  logo.className = 'brand';
  logo.src = logoUrl;
  logo.alt = 'Zentill';
  root.append(logo);

  if (isDesktopShell()) {
    invokeCommand<LauncherConfig>('launcher_config').then(
      (config) => { document.body.dataset.mode = config.mode ?? 'none'; },
      () => { document.body.dataset.mode = 'unavailable'; },
    );
  }
}
