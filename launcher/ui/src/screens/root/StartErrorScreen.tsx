import { BrandBadge } from '../../shell/brand';
import { BRAND_WORD } from '../../lib/texts';
import { TextLines } from '../../shell/TextLines';

export function StartErrorScreen({ error, onRetry, onChooseMode }: { error: string; onRetry: () => void; onChooseMode: () => void }) {
  return (
    <section class="launcher-card start-error-card">
      <div class="start-error-glow" aria-hidden="true" />
      <BrandBadge large danger>!</BrandBadge>
      <span class="eyebrow">{BRAND_WORD} | التشخيص</span>
      <h1>تعذر الوصول إلى النظام</h1>
      <p class="start-error-text preserve-lines"><TextLines text={error} /></p>
      <div class="chip-row">
        <span class="step-pill">فحص الاتصال</span>
        <span class="step-pill">حالة السيرفر</span>
        <span class="step-pill">بيانات المتجر</span>
      </div>
      <div class="button-row centered">
        <button type="button" onClick={onRetry}>إعادة المحاولة</button>
        <button type="button" class="secondary" onClick={onChooseMode}>اختيار وضع الجهاز</button>
      </div>
    </section>
  );
}
