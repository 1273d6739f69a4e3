// The store's Telegram link, its sending settings and a test message to a customer.
import { useEffect, useRef, useState } from 'preact/hooks';
import { LauncherModal } from '../../shell/Modal';
import { launcherTexts, MISSING } from '../../lib/texts';
import { backend } from '../../transport/backend';
import type { LauncherCustomerRow, TelegramMode, TelegramSettings } from '../../transport/records';
import { openOrTell } from '../../transport/external';
import { errorMessage } from '../../lib/failure';
import { formatDateTime } from '../../lib/dateTime';
import { activatedCustomers, customerLabel, telegramModeLabel } from '../../lib/dashboardValues';
import { DetailCard, KeyValueRow, ModalStrip, TelegramEmblem } from '../../shell/DashboardParts';
import type { BusyAction, ShowToast } from '../../shell/dashboardState';

export const TELEGRAM_POLL_MS = 4000;

export interface TelegramModalProps {
  telegram: TelegramSettings | null;
  customers: LauncherCustomerRow[];
  busyAction: BusyAction | null;
  selectedCustomer: number | null;
  setSelectedCustomer: (id: number | null) => void;
  setTelegram: (settings: TelegramSettings, customers?: LauncherCustomerRow[]) => void;
  telegramLink: string;
  telegramQr: string;
  showToast: ShowToast;
  copyToClipboard: (text: string, success: string) => Promise<void>;
  refreshDashboard: () => Promise<void>;
  /** Counts the refreshes of the dashboard that were kept. */
  refreshCount: number;
  runBusy: (action: BusyAction, work: () => Promise<void>) => Promise<void>;
  onClose: () => void;
}

