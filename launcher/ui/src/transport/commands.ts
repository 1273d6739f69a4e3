// One wrapper per launcher command; outside the desktop shell each answers a fixed offline value.
import { invokeLauncherCommand, isDesktopShell } from './bridge';
import type { AppPaths, DeviceMode, HostCheck, LauncherConfig, ServerStatus } from './records';

export const offlineConfig = (): LauncherConfig => ({
  mode: 'host',
  client_base_url: null,
  installation_id: 'web-dev-installation',
});

export const offlineServerStatus = (): ServerStatus => ({
  status: 'stopped',
  port: 8000,
  pid: null,
  url: 'https://127.0.0.1:8000/frontend-react/',
  mobile_url: 'https://127.0.0.1:8000/mobile-react/',
  error: null,
});

export const emptyAppPaths = (): AppPaths => ({
  app_data_dir: '',
  config_dir: '',
  data_dir: '',
  uploads_dir: '',
  backups_dir: '',
  database_path: '',
  logo_dir: '',
});

function command<T>(name: string, args: Record<string, unknown>, offline: () => T): Promise<T> {
  if (!isDesktopShell()) return Promise.resolve(offline());
  return invokeLauncherCommand<T>(name, args);
}

export const launcherConfig = () => command('launcher_config', {}, offlineConfig);
export const saveLauncherMode = (mode: DeviceMode | null) => command('save_launcher_mode', { mode }, offlineConfig);
export const saveClientConnection = (baseUrl: string) => command('save_client_connection', { baseUrl }, offlineConfig);
export const resetHostStoreData = () => command<boolean>('reset_host_store_data', {}, () => false);
export const appPaths = () => command('app_paths', {}, emptyAppPaths);
export const serverStatus = () => command('server_status', {}, offlineServerStatus);
/** `keepForStore`: the owner chose the port in place of a taken one; the store is served there from now on. */
export const startServer = (port: number | null, keepForStore = false) =>
  command('start_server', keepForStore ? { port, keepForStore } : { port }, offlineServerStatus);
export const stopServer = () => command('stop_server', {}, offlineServerStatus);
export const restartServer = (port: number | null) => command('restart_server', { port }, offlineServerStatus);
/** The path of the backup made; outside the shell none is made. */
export const createBackup = () => command<string | null>('create_backup', {}, () => null);
export const copyLogoToStoreAssets = (sourcePath: string) =>
  command<string>('copy_logo_to_store_assets', { sourcePath }, () => sourcePath);
export const saveLogoFile = (fileName: string, bytes: number[]) =>
  command<string>('save_logo_file', { fileName, bytes }, () => fileName);

const offlineHostCheck = (baseUrl: string) => (): HostCheck => ({
  state: 'failed', host: baseUrl, fingerprint: null, stored_fingerprint: null, error: null,
});
export const checkHost = (baseUrl: string) => command('check_host', { baseUrl }, offlineHostCheck(baseUrl));
export const trustHost = (baseUrl: string, fingerprint: string) =>
  command('trust_host', { baseUrl, fingerprint }, offlineHostCheck(baseUrl));
export const hostRootFingerprint = () => command<string | null>('host_root_fingerprint', {}, () => null);
