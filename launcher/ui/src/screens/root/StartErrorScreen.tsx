import { useState } from 'preact/hooks';
import { BrandBadge } from '../../shell/brand';
import { Field } from '../../shell/Field';
import { PortInput } from '../../shell/PortInput';
import { BRAND_WORD } from '../../lib/texts';
import { otherPortHold, portFromField, portInPlaceOf } from '../../lib/serverPort';
import { TextLines } from '../../shell/TextLines';

export interface StartErrorProps {
  error: string;
  /** The port another program holds, when that is why the start failed: another can be chosen here. */
  takenPort: number | null;
  /** Every port found taken so far: none is offered. */
  portsFoundTaken: readonly number[];
  onRetry: () => void;
  onChooseMode: () => void;
  onStartOnPort: (port: number) => void;
}

export function StartErrorScreen({ error, takenPort, portsFoundTaken, onRetry, onChooseMode, onStartOnPort }: StartErrorProps) {
  return (
    <section class="launcher-card start-error-card">
      <div class="start-error-glow" aria-hidden="true" />
      <BrandBadge large danger>!</BrandBadge>
      <span class="eyebrow">{BRAND_WORD} | التشخيص</span>
      <h1>تعذر الوصول إلى النظام</h1>
      <p class="start-error-text preserve-lines"><TextLines text={error} /></p>
      {/* What the start went through: words, not buttons. */}
      <ul class="diagnosis-topics">
        <li>فحص الاتصال</li>
        <li>حالة السيرفر</li>
        <li>بيانات المتجر</li>
      </ul>
      {takenPort !== null && <OtherPort key={takenPort} taken={takenPort} alsoTaken={portsFoundTaken} onStart={onStartOnPort} />}
      <div class="button-row centered">
        <button type="button" class={takenPort !== null ? 'secondary' : undefined} onClick={onRetry}>إعادة المحاولة</button>
        <button type="button" class="secondary" onClick={onChooseMode}>اختيار وضع الجهاز</button>
      </div>
    </section>
  );
}

/** Another port for the server, checked as the wizard checks its port, and a start on it. */
function OtherPort({ taken, alsoTaken, onStart }: { taken: number; alsoTaken: readonly number[]; onStart: (port: number) => void }) {
  const [text, setText] = useState(() => String(portInPlaceOf(taken, alsoTaken)));
  const hold = otherPortHold(text, taken);
  const start = (event: Event) => {
    event.preventDefault();
    const port = portFromField(text);
    if (hold === null && port !== null) onStart(port);
  };
  return (
    <form class="other-port" data-role="other-port" onSubmit={start}>
      <p>يستخدم برنامج آخر على هذا الجهاز المنفذ {taken}. اختر منفذًا آخر لسيرفر {BRAND_WORD} وشغّله عليه، وسيُستخدم هذا المنفذ في كل تشغيل بعده.</p>
      <Field label="منفذ السيرفر المحلي">
        <PortInput value={text} onValue={setText} />
      </Field>
      {hold !== null && <p class="other-port-hold" data-role="port-hold" role="status">{hold}</p>}
      <button type="submit" disabled={hold !== null}>تشغيل السيرفر على هذا المنفذ</button>
    </form>
  );
}
