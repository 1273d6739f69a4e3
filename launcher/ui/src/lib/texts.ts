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

/** A Latin run inside an Arabic text (an address, a path, an id, a raw word): drawn in an element of its own direction. */
export interface LtrRun {
  readonly ltr: string;
}

export type TextPart = string | LtrRun;

/**
 * A text for the page: plain, or Arabic parts with left-to-right runs between them. A run is never
 * marked inside a string (the web view does not honour isolate characters everywhere): each run is
 * an element of its own (see `TextLines`). Line breaks are '\n' inside the plain parts.
 */
export type RichText = string | readonly TextPart[];

export function ltrText(text: string): LtrRun {
  return { ltr: text };
}

const partsOf = (text: RichText): readonly TextPart[] => (typeof text === 'string' ? [text] : text);

/** Texts and runs one after the other. */
export function joinText(...texts: RichText[]): TextPart[] {
  return texts.flatMap(partsOf).filter((part) => part !== '');
}

/** A text written as a template: `rich\`عبر ${ltrText('https://')}.\``; a value may be a text of its own. */
export function rich(strings: TemplateStringsArray, ...values: (RichText | LtrRun)[]): TextPart[] {
  const parts: RichText[] = [];
  strings.forEach((piece, index) => {
    parts.push(piece);
    const value = values[index];
    if (value !== undefined) parts.push(typeof value === 'object' && 'ltr' in value ? [value] : value);
  });
  return joinText(...parts);
}

/** The characters of a text, as a screen reader or the clipboard gets them. */
export function plainText(text: RichText): string {
  return partsOf(text).map((part) => (typeof part === 'string' ? part : part.ltr)).join('');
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
export function openFailureText(url: string): TextPart[] {
  return rich`تعذر فتح المتصفح على هذا الجهاز. افتح هذا الرابط في متصفح يدويًا:\n${ltrText(url)}`;
}
