// Support contacts and where the data lives.
import { LauncherModal } from '../../shell/Modal';
import { supportContacts } from '../../shell/supportContacts';
import { launcherTexts, MISSING } from '../../lib/texts';
import { DetailCard, KeyValueRow, ModalStrip } from '../../shell/DashboardParts';
import type { AppPaths } from '../../transport/records';

export interface SupportModalProps {
  paths: AppPaths;
  /** Opens an address in the browser, or tells the owner to open it by hand. */
  openLink: (url: string) => void;
  resetDeviceMode: () => void;
  onClose: () => void;
}

export function SupportModal({ onClose, paths, ...api }: SupportModalProps) {
  return (
    <LauncherModal title={launcherTexts.support} onClose={onClose}>
      <ModalStrip kicker="قنوات المساعدة" title="الدعم الفني وبيانات النظام" text="كل ما تحتاجه للوصول السريع للدعم أو مراجعة مسارات الملفات." />
      <div class="detail-cards">
        <DetailCard title="قنوات التواصل">
          <KeyValueRow label="تيلجرام" value={supportContacts.telegramNumber} ltr />
          <KeyValueRow label="واتساب" value={supportContacts.whatsappNumber} ltr />
        </DetailCard>
        <DetailCard title="مسارات البيانات">
          <KeyValueRow label="مسار قاعدة البيانات" value={paths.database_path || MISSING} ltr />
          <KeyValueRow label="مجلد النسخ" value={paths.backups_dir || MISSING} ltr />
        </DetailCard>
      </div>
      <div class="button-row">
        <button type="button" onClick={() => api.openLink(supportContacts.whatsappChatUrl)}>فتح واتساب</button>
        <button type="button" class="secondary" onClick={api.resetDeviceMode}>تغيير وضع الجهاز</button>
      </div>
    </LauncherModal>
  );
}
