// First-time setup of a new store in six steps; everything is sent in one call at the end.
import { useEffect, useRef, useState } from 'preact/hooks';
import { backend } from '../../transport/backend';
import { copyLogoToStoreAssets, saveLogoFile } from '../../transport/commands';
import { isDesktopShell } from '../../transport/bridge';
import { errorMessage } from '../../lib/failure';
import { isStoredLogoPath } from '../../lib/urls';
import { openFilePicker } from '../../shell/filePicker';
import { BRAND_WORD, ltrText, rich, type RichText } from '../../lib/texts';
import { Field } from '../../shell/Field';
import { LauncherToast, type ToastRecord } from '../../shell/Toast';
import {
  SETUP_STEPS, currencyForCountry, initialSetupForm, setupBody, setupLogoPath, setupStepHold, type SetupForm,
} from '../../lib/setupForm';
import { PortInput } from '../../shell/PortInput';
import { TextLines } from '../../shell/TextLines';
import { CertificateStep, ManagerTelegramStep, useCertificateUrl, useManagerLink } from './WizardOutsideSteps';
import { LOGO_TYPES, StoreProfileFields, SuggestionChips, logoFileBytes, useCategorySuggestions } from '../../shell/storeFields';
import './wizard.css';

export interface SetupWizardProps {
  /** Reconnects with the backend started and shows the dashboard; call after a successful setup. */
  finishSetup: () => Promise<void>;
  /** The port the backend runs on: step 2 starts from it. */
  serverPort: number;
  /** Where the backup of a store wiped just before was kept, or null. */
  keptBackup: string | null;
}

