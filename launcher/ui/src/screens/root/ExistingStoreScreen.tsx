import { DetailRow as Row } from '../../shell/DetailRow';
import { BRAND_WORD } from '../../lib/texts';
import type { StoreProfile } from '../../transport/records';

export function ExistingStoreScreen({ store, onOpen, onWipe, onBack }: {
  store: StoreProfile | null;
  onOpen: () => void;
  onWipe: () => void;
  onBack: () => void;
}) {
  return (
    <section class="launcher-card existing-store-card">
      <header class="card-header">
        <div>
          <span class="eyebrow">{BRAND_WORD} | وضع الاستضافة</span>
          <h1>يوجد متجر محفوظ مسبقًا على هذا الجهاز</h1>
          <p>إعادة تثبيت اللانشر لا تحذف بيانات المتجر المحلية تلقائيًا. لذلك قبل إنشاء متجر جديد، اختر ما إذا كنت تريد فتح المتجر الحالي أو مسح بيانات هذا الجهاز والبدء من جديد.</p>
        </div>
        <span class="dashboard-badge">تم العثور على بيانات سابقة</span>
      </header>
      <div class="detail-list">
        <Row label="اسم المتجر الحالي:" value={store?.store_name} />
        <Row label="معرّف المتجر:" value={store?.store_id} ltr />
        <Row label="الدولة:" value={store?.country} />
        <Row label="العملة:" value={store?.currency} />
      </div>
      <div class="info-box">
        <strong>مهم</strong>
        <p>خيار البدء من جديد سيحذف قاعدة بيانات هذا الجهاز وملفات الشعار، لكنه لن يحذف النسخ الاحتياطية المحفوظة.</p>
      </div>
      <div class="button-row top-space">
        <button type="button" onClick={onOpen}>فتح المتجر الحالي</button>
        <button type="button" class="secondary" onClick={onWipe}>مسح بيانات هذا الجهاز والبدء بمتجر جديد</button>
        <button type="button" class="secondary" onClick={onBack}>رجوع</button>
      </div>
    </section>
  );
}
