// Short texts shared by several screens, and the brand words.

export const BRAND_WORD = 'زنتيل';
export const TAGLINE = 'حلول نقاط البيع الحديثة';
export const MISSING = '—';
export const SYSTEM_LOGO_ALT = `شعار ${BRAND_WORD}`;

export const storeTypeLabels = {
  supermarket: 'سوبرماركت',
  clothing: 'ملابس',
  pharmacy: 'صيدلية',
  cosmetics: 'مستحضرات تجميل',
} as const;

export type StoreType = keyof typeof storeTypeLabels;

export const storeTypes = Object.keys(storeTypeLabels) as StoreType[];

/** The store type's name; another value as it stands; the dash for none. */
export function storeTypeLabel(type: string | null | undefined): string {
  if (!type) return MISSING;
  return Object.prototype.hasOwnProperty.call(storeTypeLabels, type) ? storeTypeLabels[type as StoreType] : type;
}

export const launcherTexts = {
  ...storeTypeLabels,
  diagnostics: 'تفاصيل',
  close: 'إغلاق',
  noStoreName: 'المتجر',
  hostMode: 'Host Mode',
  editStore: 'تعديل البيانات',
  serverDetails: 'تفاصيل السيرفر',
  manageTelegram: 'إدارة التلجرام',
  support: 'الدعم الفني',
  backup: 'نسخ احتياطي',
  copyClientLink: 'نسخ رابط العميل',
  openSystem: 'تشغيل النظام',
  running: 'يعمل',
  starting: 'قيد التشغيل',
  stopped: 'متوقف',
  error: 'خطأ',
  unknown: 'غير معروف',
  linked: 'مفعل',
  notLinked: 'غير مفعل',
  saveChanges: 'حفظ التعديلات',
  cancel: 'إلغاء',
  chooseLogo: 'اختيار الشعار',
  noSuggestions: 'لا توجد اقتراحات حالية',
  noLogoYet: 'لم يتم اختيار شعار بعد.',
  noTelegramSettings: 'تعذر تحميل إعدادات التلجرام.',
  copyFailed: 'تعذر النسخ إلى الحافظة.',
} as const;

/** A left-to-right isolate inside a plain text (a toast): paths, addresses, handles. */
export function ltrText(text: string): string {
  return `\u2066${text}\u2069`;
}

/** The Arabic name of the local HTTPS state; another value as it stands. */
export function httpsStateLabel(state: string): string {
  const labels: Record<string, string> = {
    ready: 'جاهز',
    not_ready: 'غير جاهز',
    ip_changed_restart_required: 'تغير عنوان الشبكة ويحتاج إعادة تشغيل السيرفر',
  };
  return Object.prototype.hasOwnProperty.call(labels, state) ? labels[state]! : state;
}

/** When the desktop has no browser (or none would open): the address to open by hand. */
export function openFailureText(url: string): string {
  return `تعذر فتح المتصفح على هذا الجهاز. افتح هذا الرابط في متصفح يدويًا:\n${ltrText(url)}`;
}
