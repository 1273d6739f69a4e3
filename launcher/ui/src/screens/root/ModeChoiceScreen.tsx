import { SystemLogo } from '../../shell/brand';
import { Icon, type IconName } from '../../shell/icons';
import { TAGLINE } from '../../lib/texts';

interface ChoiceCardProps {
  icon: IconName;
  kicker: string;
  title: string;
  text: string;
  points: string[];
  onChoose: () => void;
}

function ChoiceCard({ icon, kicker, title, text, points, onChoose }: ChoiceCardProps) {
  return (
    <button type="button" class="launcher-card choice-card" onClick={onChoose}>
      <span class="choice-icon">
        <Icon name={icon} />
      </span>
      <span class="step-pill" dir="ltr">{kicker}</span>
      <span class="choice-title">{title}</span>
      <span class="choice-text">{text}</span>
      <span class="chip-row">
        {points.map((point) => (
          <span class="choice-point" key={point}>{point}</span>
        ))}
      </span>
    </button>
  );
}

export function ModeChoiceScreen({ installationId, onHost, onClient }: { installationId: string | null; onHost: () => void; onClient: () => void }) {
  return (
    <div class="mode-choice">
      <section class="launcher-card hero-card mode-hero">
        <div class="mode-brand">
          <SystemLogo className="mode-logo" />
          <p class="tagline">{TAGLINE}</p>
        </div>
        <div class="mode-divider" aria-hidden="true" />
        <div class="mode-text">
          <span class="eyebrow">تهيئة الجهاز</span>
          <h1>اختر طريقة استخدام هذا الجهاز</h1>
          <p>يمكننا إعداد هذا الجهاز كجهاز رئيسي للمتجر، أو ربطه بمتجر موجود مسبقًا كجهاز عميل.</p>
          <span class="installation-badge">
            معرّف التثبيت: <span class="ltr-fragment">{installationId || '-'}</span>
          </span>
        </div>
      </section>
      <section class="choice-grid">
        <ChoiceCard
          icon="monitor"
          kicker="Host Mode"
          title="إعداد متجر جديد على هذا الجهاز"
          text="هذا الجهاز سيصبح الجهاز الرئيسي للمخزن، وينشئ قاعدة البيانات، المدير الأول، ويشغّل السيرفر المحلي."
          points={['إعداد أولي كامل', 'تشغيل السيرفر', 'النسخ الاحتياطي']}
          onChoose={onHost}
        />
        <ChoiceCard
          icon="phone"
          kicker="Client Mode"
          title="ربط هذا الجهاز بمتجر موجود"
          text="هذا المسار مناسب لأجهزة الكاشير أو الأجهزة الإضافية، حيث يتم الاتصال بالمضيف فقط بدون إنشاء قاعدة بيانات محلية."
          points={['اتصال بالمضيف فقط', 'بدون إعداد متجر جديد', 'جاهز لتسجيل الدخول والعمل']}
          onChoose={onClient}
        />
      </section>
    </div>
  );
}
