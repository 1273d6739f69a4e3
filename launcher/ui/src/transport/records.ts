// Records that the page receives from the launcher's commands and from the backend.

export type DeviceMode = 'host' | 'client';

export interface LauncherConfig {
  mode: DeviceMode | null;
  client_base_url: string | null;
  installation_id: string;
}

export type ServerStatusWord = 'stopped' | 'starting' | 'running' | 'error';

export interface ServerStatus {
  status: ServerStatusWord;
  port: number;
  pid: number | null;
  url: string;
  mobile_url: string;
  error: string | null;
}

/** How a host looks from this PC (`check_host`, `trust_host`). */
export type HostState = 'plain' | 'trusted' | 'untrusted' | 'changed' | 'refused' | 'unreachable' | 'failed';

export interface HostCheck {
  state: HostState;
  host: string;
  /** SHA-256 of the root certificate the host offers now, "AB:CD:…". */
  fingerprint: string | null;
  /** Of the root this PC keeps for the host. */
  stored_fingerprint: string | null;
  /** The system's own words for a failure. */
  error: string | null;
}

export interface AppPaths {
  app_data_dir: string;
  config_dir: string;
  data_dir: string;
  uploads_dir: string;
  backups_dir: string;
  database_path: string;
  logo_dir: string;
}

export interface StoreProfile {
  id: number;
  store_id: string;
  store_name: string;
  country: string;
  currency: string;
  store_type: string;
  logo_path: string | null;
  phone: string | null;
  address: string | null;
  initialized_at: string | null;
  created_at: string | null;
  updated_at: string | null;
}

export interface LocalHttpsState {
  active?: boolean;
  message?: string;
  restart_required?: boolean;
  cert_lan_ip?: string | null;
  lan_ip?: string;
  port?: number;
  mobile_url?: string;
  desktop_url?: string;
  status?: string;
  [key: string]: unknown;
}

/** The status document of `/health`. */
export interface RuntimeStatus {
  status: string;
  local_https?: LocalHttpsState | null;
  /** Whether the front ends it serves are there (the served folders, wherever they are set). */
  frontend?: { desktop_built?: boolean; mobile_built?: boolean };
  [key: string]: unknown;
}

/** What `/launcher/status` says of the installed pieces. */
export interface LauncherRuntime {
  frontend_built?: boolean;
  telegram_bot_configured?: boolean;
  [key: string]: unknown;
}

export interface LauncherStatus {
  initialized: boolean;
  setup_state: string;
  setup_reason: string | null;
  has_admin: boolean;
  server_port: number;
  runtime: LauncherRuntime | null;
  store: StoreProfile | null;
}

export interface Storefront {
  initialized: boolean;
  setup_state: string;
  setup_reason: string | null;
  store_name: string;
  country: string | null;
  currency: string | null;
  store_type: string | null;
  logo_path: string | null;
  logo_url: string | null;
  phone: string | null;
  address: string | null;
  branding_revision: string | null;
}

export interface NetworkInfo {
  lan_ip: string;
  desktop_url: string;
  mobile_url: string;
}

export interface CategorySuggestions {
  store_type: string;
  suggestions: string[];
}

export interface ManagerTelegramSetupStatus {
  bot_username: string | null;
  bot_token_configured: boolean;
  telegram_setup_problem: string | null;
  link: string | null;
  linked: boolean;
  manager_telegram_masked: string | null;
  manager_telegram_username: string | null;
  verified_at: string | null;
}

export type TelegramMode = 'pdf' | 'text';

export interface TelegramSettings {
  telegram_enabled: boolean;
  telegram_auto_send: boolean;
  telegram_mode: TelegramMode;
  bot_username: string | null;
  bot_status: string;
  link: string | null;
  store_linked: boolean;
  store_linked_at: string | null;
  store_linked_username: string | null;
}

export interface TelegramSettingsUpdate {
  telegram_enabled: boolean;
  telegram_auto_send: boolean;
  telegram_mode: TelegramMode;
}

export interface LauncherCustomerRow {
  id: number;
  customer_name: string;
  phone_number: string;
  telegram_chat_id: string | null;
  telegram_activation_status: string;
}

export interface AdminRecoveryStatus {
  available: boolean;
  host_only: boolean;
  has_admin: boolean;
  manager_telegram_linked: boolean;
  manager_telegram_masked: string | null;
  secret_question_configured: boolean;
  recovery_configured: boolean;
  store_id: string | null;
  installation_id: string;
}

export interface RecoveryCodeSent {
  ok: boolean;
  expires_in_seconds: number;
  resend_cooldown_seconds: number;
  manager_telegram_masked: string | null;
}

export interface RecoveryCodeVerified {
  ok: boolean;
  recovery_token: string;
  secret_question: string;
}

export interface RecoveryAnswerVerified {
  ok: boolean;
  admin_username: string;
  admin_user_id: number;
}

export interface AdminResetRequest {
  recovery_token: string;
  new_password: string;
  confirm_password: string;
  new_username: string | null;
}

export interface AdminResetDone {
  ok: boolean;
  admin_username: string;
}

export interface StoreSetupRequest {
  store_name: string;
  country: string;
  currency: string;
  store_type: string;
  phone: string | null;
  address: string | null;
  logo_path: string | null;
  server_port: number | null;
  admin_name: string;
  admin_username: string;
  admin_password: string;
  secret_question: string;
  secret_answer: string;
  secret_answer_confirm: string;
}

export interface StoreProfileUpdate {
  store_name?: string;
  country?: string;
  currency?: string;
  store_type?: string;
  phone?: string | null;
  address?: string | null;
  logo_path?: string | null;
}

export interface OkAnswer {
  ok: boolean;
}
