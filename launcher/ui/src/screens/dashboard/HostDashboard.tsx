// The host PC's main screen once the store is set up.
import { useEffect, useRef, useState } from 'preact/hooks';
import { createBackup, restartServer, startServer, stopServer } from '../../transport/commands';
import type { LauncherConfig, LauncherStatus, ServerStatus } from '../../transport/records';
import { openOrTell } from '../../transport/external';
import { certificateInstallUrl } from '../../lib/urls';
import { countryCurrencyLine, isServerActive, serverStatusLabel } from '../../lib/dashboardValues';
import { usableTelegramLink } from '../../lib/telegramLink';
import { launcherTexts, ltrText, rich, type RichText, storeTypeLabel, TAGLINE, SYSTEM_LOGO_ALT, BRAND_WORD } from '../../lib/texts';
import { LauncherToast, type ToastRecord } from '../../shell/Toast';
import { Bullets } from '../../shell/TextLines';
import { useQrCode } from '../../shell/useQrCode';
import { Icon } from '../../shell/icons';
import { StoreLogo, systemLogoUrl as systemLogo } from '../../shell/brand';
import { ActionTile, StatusPill, SummaryCardHeader, TelegramEmblem } from '../../shell/DashboardParts';
import { keptServerStatus, type BusyAction, type ModalKey, type ToastTone } from '../../shell/dashboardState';
import { useScannerWatch } from './useScannerWatch';
import { useDashboardData } from './useDashboardData';
import { useStoreForm } from './useStoreForm';
import type { RootMemory } from '../../shell/rootMemory';
import { ServerDetailsModal } from '../dialogs/ServerDetailsModal';
import { SupportModal } from '../dialogs/SupportModal';
import { StoreDataModal } from '../dialogs/StoreDataModal';
import { RecoveryModal } from '../dialogs/RecoveryModal';
import { TelegramModal } from '../dialogs/TelegramModal';
import './dashboard.css';

export interface HostDashboardProps {
  /** The launcher status that the root screen loaded (`initialized` is true). */
  launcherStatus: LauncherStatus;
  /** The launcher configuration (installation id, mode "host"). */
  config: LauncherConfig;
  /** Reload under the splash without starting the backend; the dashboard is rebuilt afterwards. */
  reload: () => Promise<void>;
  /** Back to the mode choice (stops the backend first). */
  resetDeviceMode: () => Promise<void>;
  /** The pending success notice and the scanner watch memory. */
  memory: RootMemory;
}

const COMMAND_FAILED = 'تعذر تنفيذ الأمر.';
const FRONTEND_MISSING = 'واجهة الكاشير غير مثبتة على هذا الجهاز، لذلك لا يوجد نظام لفتحه بعد. ثبّت واجهة الكاشير أو اطلب ذلك من الدعم الفني.';

