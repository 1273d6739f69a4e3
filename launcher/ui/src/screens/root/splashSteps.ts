export const splashSteps = {
  initializing: 'جاري تحميل النظام',
  loadingConfig: 'تحميل إعدادات اللانشر',
  startingBackend: 'تشغيل السيرفر المحلي',
  checkingHealth: 'فحص جاهزية السيرفر',
  loadingSystem: 'تحميل بيانات المتجر',
  ready: 'تجهيز لوحة التحكم',
} as const;

export const SPLASH_MIN_MS = 1400;
export const STATUS_TRIES_WITH_START = 180;
export const STATUS_TRIES_REFRESH = 20;
export const STATUS_RETRY_PAUSE_MS = 500;