export function SetupWizard({ finishSetup, serverPort, keptBackup }: SetupWizardProps) {
  const [form, setForm] = useState<SetupForm>(() => initialSetupForm(serverPort));
  const [step, setStep] = useState(1);
  const [finishing, setFinishing] = useState(false);
  const [toast, setToast] = useState<ToastRecord | null>(null);
  const suggestions = useCategorySuggestions(form.store_type);
  const fileInput = useRef<HTMLInputElement>(null);
  const showToast = (text: RichText, tone: ToastRecord['tone'] = 'info') => setToast({ text, tone });
  const manager = useManagerLink(step === 5, showToast);
  const certificateUrl = useCertificateUrl(step === 3, form.server_port);

  // A known country brings its currency with it.
  const update = (changes: Partial<SetupForm>) => setForm((old) => {
    const next = { ...old, ...changes };
    if (changes.country !== undefined) next.currency = currencyForCountry(changes.country) ?? next.currency;
    return next;
  });

  const chooseLogo = () => {
    setToast(null);
    try {
      openFilePicker(fileInput.current);
    } catch (failure) {
      showToast(errorMessage(failure, 'تعذر فتح نافذة اختيار شعار المتجر'), 'error');
    }
  };

  const logoPicked = async (event: Event) => {
    const input = event.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    try {
      const stored = isDesktopShell()
        ? await saveLogoFile(file.name, await logoFileBytes(file))
        : file.name;
      update({ logo_path: stored });
      showToast('تم اختيار شعار المتجر بنجاح.', 'success');
    } catch (failure) {
      showToast(errorMessage(failure, 'تعذر اختيار ملف الشعار'), 'error');
    }
  };

  const finish = async () => {
    if (finishing) return;
    setFinishing(true);
    setToast(null);
    try {
      let logoPath = setupLogoPath(form);
      if (logoPath !== null && !isStoredLogoPath(logoPath)) logoPath = await copyLogoToStoreAssets(logoPath);
      await backend.setup(setupBody(form, logoPath));
      await finishSetup();
    } catch (failure) {
      showToast(errorMessage(failure, 'تعذر إكمال الإعداد الأولي'), 'error');
    } finally {
      setFinishing(false);
    }
  };

  const hold = setupStepHold(step, form, manager.status?.linked === true);
  const ready = hold === null;

  // Each step is read from its top.
  useEffect(() => {
    window.scrollTo(0, 0);
  }, [step]);

  return (
    <div class="wizard-screen">
      <section class="launcher-card wizard-card">
        <header class="wizard-header">
          <div>
            <span class="eyebrow">{BRAND_WORD} | الإعداد الأولي</span>
            <h1>تهيئة المتجر لأول مرة</h1>
            <p>سننشئ قاعدة بيانات فارغة، ملف المتجر، شهادة الاتصال المحلي، وحساب المدير الأول بشكل آمن.</p>
          </div>
          <div class="wizard-progress">
            <span class="step-pill">الخطوة {step} من {SETUP_STEPS}</span>
            <div class="wizard-dots" aria-hidden="true">
              {Array.from({ length: SETUP_STEPS }, (_, index) => (
                <span key={index} class={`wizard-dot${step >= index + 1 ? ' reached' : ''}`} />
              ))}
            </div>
          </div>
        </header>

        {keptBackup !== null && (
          <p class="kept-backup" data-role="kept-backup">
            <TextLines text={rich`حُفظت نسخة احتياطية من المتجر السابق قبل مسحه في ${ltrText(keptBackup)}`} dir="rtl" />
          </p>
        )}

        <div class="wizard-step" key={step} data-step={step}>
          {step === 1 && (
            <div class="wizard-grid">
              <StoreProfileFields form={form} update={update} />
              {/* Across the grid: a column is narrower than the field's hint beside its button. */}
              <Field label="مسار الشعار" wide>
                <div class="file-picker-row">
                  <input type="text" class="ltr-input logo-path-input" dir="ltr" value={form.logo_path} placeholder="اختر مسار ملف الشعار وسيتم نسخه إلى مجلد المتجر"
                    onInput={(e) => update({ logo_path: e.currentTarget.value })} />
                  <input ref={fileInput} class="sr-only-input" type="file" accept={LOGO_TYPES} tabIndex={-1}
                    onChange={logoPicked} data-role="logo-file" />
                  <button type="button" class="secondary" onClick={chooseLogo}>اختيار من الملفات</button>
                </div>
              </Field>
              <div class="info-box full-width">
                <strong>اقتراحات الأقسام حسب نوع المتجر</strong>
                <SuggestionChips suggestions={suggestions} />
              </div>
            </div>
          )}

          {step === 2 && (
            <div class="wizard-column">
              <Field label="منفذ السيرفر المحلي">
                <PortInput value={form.server_port} onValue={(server_port) => update({ server_port })} />
              </Field>
              <div class="info-box">
                <strong>ملاحظة</strong>
                <p>المنفذ سيستخدم لتشغيل واجهة النظام محليًا من اللانشر. القيمة الافتراضية الموصى بها هي 8000.</p>
              </div>
            </div>
          )}

          {step === 3 && <CertificateStep url={certificateUrl} tell={showToast} />}

          {step === 4 && (
            <div class="wizard-column">
              <Field label="اسم المدير الكامل">
                <input type="text" value={form.admin_name} onInput={(e) => update({ admin_name: e.currentTarget.value })} />
              </Field>
              <Field label="اسم المستخدم / البريد">
                <input type="text" value={form.admin_username} onInput={(e) => update({ admin_username: e.currentTarget.value })} />
              </Field>
              <Field label="كلمة المرور">
                <input type="password" autocomplete="new-password" value={form.admin_password}
                  onInput={(e) => update({ admin_password: e.currentTarget.value })} />
              </Field>
              <div class="info-box">
                <strong>سيتم إنشاؤه الآن</strong>
                <ul>
                  <li>قاعدة بيانات فارغة</li>
                  <li>ملف المتجر وهوية زنتيل</li>
                  <li>حساب المدير الأول</li>
                </ul>
              </div>
            </div>
          )}

          {step === 5 && <ManagerTelegramStep manager={manager} tell={showToast} />}

          {step === 6 && (
            <div class="wizard-column">
              <div class="info-box">
                <strong>سؤال استعادة حساب المدير</strong>
                <p>سيتم استخدام تلجرام المدير مع سؤال الاستعادة لاستعادة حساب المدير عند نسيان بيانات الدخول.</p>
              </div>
              <Field label="سؤال استعادة الحساب">
                <input type="text" value={form.secret_question} onInput={(e) => update({ secret_question: e.currentTarget.value })} />
              </Field>
              <Field label="إجابة الاستعادة">
                <input type="password" autocomplete="new-password" value={form.secret_answer}
                  onInput={(e) => update({ secret_answer: e.currentTarget.value })} />
              </Field>
              <Field label="تأكيد إجابة الاستعادة">
                <input type="password" autocomplete="new-password" value={form.secret_answer_confirm}
                  onInput={(e) => update({ secret_answer_confirm: e.currentTarget.value })} />
              </Field>
            </div>
          )}
        </div>

        <footer class="wizard-actions">
          <button type="button" class="secondary" disabled={step === 1 || finishing} onClick={() => setStep((s) => Math.max(1, s - 1))}>
            السابق
          </button>
          {/* Between the two buttons, which stay at both ends. */}
          {hold !== null && !finishing && <p class="wizard-hold" data-role="step-hold" role="status">{hold}</p>}
          {step < SETUP_STEPS ? (
            <button type="button" disabled={!ready || finishing} onClick={() => setStep((s) => Math.min(SETUP_STEPS, s + 1))}>
              التالي
            </button>
          ) : (
            <button type="button" disabled={!ready || finishing} onClick={finish}>
              {finishing ? 'جارٍ الإعداد...' : 'إكمال التهيئة'}
            </button>
          )}
        </footer>
      </section>
      <LauncherToast toast={toast} onClose={() => setToast(null)} />
    </div>
  );
}
