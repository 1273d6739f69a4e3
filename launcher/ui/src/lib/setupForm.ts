// The first-time setup form: start values, the checks that gate each step, and the body sent at
// the finish.
import { DEFAULT_SERVER_PORT, portFieldHold, portFromField } from './serverPort';

/** The store's own fields, as the setup form and the store data dialog hold them. */
export interface StoreForm {
  store_name: string;
  country: string;
  currency: string;
  store_type: string;
  phone: string;
  address: string;
  logo_path: string;
}

export interface SetupForm extends StoreForm {
  /** The port field's text as typed; the number is read from it (see `portFromField`). */
  server_port: string;
  admin_name: string;
  admin_username: string;
  admin_password: string;
  secret_question: string;
  secret_answer: string;
  secret_answer_confirm: string;
}

export const SETUP_STEPS = 6;

/** The form as the wizard opens; its port is the one the backend runs on (8000 on a new PC). */
export function initialSetupForm(serverPort: number = DEFAULT_SERVER_PORT): SetupForm {
  return {
    store_name: '',
    country: 'Palestine',
    currency: 'ILS',
    store_type: 'supermarket',
    phone: '',
    address: '',
    logo_path: '',
    server_port: String(serverPort),
    admin_name: '',
    admin_username: '',
    admin_password: '',
    secret_question: '',
    secret_answer: '',
    secret_answer_confirm: '',
  };
}

export const countryCurrencies: Readonly<Record<string, string>> = {
  palestine: 'ILS',
  israel: 'ILS',
  jordan: 'JOD',
  saudi: 'SAR',
  egypt: 'EGP',
  uae: 'AED',
};

/** The currency that goes with a country, or undefined when the country is not in the table. */
export function currencyForCountry(country: string): string | undefined {
  const key = country.trim().toLowerCase();
  return Object.prototype.hasOwnProperty.call(countryCurrencies, key) ? countryCurrencies[key] : undefined;
}

const filled = (text: string) => text.trim() !== '';

export const ADMIN_PASSWORD_MIN = 8;

/** What holds the button that leaves `step`, as the sentence shown beside it; null when nothing does. */
export function setupStepHold(step: number, form: SetupForm, managerLinked: boolean): string | null {
  switch (step) {
    case 1:
      if (!filled(form.store_name)) return 'أدخل اسم المتجر للمتابعة.';
      if (!filled(form.country)) return 'أدخل الدولة للمتابعة.';
      if (!filled(form.currency)) return 'أدخل العملة للمتابعة.';
      return null;
    case 2:
      return portFieldHold(form.server_port);
    case 3:
      return null;
    case 4:
      if (!filled(form.admin_name)) return 'أدخل اسم المدير الكامل للمتابعة.';
      if (!filled(form.admin_username)) return 'أدخل اسم المستخدم أو البريد للمتابعة.';
      if (form.admin_password.length < ADMIN_PASSWORD_MIN)
        return `كلمة المرور يجب ألا تقل عن ${ADMIN_PASSWORD_MIN} أحرف (المدخل الآن ${form.admin_password.length}).`;
      return null;
    case 5:
      return managerLinked ? null : 'اربط تلجرام المدير أولًا: افتح الرابط من حساب المدير في تلجرام واضغط Start.';
    case 6:
      if (!filled(form.secret_question)) return 'أدخل سؤال استعادة الحساب للمتابعة.';
      if (!filled(form.secret_answer)) return 'أدخل إجابة الاستعادة للمتابعة.';
      if (form.secret_answer !== form.secret_answer_confirm) return 'تأكيد إجابة الاستعادة لا يطابق الإجابة.';
      return null;
    default:
      return 'خطوة غير معروفة.';
  }
}

/** Whether the button that leaves `step` may be pressed. */
export function setupStepReady(step: number, form: SetupForm, managerLinked: boolean): boolean {
  return setupStepHold(step, form, managerLinked) === null;
}

/** The logo path that the finish works with: trimmed, or null when empty. */
export function setupLogoPath(form: SetupForm): string | null {
  const path = form.logo_path.trim();
  return path === '' ? null : path;
}

const trimmedOrNull = (text: string) => (filled(text) ? text.trim() : null);

/** The body of the setup call; `logoPath` is the stored logo path or null. */
export function setupBody(form: SetupForm, logoPath: string | null) {
  return {
    store_name: form.store_name,
    country: form.country,
    currency: form.currency,
    store_type: form.store_type,
    phone: trimmedOrNull(form.phone),
    address: trimmedOrNull(form.address),
    logo_path: logoPath,
    server_port: portFromField(form.server_port) ?? DEFAULT_SERVER_PORT,
    admin_name: form.admin_name,
    admin_username: form.admin_username,
    admin_password: form.admin_password,
    secret_question: form.secret_question,
    secret_answer: form.secret_answer,
    secret_answer_confirm: form.secret_answer_confirm,
  };
}
