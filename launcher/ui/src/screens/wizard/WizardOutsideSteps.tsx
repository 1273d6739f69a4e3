// The wizard's steps that deal with things outside the form: the phone certificate and the
// manager's Telegram link.
import { useEffect, useRef, useState } from 'preact/hooks';
import { backend } from '../../transport/backend';
import type { ManagerTelegramSetupStatus } from '../../transport/records';
import { openOrTell } from '../../transport/external';
import { errorMessage } from '../../lib/failure';
import { certificateInstallUrl } from '../../lib/urls';
import { DEFAULT_SERVER_PORT, portFromField } from '../../lib/serverPort';
import { usableTelegramLink } from '../../lib/telegramLink';
import { useQrCode } from '../../shell/useQrCode';
import { Ltr } from '../../shell/TextLines';
import type { ToastRecord } from '../../shell/Toast';
import { ltrText, rich, type RichText } from '../../lib/texts';

export const MANAGER_LINK_POLL_MS = 3000;

/**
 * The phone's address of the backend as it answers now: its `/health` names the port it listens
 * on, where the network information names the stored port (8000 before setup), which another
 * program may hold while the server runs elsewhere. The network information when health says
 * nothing of it; the loopback address with the form's port when neither answers.
 */
async function phoneMobileUrl(port: number): Promise<string> {
  try {
    const listening = (await backend.health())?.local_https?.mobile_url;
    if (typeof listening === 'string' && listening !== '') return listening;
  } catch {
    // The network information may still answer.
  }
  try {
    const stored = (await backend.networkInfo())?.mobile_url;
    if (typeof stored === 'string' && stored !== '') return stored;
  } catch {
    // Neither answers: the loopback address below.
  }
  return `https://127.0.0.1:${port}/mobile-react/`;
}

/** The certificate page's address; read afresh each time step 3 is entered or its port changes. */
export function useCertificateUrl(active: boolean, portText: string): string {
  const [url, setUrl] = useState('');
  useEffect(() => {
    if (!active) return;
    let current = true;
    const port = portFromField(portText) ?? DEFAULT_SERVER_PORT;
    void phoneMobileUrl(port).then((mobileUrl) => { if (current) setUrl(certificateInstallUrl(mobileUrl)); });
    return () => { current = false; };
  }, [active, portText]);
  return url;
}

export function CertificateStep({ url, tell }: { url: string; tell: (text: RichText, tone: 'error') => void }) {
  const qr = useQrCode(url);
  return (
    <div class="wizard-wide">
      <div class="info-box">
        <strong>إعداد شهادة الماسح المحلي</strong>
        <p>امسح هذا الرمز من الموبايل مرة واحدة لتثبيت شهادة الثقة. بعدها سيعمل ماسح زنتيل على الشبكة المحلية عبر HTTPS بدون ngrok وبدون إنترنت.</p>
      </div>
      <div class="wizard-warnings">
        <div class="warning-box"><strong>تنبيه أساسي</strong><p>iPhone يستخدم Safari فقط، وAndroid يستخدم Google Chrome فقط.</p></div>
        <div class="warning-box"><strong>iPhone</strong><p>لا تستخدم Chrome على iPhone. إذا ظهرت رسالة أن الصفحة غير آمنة في Safari، اضغط إظهار التفاصيل ثم زيارة هذا الموقع.</p></div>
        <div class="warning-box"><strong>الشهادة</strong><p>لا تحذف شهادة زنتيل أو ملف الثقة من الموبايل بعد تفعيلها حتى لا تظهر رسالة الاتصال غير الآمن من جديد.</p></div>
      </div>
      <div class="qr-block">
        {qr ? <img class="qr-code" src={qr} alt="QR تثبيت شهادة زنتيل" /> : <div class="qr-code-placeholder">جاري تجهيز QR الشهادة</div>}
        <div class="qr-text">
          <p class="mini-note">iPhone: افتح الرابط من Safari، ثم اضغط زر تحميل ملف الثقة Profile من صفحة QR، ثم افتح Settings وستجد Install Profile أعلى الصفحة الرئيسية. ثبّت الملف، وبعدها اذهب إلى General → About → Certificate Trust Settings وفعّل Full Trust. لا تفتح الماسح قبل تفعيل الثقة.</p>
          <p class="mini-note">Android: استخدم Google Chrome لفتح رابط التثبيت والماسح، ولا تستخدم المتصفح الداخلي للتطبيقات. بعد التحميل ثبّت الشهادة كشهادة CA من إعدادات الأمان.</p>
          {url ? <p class="mini-note ltr-fragment" data-role="certificate-url">{url}</p> : <p class="mini-note">رابط شهادة الاتصال غير جاهز حاليًا</p>}
          <div class="button-row">
            <button type="button" class="secondary" disabled={!url} onClick={() => openOrTell(url, tell)}>فتح صفحة تثبيت الشهادة</button>
          </div>
        </div>
      </div>
    </div>
  );
}