export function HostDashboard(props: HostDashboardProps) {
  const { launcherStatus: status, reload, resetDeviceMode } = props;
  const port = status.server_port;
  const store = status.store;
  const {
    data, update: setData, refresh: refreshDashboard, refreshCount, selectedCustomer, setSelectedCustomer, setTelegram,
  } = useDashboardData(port, `${status.initialized}|${store?.updated_at ?? ''}`);
  const [busyAction, setBusyActionState] = useState<BusyAction | null>(null);
  const busyRef = useRef<BusyAction | null>(null);
  const [toast, setToast] = useState<ToastRecord | null>(null);
  const [modal, setModal] = useState<ModalKey | null>(null);
  const { storeForm, setStoreForm, suggestions, setLogoPreview, logoShown: logo } = useStoreForm(store);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => { mounted.current = false; };
  }, []);

  const setBusy = (action: BusyAction | null) => {
    busyRef.current = action;
    setBusyActionState(action);
  };
  const showToast = (text: RichText, tone: ToastTone = 'info') => setToast({ text, tone });

  const { memory } = props;
  useEffect(() => {
    const notice = memory.takePendingNotice();
    if (notice) setToast(notice);
  }, [memory]);

  const copyToClipboard = async (text: string, success: string) => {
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(text);
      showToast(success, 'success');
    } catch {
      showToast(launcherTexts.copyFailed, 'error');
    }
  };

  const runBusy = async (action: BusyAction, work: () => Promise<void>) => {
    setBusy(action);
    setToast(null);
    try {
      await work();
    } finally {
      if (busyRef.current === action) setBusy(null);
    }
  };

  const reloadWithNotice = async (notice: string) => {
    memory.setPendingNotice({ text: notice, tone: 'success' });
    await reload();
  };

  const runServerAction = (action: 'start' | 'restart' | 'stop') => runBusy(action, async () => {
    let answer: ServerStatus;
    try {
      answer = keptServerStatus(action === 'start' ? await startServer(port) : action === 'restart' ? await restartServer(port) : await stopServer());
    } catch {
      showToast(COMMAND_FAILED, 'error');
      return;
    }
    if (!mounted.current) return;
    setData((old) => ({ ...old, server: answer, ...(action === 'stop' ? { health: null } : {}) }));
    if (action === 'stop') {
      showToast('تم إيقاف السيرفر.', 'success');
      return;
    }
    if (answer.status === 'error') {
      showToast(answer.error || COMMAND_FAILED, 'error');
      return;
    }
    await reloadWithNotice(action === 'start' ? 'تم تشغيل السيرفر.' : 'تم تحديث اتصال الماسح. امسح QR جديد من شاشة الكاشير.');
  });

  useScannerWatch({
    enabled: status.initialized && data.server.status === 'running',
    port,
    memory: memory.scannerWatch,
    busyRef,
    setBusy,
    isMounted: () => mounted.current,
    onReads: (health, network) => setData((old) => ({ ...old, health, ...(network ? { network } : {}) })),
    // A backend that is not running has no health to show: its last reading would say "ready".
    onServer: (server) => setData((old) => ({
      ...old, server: keptServerStatus(server), ...(server.status === 'running' ? {} : { health: null }),
    })),
    showToast,
    reloadWithNotice,
  });

  const backup = () => runBusy('backup', async () => {
    try {
      const path = await createBackup();
      showToast(path ? rich`تم إنشاء نسخة احتياطية في: ${ltrText(path)}` : 'تم إنشاء النسخة الاحتياطية.', 'success');
    } catch {
      showToast('تعذر إنشاء النسخة الاحتياطية.', 'error');
    }
  });

  const serverActive = isServerActive(data.server.status);
  const storeName = store?.store_name || launcherTexts.noStoreName;
  const typeLine = [storeTypeLabel(store?.store_type), countryCurrencyLine(store)];
  const https = data.health?.local_https ?? null;
  const secureMobileLink = https?.mobile_url || data.network.mobile_url || null;
  const certificateLink = certificateInstallUrl(secureMobileLink ?? data.network.mobile_url);
  const certificateQr = useQrCode(certificateLink);
  const telegramLink = usableTelegramLink(data.telegram?.link, data.telegram?.bot_username) ?? '';
  const telegramQr = useQrCode(telegramLink);
  const telegramLinked = data.telegram?.store_linked === true;

  // The cash-desk front end is a separate product: without it the address answers 404. The
  // health document names the folder actually served; the status only the bundled one.
  const openSystem = () => {
    const built = data.health?.frontend?.desktop_built ?? status.runtime?.frontend_built;
    if (built === false) showToast(FRONTEND_MISSING, 'error');
    else openOrTell(data.server.url, showToast);
  };

  const openLink = (url: string) => openOrTell(url, showToast);
  const clearToast = () => setToast(null);

  return (
    <div class="host-dashboard">
      <section class="launcher-card dashboard-header">
        <div class="dashboard-brand">
          <img class="dashboard-system-logo" src={systemLogo} alt={SYSTEM_LOGO_ALT} />
          <p class="dashboard-tagline">{TAGLINE}</p>
        </div>
        <span class="dashboard-divider" aria-hidden="true" />
        <div class="dashboard-store">
          <span class="store-logo-tile"><StoreLogo src={logo} role="header-logo" /></span>
          <div class="dashboard-store-text">
            <h1 data-role="store-name"><bdi>{storeName}</bdi></h1>
            <p data-role="store-line"><Bullets items={typeLine} /></p>
            <div class="dashboard-badge-row"><span class="dashboard-badge" dir="ltr">{launcherTexts.hostMode}</span></div>
          </div>
        </div>
      </section>

      <div class="summary-cards">
        <section class="launcher-card summary-card" data-role="store-card">
          <SummaryCardHeader title="هوية المتجر" icon={<Icon name="store" />} />
          <div class="store-card-body">
            <div>
              <p class="store-card-name"><bdi>{storeName}</bdi></p>
              <p><bdi>{storeTypeLabel(store?.store_type)}</bdi></p>
              <p class="muted"><bdi>{countryCurrencyLine(store)}</bdi></p>
            </div>
            <span class="store-logo-tile"><StoreLogo src={logo} role="store-card-logo" /></span>
          </div>
          <button type="button" class="full-width-button" onClick={() => setModal('store')}>{launcherTexts.editStore}</button>
        </section>

        <section class="launcher-card summary-card" data-role="server-card">
          <SummaryCardHeader title="السيرفر" icon={<Icon name="server" />} />
          <StatusPill label={serverStatusLabel(data.server.status)} tone={data.server.status} />
          <div class="server-buttons">
            <button type="button" disabled={busyAction !== null || serverActive} onClick={() => void runServerAction('start')}>تشغيل</button>
            {https?.restart_required === true && (
              <button type="button" class="secondary" disabled={busyAction !== null || !serverActive}
                onClick={() => void runServerAction('restart')}>تحديث اتصال الماسح</button>
            )}
            <button type="button" class="secondary danger-soft" disabled={busyAction !== null || !serverActive}
              onClick={() => void runServerAction('stop')}>إيقاف</button>
            <button type="button" class="secondary" onClick={() => setModal('server')}>{launcherTexts.serverDetails}</button>
          </div>
        </section>

        <section class="launcher-card summary-card" data-role="telegram-card">
          <SummaryCardHeader title="التلجرام" icon={<Icon name="send" />} />
          <div class="telegram-card-body">
            <TelegramEmblem size={98} />
            <StatusPill label={telegramLinked ? launcherTexts.linked : launcherTexts.notLinked} tone={telegramLinked ? 'running' : 'stopped'} />
          </div>
          <button type="button" class="full-width-button" onClick={() => setModal('telegram')}>{launcherTexts.manageTelegram}</button>
        </section>
      </div>

      <section class="launcher-card quick-actions">
        <SummaryCardHeader title="إجراءات سريعة" icon={<Icon name="play" />} />
        <div class="action-tiles">
          <ActionTile title={launcherTexts.support} icon={<Icon name="headset" />} onClick={() => setModal('support')} />
          <ActionTile title={launcherTexts.backup} icon={<Icon name="upload" />} disabled={busyAction !== null} onClick={() => void backup()} />
          <ActionTile title={launcherTexts.copyClientLink} icon={<Icon name="link" />}
            onClick={() => void copyToClipboard(data.network.desktop_url, 'تم نسخ رابط العميل.')} />
          <ActionTile title={launcherTexts.openSystem} icon={<Icon name="play" />} highlighted disabled={!serverActive}
            onClick={openSystem} />
        </div>
      </section>

      <footer class="launcher-card dashboard-footer">
        <button type="button" class="round-help" aria-label={launcherTexts.support} onClick={() => setModal('support')}>?</button>
        <p>جميع الحقوق محفوظة © {new Date().getFullYear()} {BRAND_WORD}</p>
        <span />
      </footer>

      {modal === 'support' && (
        <SupportModal paths={data.paths} openLink={openLink} resetDeviceMode={() => void resetDeviceMode()}
          onClose={() => setModal(null)} />
      )}
      {modal === 'server' && (
        <ServerDetailsModal server={data.server} network={data.network} health={data.health} busyAction={busyAction}
          serverActive={serverActive} secureMobileLink={secureMobileLink} certificateLink={certificateLink}
          certificateQr={certificateQr} openSystem={openSystem} openLink={openLink} copyToClipboard={copyToClipboard}
          refreshDashboard={refreshDashboard} runServerAction={runServerAction} onClose={() => setModal(null)} />
      )}
      {modal === 'store' && (
        <StoreDataModal status={status} busyAction={busyAction} storeForm={storeForm} setStoreForm={setStoreForm}
          suggestions={suggestions} logoShown={logo} setLogoPreview={setLogoPreview} showToast={showToast}
          clearToast={clearToast} runBusy={runBusy} openModal={setModal} reloadWithNotice={reloadWithNotice}
          onClose={() => setModal(null)} />
      )}
      {modal === 'recovery' && (
        <RecoveryModal recovery={data.recovery} showToast={showToast} refreshDashboard={refreshDashboard}
          onClose={() => setModal('store')} />
      )}
      {modal === 'telegram' && (
        <TelegramModal telegram={data.telegram} customers={data.customers} busyAction={busyAction}
          selectedCustomer={selectedCustomer} setSelectedCustomer={setSelectedCustomer} setTelegram={setTelegram}
          telegramLink={telegramLink} telegramQr={telegramQr} showToast={showToast} copyToClipboard={copyToClipboard}
          refreshDashboard={refreshDashboard} refreshCount={refreshCount} runBusy={runBusy} onClose={() => setModal(null)} />
      )}
      <LauncherToast toast={toast} onClose={() => setToast(null)} owner="dashboard" />
    </div>
  );
}
