// The only screen of a client PC: the host's address, its test and the way into its system.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { Bullets, TextLines } from '../../shell/TextLines';
import { clientFailureText, HOST_EXAMPLE, HostFailure, hostFailureText, isNetworkFailure, refusalText } from '../../transport/hostFailure';
import { normalizeHostUrl, systemUrlOf } from '../../lib/urls';
import { BrandBadge } from '../../shell/brand';
import { DetailRow } from '../../shell/DetailRow';
import { Field } from '../../shell/Field';
import { Icon, type IconName } from '../../shell/icons';
import { supportContacts } from '../../shell/supportContacts';
import { LauncherToast, useToast } from '../../shell/Toast';
import { BRAND_WORD, MISSING, storeTypeLabel, type RichText } from '../../lib/texts';
import { backend } from '../../transport/backend';
import { isDesktopShell } from '../../transport/bridge';
import { checkHost, trustHost } from '../../transport/commands';
import { openOrTell } from '../../transport/external';
import type { HostCheck, LauncherConfig, RuntimeStatus, Storefront } from '../../transport/records';

export interface ClientScreenProps {
  config: LauncherConfig;
  /** Saves the host address into the configuration; rejects when the command refuses. */
  saveConnection: (baseUrl: string) => Promise<LauncherConfig>;
  resetDeviceMode: () => Promise<void>;
}

async function readHost(base: string): Promise<[Storefront, RuntimeStatus]> {
  const [front, status] = await Promise.allSettled([backend.hostStorefront(base), backend.hostHealth(base)]);
  if (front.status === 'rejected') throw front.reason;
  if (status.status === 'rejected') throw status.reason;
  return [front.value, status.value];
}

/**
 * The host's two public answers. When the web view gets no answer at all, the launcher looks at
 * the host itself: a host whose certificate chains to the root kept for it is trusted for the
 * web view by that look, and asked once more; anything else is a HostFailure.
 */
async function reachHost(base: string): Promise<[Storefront, RuntimeStatus]> {
  try {
    return await readHost(base);
  } catch (failure) {
    if (!isNetworkFailure(failure) || !isDesktopShell()) throw failure;
    const check = await checkHost(base).catch(() => null);
    if (check?.state !== 'trusted') throw new HostFailure(check, failure);
    try {
      return await readHost(base);
    } catch (again) {
      throw isNetworkFailure(again) ? new HostFailure(check, again) : again;
    }
  }
}

const asksForTrust = (check: HostCheck | null): check is HostCheck =>
  check !== null && (check.state === 'untrusted' || check.state === 'changed') && check.fingerprint !== null;

function CardTitle({ title, icon }: { title: string; icon: IconName }) {
  return (
    <div class="card-title-row">
      <h2>{title}</h2>
      <span class="title-accent">
        <Icon name={icon} small />
      </span>
    </div>
  );
}

