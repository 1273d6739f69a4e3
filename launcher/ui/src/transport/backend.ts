// Every backend call of the screens, one function each.
import type {
  AdminRecoveryStatus, AdminResetDone, AdminResetRequest, CategorySuggestions, LauncherCustomerRow,
  LauncherStatus, ManagerTelegramSetupStatus, NetworkInfo, OkAnswer, RecoveryAnswerVerified,
  RecoveryCodeSent, RecoveryCodeVerified, RuntimeStatus, StoreProfile, StoreProfileUpdate,
  StoreSetupRequest, Storefront, TelegramSettings, TelegramSettingsUpdate,
} from './records';
import { requestLauncherApi, requestPublicApi } from './requests';

const post = (body?: unknown): RequestInit =>
  body === undefined ? { method: 'POST' } : { method: 'POST', body: JSON.stringify(body) };
const put = (body: unknown): RequestInit => ({ method: 'PUT', body: JSON.stringify(body) });

export const backend = {
  launcherStatus: () => requestLauncherApi<LauncherStatus>('/launcher/status'),
  health: () => requestLauncherApi<RuntimeStatus>('/health'),
  setup: (form: StoreSetupRequest) => requestLauncherApi<StoreProfile>('/launcher/setup', post(form)),
  createManagerLink: () => requestLauncherApi<ManagerTelegramSetupStatus>('/launcher/setup/manager-telegram-link', post()),
  managerLinkStatus: () => requestLauncherApi<ManagerTelegramSetupStatus>('/launcher/setup/manager-telegram-link'),
  updateStoreProfile: (update: StoreProfileUpdate) => requestLauncherApi<StoreProfile>('/launcher/store-profile', put(update)),
  telegramSettings: () => requestLauncherApi<TelegramSettings>('/launcher/telegram'),
  saveTelegramSettings: (update: TelegramSettingsUpdate) => requestLauncherApi<TelegramSettings>('/launcher/telegram', put(update)),
  customers: () => requestLauncherApi<LauncherCustomerRow[]>('/launcher/customers'),
  telegramTest: (customerId: number) => requestLauncherApi<OkAnswer>('/launcher/telegram/test', post({ customer_id: customerId })),
  recoveryStatus: () => requestLauncherApi<AdminRecoveryStatus>('/launcher/admin-recovery/status'),
  requestRecoveryCode: () => requestLauncherApi<RecoveryCodeSent>('/launcher/admin-recovery/request-otp', post()),
  verifyRecoveryCode: (otp: string) => requestLauncherApi<RecoveryCodeVerified>('/launcher/admin-recovery/verify-otp', post({ otp })),
  verifyRecoveryAnswer: (recoveryToken: string, answer: string) =>
    requestLauncherApi<RecoveryAnswerVerified>('/launcher/admin-recovery/verify-secret', post({ recovery_token: recoveryToken, answer })),
  resetAdministrator: (request: AdminResetRequest) => requestLauncherApi<AdminResetDone>('/launcher/admin-recovery/reset', post(request)),
  categorySuggestions: (storeType: string) =>
    requestLauncherApi<CategorySuggestions>('/launcher/category-templates/' + encodeURIComponent(storeType)),
  networkInfo: () => requestLauncherApi<NetworkInfo>('/launcher/network-info'),
  hostStorefront: (baseUrl: string) => requestPublicApi<Storefront>(baseUrl, '/launcher/public-storefront'),
  hostHealth: (baseUrl: string) => requestPublicApi<RuntimeStatus>(baseUrl, '/health'),
};