export interface ManagerLink {
  status: ManagerTelegramSetupStatus | null;
  busy: boolean;
  request: () => void;
}

/**
 * The manager link status while step 5 is shown: one link request on entering, then a read every
 * 3 s. Answers are applied in the order their requests were sent, so a slow earlier answer never
 * replaces a newer one; leaving the step or the wizard drops every answer still on its way.
 */
export function useManagerLink(active: boolean, showToast: (text: RichText, tone: ToastRecord['tone']) => void): ManagerLink {
  const [status, setStatus] = useState<ManagerTelegramSetupStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const epoch = useRef(0);
  const sent = useRef(0);
  const applied = useRef(0);
  const toastRef = useRef(showToast);
  toastRef.current = showToast;

  const track = (call: () => Promise<ManagerTelegramSetupStatus>) => {
    const myEpoch = epoch.current;
    const order = ++sent.current;
    return call().then((answer) => {
      const fresh = myEpoch === epoch.current && order > applied.current;
      if (fresh) {
        applied.current = order;
        setStatus(answer);
      }
      return { answer, live: myEpoch === epoch.current };
    });
  };

  const request = () => {
    const myEpoch = epoch.current;
    setBusy(true);
    track(backend.createManagerLink).then(
      ({ answer, live }) => {
        if (!live) return;
        if (answer.bot_token_configured && !answer.bot_username) {
          toastRef.current('يجب إعداد بوت تلجرام قبل ربط تلجرام المدير.', 'error');
        } else if (!answer.bot_token_configured) {
          toastRef.current(rich`سيظهر QR، لكن الربط لن يكتمل حتى يكون ${ltrText('TELEGRAM_BOT_TOKEN')} موجودًا في النسخة.`, 'error');
        }
      },
      (failure) => {
        if (myEpoch === epoch.current) toastRef.current(errorMessage(failure, 'تعذر إنشاء رابط تلجرام المدير.'), 'error');
      },
    ).finally(() => {
      if (myEpoch === epoch.current) setBusy(false);
    });
  };

  const requestRef = useRef(request);
  requestRef.current = request;
  useEffect(() => {
    if (!active) return;
    requestRef.current();
    const timer = setInterval(() => {
      track(backend.managerLinkStatus).catch(() => undefined);
    }, MANAGER_LINK_POLL_MS);
    return () => {
      clearInterval(timer);
      epoch.current += 1;
      setBusy(false);
    };
  }, [active]);

  return { status, busy, request };
}

export function ManagerTelegramStep({ manager, tell }: { manager: ManagerLink; tell: (text: RichText, tone: 'error') => void }) {
  const { status, busy } = manager;
  const link = usableTelegramLink(status?.link, status?.bot_username) ?? '';
  const qr = useQrCode(link);
  return (
    <div class="wizard-column">
      <div class="info-box">
        <strong>تلجرام المدير</strong>
        <p>سيتم استخدام تلجرام المدير مع سؤال الاستعادة لحماية حساب المدير واستعادته عند نسيان بيانات الدخول.</p>
      </div>
      <div class="info-box" data-role="manager-link">
        <strong>{status?.linked ? 'تم ربط تلجرام المدير' : 'اربط حساب المدير الآن'}</strong>
        <p>{status?.manager_telegram_masked ? <span class="ltr-fragment">{status.manager_telegram_masked}</span> : 'افتح الرابط من حساب المدير في تلجرام ثم اضغط Start.'}</p>
        {status && status.bot_token_configured === false && (
          <div class="warning-box">QR ظاهر، لكن استقبال ضغط Start يحتاج توكن البوت داخل النسخة. أعد بناء النسخة مع إعدادات تلجرام أو تحقق من <Ltr text="TELEGRAM_BOT_TOKEN" />.</div>
        )}
        <div class="qr-block top-space">
          {qr ? <img class="qr-code" src={qr} alt="QR تلجرام المدير" /> : <div class="qr-code-placeholder">لا يوجد QR حاليًا</div>}
          <div class="qr-text">
            <p class="mini-note">يمكن فتح الرابط من نفس الجهاز أو مسح QR من موبايل المدير لربط الحساب بسرعة.</p>
            {link ? <p class="mini-note ltr-fragment">{link}</p> : <p class="mini-note">رابط الربط غير متاح حاليًا</p>}
          </div>
        </div>
        <div class="button-row top-space">
          <button type="button" disabled={!link} onClick={() => openOrTell(link, tell)}>فتح رابط تلجرام المدير</button>
          <button type="button" class="secondary" disabled={busy} onClick={manager.request}>
            {busy ? 'جارٍ التجهيز...' : 'تحديث حالة الربط'}
          </button>
        </div>
      </div>
    </div>
  );
}
