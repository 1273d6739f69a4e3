// Editing the store's profile and logo after setup.
import { useRef } from 'preact/hooks';
import { LauncherModal } from '../../shell/Modal';
import { StoreLogo } from '../../shell/brand';
import { openFilePicker } from '../../shell/filePicker';
import { launcherTexts } from '../../lib/texts';
import { backend } from '../../transport/backend';
import { copyLogoToStoreAssets, saveLogoFile } from '../../transport/commands';
import { isDesktopShell } from '../../transport/bridge';
import { errorMessage } from '../../lib/failure';
import { isStoredLogoPath } from '../../lib/urls';
import { storeProfileBody, type StoreForm } from '../../lib/dashboardValues';
import { LOGO_TYPES, StoreProfileFields, SuggestionChips, logoFileBytes } from '../../shell/storeFields';
import type { BusyAction, ModalKey, ShowToast } from '../../shell/dashboardState';
import type { LauncherStatus } from '../../transport/records';

const SAVE_FAILED = 'تعذر حفظ بيانات المتجر.';

export interface StoreDataModalProps {
  status: LauncherStatus;
  busyAction: BusyAction | null;
  storeForm: StoreForm;
  setStoreForm: (update: (form: StoreForm) => StoreForm) => void;
  suggestions: string[];
  logoShown: string;
  setLogoPreview: (file: File | null) => void;
  showToast: ShowToast;
  clearToast: () => void;
  /** Runs a dashboard action under `busyAction`; clears the toast first. */
  runBusy: (action: BusyAction, work: () => Promise<void>) => Promise<void>;
  openModal: (key: ModalKey | null) => void;
  /** Shows `notice` on the dashboard that the reload builds afresh, then reloads. */
  reloadWithNotice: (notice: string) => Promise<void>;
  onClose: () => void;
}

export function StoreDataModal({ onClose, storeForm: form, ...api }: StoreDataModalProps) {
  const fileInput = useRef<HTMLInputElement>(null);
  const busy = api.busyAction !== null;
  const update = (changes: Partial<StoreForm>) => api.setStoreForm((old) => ({ ...old, ...changes }));

  const chooseLogo = () => {
    api.clearToast();
    openFilePicker(fileInput.current);
  };

  const logoPicked = async (event: Event) => {
    const input = event.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    api.setLogoPreview(file);
    try {
      const stored = isDesktopShell()
        ? await saveLogoFile(file.name, await logoFileBytes(file))
        : file.name;
      update({ logo_path: stored });
    } catch {
      api.showToast('تعذر حفظ ملف الشعار.', 'error');
    }
  };

  const save = () => api.runBusy('store-profile', async () => {
    let logo = form.logo_path.trim();
    if (logo !== '' && !isStoredLogoPath(logo)) {
      try {
        logo = await copyLogoToStoreAssets(logo);
      } catch {
        api.showToast(SAVE_FAILED, 'error');
        return;
      }
    }
    try {
      await backend.updateStoreProfile(storeProfileBody(form, logo));
    } catch (failure) {
      api.showToast(errorMessage(failure, SAVE_FAILED), 'error');
      return;
    }
    api.openModal(null);
    await api.reloadWithNotice('تم حفظ بيانات المتجر بنجاح.');
  });

  const recoveryOffered = api.status.initialized && api.status.has_admin;

  return (
    <LauncherModal title="بيانات المتجر" onClose={onClose}>
      <div class="store-modal-grid">
        <div class="store-logo-panel">
          <div class="store-logo-preview"><StoreLogo src={api.logoShown} /></div>
          {form.logo_path ? <p class="ltr-fragment mini-note" data-role="logo-path">{form.logo_path}</p> : <p class="mini-note">{launcherTexts.noLogoYet}</p>}
          <input ref={fileInput} class="sr-only-input" type="file" accept={LOGO_TYPES} tabIndex={-1}
            onChange={logoPicked} data-role="logo-file" />
          <button type="button" class="secondary" disabled={busy} onClick={chooseLogo}>{launcherTexts.chooseLogo}</button>
        </div>
        <div class="store-fields">
          <StoreProfileFields form={form} update={update} />
        </div>
      </div>
      <div class="info-box">
        <strong>اقتراحات الأقسام حسب نوع المتجر</strong>
        <SuggestionChips suggestions={api.suggestions} />
      </div>
      {recoveryOffered && (
        <div class="info-box" data-role="admin-security">
          <strong>أمان حساب المدير</strong>
          <p>يمكنك استعادة حساب المدير باستخدام تلجرام المدير وسؤال الاستعادة.</p>
          <button type="button" class="secondary" onClick={() => api.openModal('recovery')}>استعادة حساب المدير</button>
        </div>
      )}
      <div class="button-row">
        <button type="button" disabled={busy} onClick={() => void save()}>{launcherTexts.saveChanges}</button>
        <button type="button" class="secondary" disabled={busy} onClick={onClose}>{launcherTexts.cancel}</button>
      </div>
    </LauncherModal>
  );
}
