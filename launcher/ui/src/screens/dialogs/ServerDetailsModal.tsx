// Access links, run data and the phone certificate of the local server.
import { LauncherModal } from '../../shell/Modal';
import { TextLines } from '../../shell/TextLines';
import { httpsStateLabel, launcherTexts, ltrText, MISSING, rich } from '../../lib/texts';
import { useEffect, useState } from 'preact/hooks';
import { hostRootFingerprint } from '../../transport/commands';
import { serverStatusLabel } from '../../lib/dashboardValues';
import { DetailCard, KeyValueRow, ModalStrip, StatusPill } from '../../shell/DashboardParts';
import type { BusyAction } from '../../shell/dashboardState';
import type { NetworkInfo, RuntimeStatus, ServerStatus } from '../../transport/records';

export interface ServerDetailsModalProps {
  server: ServerStatus;
  network: NetworkInfo;
  health: RuntimeStatus | null;
  busyAction: BusyAction | null;
  serverActive: boolean;
  secureMobileLink: string | null;
  certificateLink: string;
  certificateQr: string;
  /** Opens the cash-desk system, or says why it cannot. */
  openSystem: () => void;
  openLink: (url: string) => void;
  copyToClipboard: (text: string, success: string) => Promise<void>;
  refreshDashboard: () => Promise<void>;
  runServerAction: (action: 'start' | 'restart' | 'stop') => Promise<void>;
  onClose: () => void;
}