export function TelegramModal({ onClose, ...api }: TelegramModalProps) {
  const settings = api.telegram;
  const [autoSend, setAutoSend] = useState(settings?.telegram_auto_send ?? false);
  const [mode, setMode] = useState<TelegramMode>(settings?.telegram_mode === 'text' ? 'text' : 'pdf');
  const apiRef = useRef(api);
  apiRef.current = api;

  // Set once the owner changes a choice, until a save stores it: a read that was on its way when
  // the owner chose (the opening poll, the dashboard's refresh) never takes the choice back.
  const chosen = useRef(false);
  const takeSaved = (saved: { telegram_auto_send: boolean; telegram_mode: string }) => {
    setAutoSend(saved.telegram_auto_send === true);
    setMode(saved.telegram_mode === 'text' ? 'text' : 'pdf');
  };

  // Each refresh of the dashboard brings the saved values back into the choices the owner has
  // not changed.
  const seenRefresh = useRef(api.refreshCount);
  useEffect(() => {
    if (seenRefresh.current === api.refreshCount) return;
    seenRefresh.current = api.refreshCount;
    if (apiRef.current.telegram && !chosen.current) takeSaved(apiRef.current.telegram);
  }, [api.refreshCount]);

  useEffect(() => {
    let open = true;
    let first = true;
    const poll = async () => {
      let answer;
      try {
        answer = await Promise.all([backend.telegramSettings(), backend.customers()]);
      } catch {
        return;
      }
      if (!open) return;
      const [fresh, customers] = answer;
      // Only the poll made at opening sets the choices; later ones keep what the owner changed.
      if (first && !chosen.current) takeSaved(fresh);
      first = false;
      apiRef.current.setTelegram(fresh, Array.isArray(customers) ? customers : []);
    };
    void poll();
    const timer = setInterval(() => void poll(), TELEGRAM_POLL_MS);
    return () => {
      open = false;
      clearInterval(timer);
    };
  }, []);

  const busy = api.busyAction !== null;
  const link = api.telegramLink;

  const save = () => settings && api.runBusy('telegram', async () => {
    try {
      const saved = await backend.saveTelegramSettings({
        telegram_enabled: settings.store_linked ? true : settings.telegram_enabled,
        telegram_auto_send: autoSend,
        telegram_mode: mode,
      });
      api.setTelegram(saved);
      chosen.current = false;
      takeSaved(saved);
      await api.refreshDashboard();
      api.showToast('تم حفظ إعدادات التلجرام.', 'success');
    } catch (failure) {
      api.showToast(errorMessage(failure, 'تعذر حفظ إعدادات التلجرام.'), 'error');
    }
  });

  const sendTest = () => api.selectedCustomer !== null && api.runBusy('telegram-test', async () => {
    try {
      await backend.telegramTest(api.selectedCustomer as number);
      api.showToast('تم إرسال رسالة اختبار بنجاح.', 'success');
    } catch (failure) {
      api.showToast(errorMessage(failure, 'تعذر إرسال رسالة الاختبار.'), 'error');
    }
  });

  if (!settings) {
    return (
      <LauncherModal title={launcherTexts.manageTelegram} onClose={onClose}>
        <p>{launcherTexts.noTelegramSettings}</p>
      </LauncherModal>
    );
  }

  const label = settings.store_linked ? launcherTexts.linked : launcherTexts.notLinked;
  const activated = activatedCustomers(api.customers);

  return (
    <LauncherModal title={launcherTexts.manageTelegram} onClose={onClose}>
      <ModalStrip centered kicker="حالة التكامل" title={<span data-role="telegram-title">{label}</span>}
        text={link ? 'يتم تفعيل المتجر تلقائيًا بعد فتح رابط البوت من المدير والضغط على Start.' : 'رابط التفعيل غير متاح حاليًا.'}
        side={<TelegramEmblem size={112} />} />
      <div class="detail-cards">
        <DetailCard title="ربط المتجر والإعدادات">
          <KeyValueRow label="الحالة" value={label} />
          <KeyValueRow label="اسم البوت" value={settings.bot_username ? `@${settings.bot_username}` : MISSING} ltr />
          <KeyValueRow label="رابط التفعيل" value={link || MISSING} ltr />
          <KeyValueRow label="حساب الربط" value={settings.store_linked_username ? `@${settings.store_linked_username}` : MISSING} ltr />
          <KeyValueRow label="وقت الربط" value={<span data-role="linked-at">{formatDateTime(settings.store_linked_at)}</span>} />
          <label class="switch-row">
            <input type="checkbox" checked={autoSend} onChange={(e) => { chosen.current = true; setAutoSend(e.currentTarget.checked); }} />
            <span>إرسال تلقائي</span>
          </label>
          <label class="switch-row">
            <span>نمط الإرسال</span>
            <select value={mode} onChange={(e) => { chosen.current = true; setMode(e.currentTarget.value === 'text' ? 'text' : 'pdf'); }}>
              <option value="pdf">PDF</option>
              <option value="text">نصي</option>
            </select>
          </label>
          <div class="info-box">افتح رابط البوت أو امسح QR من حساب المدير، ثم اضغط Start. ستتحدث الحالة هنا تلقائيًا.</div>
          <div class="button-row">
            <button type="button" disabled={busy} onClick={() => void save()}>{launcherTexts.saveChanges}</button>
            <button type="button" class="secondary" disabled={!link} onClick={() => openOrTell(link, api.showToast)}>فتح الرابط</button>
            <button type="button" class="secondary" disabled={!link} onClick={() => void api.copyToClipboard(link, 'تم نسخ رابط التفعيل.')}>نسخ الرابط</button>
          </div>
        </DetailCard>
        <DetailCard title="ربط المتجر واختبار العملاء">
          <div class="qr-block">
            {api.telegramQr ? <img class="qr-code" src={api.telegramQr} alt="QR" /> : <div class="qr-code-placeholder">لا يوجد QR حاليًا</div>}
            <div class="qr-text">
              <p class="mini-note">القائمة المجاورة مخصصة للعملاء المفعلين لاستلام الفواتير، وليست لتفعيل المتجر نفسه.</p>
              <p class="mini-note" data-role="mode-note">نمط الإرسال الحالي: {telegramModeLabel(mode)}</p>
              <select data-role="customers" disabled={activated.length === 0} value={api.selectedCustomer ?? ''}
                onChange={(e) => api.setSelectedCustomer(Number(e.currentTarget.value))}>
                {activated.length === 0
                  ? <option value="">لا يوجد عملاء مفعلون حاليًا</option>
                  : activated.map((row) => <option key={row.id} value={row.id}>{customerLabel(row)}</option>)}
              </select>
              <button type="button" class="secondary" disabled={api.selectedCustomer === null || busy} onClick={() => void sendTest()}>إرسال رسالة اختبار</button>
            </div>
          </div>
        </DetailCard>
      </div>
    </LauncherModal>
  );
}
