// Support contacts and where the data lives.
import { LauncherModal } from '../../shell/Modal';
import { supportContacts } from '../../shell/supportContacts';
import { launcherTexts, MISSING } from '../../shell/texts';
import { DetailCard, KeyValueRow, ModalStrip } from '../dashboard/DashboardParts';
import type { DashboardApi } from '../dashboard/dashboardState';

export function SupportModal({ api, onClose }: { api: DashboardApi; onClose: () => void }) {
  const { paths } = api.data;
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