export function ServerDetailsModal({ onClose, server, network, health, ...api }: ServerDetailsModalProps) {
  const https = health?.local_https ?? null;
  const busy = api.busyAction !== null;
  // What a client PC shows before it trusts this host: the owner compares the two.
  const [fingerprint, setFingerprint] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    hostRootFingerprint().then((value) => { if (live) setFingerprint(value); }, () => { if (live) setFingerprint(null); });
    return () => { live = false; };
  }, []);
  return (
    <LauncherModal title={launcherTexts.serverDetails} onClose={onClose}>
      <ModalStrip kicker="حالة التشغيل" title={serverStatusLabel(server.status)}
        text={<span class="preserve-lines"><TextLines text={server.error || 'يمكنك من هنا مراجعة روابط الوصول ومعلومات التشغيل.'} /></span>}
        side={<StatusPill label={serverStatusLabel(server.status)} tone={server.status} />} />
      <div class="detail-cards">
        <DetailCard title="روابط الوصول">
          <KeyValueRow label="الرابط المحلي" value={server.url} ltr />
          <KeyValueRow label="رابط الويب الداخلي" value={network.desktop_url} ltr />
          <KeyValueRow label="رابط الموبايل الداخلي" value={network.mobile_url} ltr />
          <KeyValueRow label="رابط الموبايل الآمن" value={api.secureMobileLink ?? 'غير متاح'} ltr={api.secureMobileLink !== null} />
        </DetailCard>
        <DetailCard title="بيانات التشغيل" data-role="run-data">
          <KeyValueRow label={rich`عنوان ${ltrText('IP')} الداخلي`} value={network.lan_ip} ltr />
          <KeyValueRow label={rich`رقم العملية ${ltrText('PID')}`} value={server.pid ?? MISSING} ltr />
          {https?.status != null && <KeyValueRow label={rich`حالة ${ltrText('HTTPS')} المحلي`} value={httpsStateLabel(https.status)} />}
          {https?.lan_ip != null && <KeyValueRow label={rich`${ltrText('IP')} الاتصال الآمن`} value={https.lan_ip} ltr />}
          {server.error && <KeyValueRow label="رسالة الخطأ" value={<span class="preserve-lines"><TextLines text={server.error} /></span>} />}
        </DetailCard>
        <DetailCard title="ثقة أجهزة العملاء" data-role="root-fingerprint">
          <p class="mini-note">يعرض جهاز العميل هذه البصمة قبل أن يثق بهذا السيرفر؛ يجب أن تتطابق تمامًا.</p>
          <p class="ltr-fragment fingerprint">{fingerprint ?? MISSING}</p>
        </DetailCard>
      </div>
      {https && https.active === false && (
        <div class="warning-box" data-role="scanner-link-box">
          <strong>رابط الماسح يحتاج تحديث</strong>
          <p class="preserve-lines"><TextLines text={https.message || 'الموبايل غير جاهز حاليًا'} /></p>
          {https.restart_required === true && (
            <button type="button" disabled={busy || !api.serverActive} onClick={() => void api.runServerAction('restart')}>تحديث اتصال الماسح</button>
          )}
        </div>
      )}
      <div class="info-box">
        <strong>تثبيت شهادة الماسح المحلي</strong>
        <div class="qr-block top-space">
          {api.certificateQr
            ? <img class="qr-code" src={api.certificateQr} alt="QR تثبيت شهادة زنتيل" />
            : <div class="qr-code-placeholder">جاري تجهيز QR الشهادة</div>}
          <div class="qr-text">
            <div class="warning-box">تنبيه أساسي: iPhone يستخدم Safari فقط، وAndroid يستخدم Google Chrome فقط. لا تستخدم Chrome على iPhone ولا المتصفح الداخلي للتطبيقات على Android.</div>
            <div class="warning-box">تنبيه iPhone: عند فتح QR قد تظهر رسالة أن الصفحة غير آمنة. اضغط إظهار التفاصيل ثم زيارة هذا الموقع مرة واحدة فقط حتى تظهر صفحة تنزيل شهادة زنتيل.</div>
            <div class="warning-box">لا تحذف شهادة زنتيل أو ملف الثقة من الموبايل بعد تفعيلها؛ حذفها سيعيد رسالة الاتصال غير الآمن وستحتاج لتثبيتها وتفعيلها من جديد.</div>
            <p class="mini-note">هذا QR خاص بتثبيت شهادة الثقة فقط. QR الماسح من شاشة الكاشير يبقى رابط الماسح المباشر.</p>
            <p class="mini-note">iPhone: اضغط زر تحميل ملف الثقة Profile من صفحة QR، ثم افتح Settings وستجد Install Profile أعلى الصفحة الرئيسية. بعد التثبيت اذهب إلى General → About → Certificate Trust Settings وفعّل Full Trust.</p>
            <p class="mini-note">Android: استخدم Google Chrome لفتح رابط التثبيت والماسح، ثم ثبّت الشهادة كشهادة CA من إعدادات الأمان.</p>
            <p class="mini-note ltr-fragment" data-role="certificate-link">{api.certificateLink}</p>
          </div>
        </div>
      </div>
      <div class="button-row">
        <button type="button" disabled={!api.serverActive} onClick={api.openSystem}>فتح النظام</button>
        <button type="button" class="secondary" onClick={() => void api.refreshDashboard()}>إعادة فحص السيرفر</button>
        <button type="button" class="secondary" onClick={() => api.openLink(api.certificateLink)}>فتح صفحة تثبيت الشهادة</button>
        <button type="button" class="secondary" onClick={() => void api.copyToClipboard(api.certificateLink, 'تم نسخ رابط تثبيت الشهادة.')}>نسخ رابط تثبيت الشهادة</button>
        <button type="button" class="secondary" onClick={() => void api.copyToClipboard(network.desktop_url, 'تم نسخ رابط الويب.')}>نسخ رابط الويب</button>
        <button type="button" class="secondary" onClick={() => void api.copyToClipboard(network.mobile_url, 'تم نسخ رابط الموبايل الداخلي.')}>نسخ رابط الموبايل الداخلي</button>
        <button type="button" class="secondary" disabled={!api.secureMobileLink}
          onClick={() => api.secureMobileLink && void api.copyToClipboard(api.secureMobileLink, 'تم نسخ رابط الموبايل.')}>نسخ رابط الموبايل</button>
      </div>
    </LauncherModal>
  );
}