export function ClientScreen({ config, saveConnection, resetDeviceMode }: ClientScreenProps) {
  const savedUrl = config.client_base_url;
  const [address, setAddress] = useState(savedUrl ?? '');
  const [busy, setBusy] = useState(false);
  const [storefront, setStorefront] = useState<Storefront | null>(null);
  const [health, setHealth] = useState<RuntimeStatus | null>(null);
  // A host to trust: the question, with why it is asked (in place of a notice, which would cover it).
  const [trustPrompt, setTrustPrompt] = useState<{ base: string; check: HostCheck; reason: RichText } | null>(null);
  const { toast, showToast, clearToast } = useToast();
  // Only the newest test may change what the screen holds and shows.
  const latestTest = useRef(0);

  const testHostConnection = useCallback(async (text: string, announce = true): Promise<boolean> => {
    const base = normalizeHostUrl(text);
    if (base === '') {
      showToast('أدخل رابط السيرفر المضيف أولًا.', 'error');
      return false;
    }
    const test = ++latestTest.current;
    const current = () => test === latestTest.current;
    setBusy(true);
    // A quiet test keeps the shown notice (the save's own) until it has an outcome to show.
    if (announce) clearToast();
    try {
      const [front, status] = await reachHost(base);
      if (!current()) return front.initialized;
      setTrustPrompt(null);
      setStorefront(front);
      setHealth(status);
      if (front.initialized) {
        if (announce) showToast('تم الاتصال بالسيرفر المضيف بنجاح.', 'success');
        return true;
      }
      showToast('تم الوصول للسيرفر، لكن المتجر على الجهاز المضيف غير مهيأ بعد.', 'info');
      return false;
    } catch (failure) {
      if (current()) {
        setStorefront(null);
        setHealth(null);
        const reason = clientFailureText(base, failure);
        if (failure instanceof HostFailure && asksForTrust(failure.check)) {
          setTrustPrompt({ base, check: failure.check, reason });
          clearToast();
        } else {
          setTrustPrompt(null);
          showToast(reason, 'error');
        }
      }
      return false;
    } finally {
      if (current()) setBusy(false);
    }
  }, [showToast, clearToast]);

  useEffect(() => {
    setAddress(savedUrl ?? '');
    if (savedUrl) void testHostConnection(savedUrl, false);
  }, [savedUrl, testHostConnection]);

  const save = async () => {
    if (!(await testHostConnection(address, false))) return;
    try {
      await saveConnection(normalizeHostUrl(address));
    } catch (failure) {
      showToast(refusalText('تعذر حفظ عنوان السيرفر المضيف.', failure), 'error');
      return;
    }
    showToast('تم حفظ عنوان السيرفر المضيف لهذا الجهاز.', 'success');
  };

  // The owner compared the fingerprint with the host's own: keep its root, then test again.
  const confirmTrust = async () => {
    if (!trustPrompt?.check.fingerprint) return;
    const { base, check } = trustPrompt;
    setBusy(true);
    let trusted = false;
    try {
      const answer = await trustHost(base, check.fingerprint!);
      trusted = answer.state === 'trusted';
      const reason = hostFailureText(answer, '');
      setTrustPrompt(asksForTrust(answer) ? { base, check: answer, reason } : null);
      if (!trusted && !asksForTrust(answer)) showToast(reason, 'error');
    } catch (failure) {
      showToast(refusalText('تعذر حفظ شهادة السيرفر المضيف على هذا الجهاز.', failure), 'error');
    } finally {
      setBusy(false);
    }
    if (trusted) await testHostConnection(base, true);
  };

  const openSystem = (url: string) => openOrTell(url, showToast);

  const systemUrl = systemUrlOf(address, savedUrl);
  const connected = storefront !== null;

  return (
    <div class="client-grid">
      <section class="launcher-card hero-card client-hero">
        <div class="hero-main">
          <BrandBadge>
            <Icon name="phone" />
          </BrandBadge>
          <div>
            <span class="eyebrow">{BRAND_WORD} | وضع العميل</span>
            <h1><bdi>{storefront?.store_name || 'جهاز عميل'}</bdi></h1>
            <p>
              <Bullets items={[storeTypeLabel(storefront?.store_type), storefront?.country || MISSING, storefront?.currency || MISSING]} />
            </p>
          </div>
        </div>
        <span class={connected ? 'server-state running' : 'server-state stopped'}>{connected ? 'متصل' : 'غير متصل'}</span>
      </section>

      {trustPrompt && (
        <section class="launcher-card trust-card" data-role="host-trust">
          <CardTitle title={trustPrompt.check.state === 'changed' ? 'تغيرت شهادة السيرفر المضيف' : 'الوثوق بالسيرفر المضيف'} icon="shield" />
          <p class="preserve-lines" data-role="host-trust-reason"><TextLines text={trustPrompt.reason} /></p>
          <p>إن تطابقت البصمة أدناه تمامًا مع ما يعرضه الجهاز المضيف فأكد الثقة؛ وإن اختلفت فلا تؤكد.</p>
          <p class="mini-note">بصمة شهادة الجذر (<span class="ltr-fragment">SHA-256</span>) للمضيف <span class="ltr-fragment">{trustPrompt.check.host}</span>:</p>
          <p class="ltr-fragment fingerprint" data-role="host-fingerprint">{trustPrompt.check.fingerprint}</p>
          <div class="button-row">
            <button type="button" disabled={busy} onClick={() => void confirmTrust()}>البصمة مطابقة: الوثوق بالمضيف</button>
            <button type="button" class="secondary" disabled={busy} onClick={() => setTrustPrompt(null)}>إلغاء</button>
          </div>
        </section>
      )}

      <section class="launcher-card">
        <CardTitle title="ربط الجهاز بالمتجر" icon="link" />
        <p>أدخل عنوان الجهاز المضيف مثل <span class="ltr-fragment">`{HOST_EXAMPLE}`</span> أو أي رابط داخلي متاح داخل الشبكة.</p>
        <Field label="رابط السيرفر المضيف">
          <input
            type="text"
            class="ltr-input"
            dir="ltr"
            value={address}
            placeholder={HOST_EXAMPLE}
            onInput={(event) => setAddress((event.target as HTMLInputElement).value)}
          />
        </Field>
        <div class="button-row top-space">
          <button type="button" disabled={busy} onClick={() => void testHostConnection(address, true)}>اختبار الاتصال</button>
          <button type="button" class="secondary" disabled={busy} onClick={() => void save()}>حفظ الاتصال</button>
          <button
            type="button"
            class="secondary"
            disabled={busy || systemUrl === null}
            onClick={() => { if (systemUrl) openSystem(systemUrl); }}
          >
            فتح النظام
          </button>
        </div>
      </section>

      <section class="launcher-card">
        <CardTitle title="حالة المضيف" icon="shield" />
        <div class="detail-list">
          <DetailRow label="الرابط المحفوظ:" value={savedUrl || 'غير محفوظ'} ltr={Boolean(savedUrl)} />
          <DetailRow label="حالة السيرفر:" value={health?.status || 'غير معروف'} />
        </div>
      </section>

      <section class="launcher-card">
        <CardTitle title="الدعم" icon="headset" />
        <div class="detail-list">
          <DetailRow label="تيليجرام:" value={supportContacts.telegramNumber} ltr />
          <DetailRow label="واتساب:" value={supportContacts.whatsappNumber} ltr />
          <DetailRow label="معرّف التثبيت:" value={config.installation_id || '-'} ltr />
        </div>
        <div class="button-row">
          <button type="button" class="secondary" onClick={() => openSystem(supportContacts.whatsappChatUrl)}>فتح واتساب</button>
          <button type="button" class="secondary" onClick={() => void resetDeviceMode()}>تغيير وضع الجهاز</button>
        </div>
      </section>

      <LauncherToast toast={toast} onClose={clearToast} />
    </div>
  );
}
