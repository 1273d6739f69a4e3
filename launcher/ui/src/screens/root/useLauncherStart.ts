// The start routine: the configuration, the backend reached on the store's port, the splash
// around each step, and the mode changes that start again.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorMessage } from '../../lib/failure';
import { useToast } from '../../shell/Toast';
import { BRAND_WORD } from '../../lib/texts';
import { backend } from '../../transport/backend';
import { isDesktopShell } from '../../transport/bridge';
import * as commands from '../../transport/commands';
import { localOriginForPort, saveApiOrigin } from '../../transport/origin';
import type { DeviceMode, LauncherConfig, LauncherStatus, ServerStatus } from '../../transport/records';
import { createRootMemory } from '../../shell/rootMemory';
import { DEFAULT_SERVER_PORT, takenPortIn } from '../../lib/serverPort';
import {
  SPLASH_MIN_MS, STATUS_RETRY_PAUSE_MS, STATUS_TRIES_REFRESH, STATUS_TRIES_WITH_START, splashSteps,
} from './splashSteps';

const CONNECT_FAILED = `تعذر الاتصال بخدمات ${BRAND_WORD}`;
const CONFIG_FAILED = 'تعذر تحميل إعدادات اللانشر';
const WIPE_FAILED = 'تعذر مسح بيانات الجهاز الحالية';
const MODE_SAVE_FAILED = 'تعذر حفظ وضع الجهاز. أعد المحاولة.';

/** The reason of a failed read of the configuration: its file and the command's own words. */
async function configFailureText(failure: unknown): Promise<string> {
  const reason = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
  let file = '';
  try {
    const paths = await commands.appPaths();
    if (paths.config_dir) file = `${paths.config_dir}/launcher-state.json`;
  } catch {
    // The folders cannot be named either: the reason says why.
  }
  return [CONFIG_FAILED, file, reason].filter((line) => line !== '').join('\n');
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** A start refused because another program holds `port`: the error screen offers another. */
class PortTakenFailure extends Error {
  constructor(message: string, readonly port: number) {
    super(message);
    this.name = 'PortTakenFailure';
  }
}

/** " - " and the supervisor's error, when it has one. */
const supervisorSuffix = (status: ServerStatus) => (status.error ? ` - ${status.error}` : '');

/**
 * Waits for the backend that `status` reports: its health, then the launcher status (which it
 * answers). Null when it is stopped and was not to be started; throws with the reason otherwise.
 */
async function reachBackend(status: ServerStatus, started: boolean, step: (text: string) => void): Promise<LauncherStatus | null> {
  saveApiOrigin(localOriginForPort(status.port));
  if (status.status === 'error') {
    const text = status.error || `تعذر تشغيل خدمة ${BRAND_WORD}`;
    // The failed port is the one its text names: a failed start keeps the stored port in `port`.
    const taken = takenPortIn(status.error);
    throw taken !== null ? new PortTakenFailure(text, taken) : new Error(text);
  }
  if (status.status === 'stopped' && !started) return null;

  const statusAgain = async () => {
    try {
      return await commands.serverStatus();
    } catch {
      return status;
    }
  };

  step(splashSteps.checkingHealth);
  try {
    await backend.health();
  } catch (failure) {
    const again = await statusAgain();
    throw new Error(errorMessage(failure, 'تعذر فحص جاهزية السيرفر المحلي') + supervisorSuffix(again));
  }

  step(splashSteps.loadingSystem);
  const tries = started ? STATUS_TRIES_WITH_START : STATUS_TRIES_REFRESH;
  let lastFailure: unknown = null;
  for (let attempt = 0; attempt < tries; attempt += 1) {
    try {
      return await backend.launcherStatus();
    } catch (failure) {
      lastFailure = failure;
      await sleep(STATUS_RETRY_PAUSE_MS);
    }
  }
  const again = await statusAgain();
  throw new Error(errorMessage(lastFailure, `تعذر انتظار جاهزية خدمة ${BRAND_WORD}`) + supervisorSuffix(again));
}

export function useLauncherStart() {
  const [config, setConfigState] = useState<LauncherConfig | null>(null);
  const [launcherStatus, setLauncherStatus] = useState<LauncherStatus | null>(null);
  const [choice, setChoice] = useState<'new_store' | null>(null);
  const [startError, setStartErrorState] = useState<string | null>(null);
  // The port another program holds, when that is why the start failed, and every port found
  // taken so far, none of which is offered in its place.
  const [takenPort, setTakenPort] = useState<number | null>(null);
  const [portsFoundTaken, setPortsFoundTaken] = useState<number[]>([]);
  // The backend's port once reached: the wizard's step 2 starts from it.
  const [serverPort, setServerPort] = useState(DEFAULT_SERVER_PORT);
  // Where the reset kept the wiped store, told in the wizard that follows.
  const [keptBackup, setKeptBackup] = useState<string | null>(null);
  const [splashVisible, setSplashVisible] = useState(true);
  const [splashStep, setSplashStep] = useState<string>(splashSteps.initializing);
  const { toast, showToast, clearToast } = useToast();

  const memory = useRef(createRootMemory()).current;
  const splashMark = useRef(Date.now());
  const configRef = useRef<LauncherConfig | null>(null);

  const setConfig = useCallback((next: LauncherConfig) => {
    configRef.current = next;
    setConfigState(next);
  }, []);

  const setStartError = useCallback((text: string | null, taken: number | null = null) => {
    // A notice meant for the rebuilt dashboard must not survive into the error screen.
    if (text !== null) memory.setPendingNotice(null);
    setStartErrorState(text);
    setTakenPort(taken);
    if (taken !== null) setPortsFoundTaken((found) => (found.includes(taken) ? found : [...found, taken]));
  }, [memory]);

  const showSplash = useCallback((step: string = splashSteps.initializing) => {
    splashMark.current = Date.now();
    setSplashStep(step);
    setSplashVisible(true);
    clearToast();
  }, [clearToast]);

  const endSplash = useCallback(async () => {
    const left = splashMark.current + SPLASH_MIN_MS - Date.now();
    if (left > 0) await sleep(left);
    setSplashVisible(false);
  }, []);

  /**
   * `chosenPort`: the port the owner chose on the error screen in place of a taken one; the start
   * makes it the store's port, so the backend stays there.
   */
  const connectLocalBackend = useCallback(async ({ ensureServer = false, chosenPort }: { ensureServer?: boolean; chosenPort?: number } = {}) => {
    showSplash(splashSteps.initializing);
    setStartError(null);
    try {
      if (!isDesktopShell()) {
        setLauncherStatus(await backend.launcherStatus());
        setSplashStep(splashSteps.ready);
        return;
      }
      setSplashStep(splashSteps.startingBackend);
      let status = await commands.serverStatus();
      if (chosenPort !== undefined) status = await commands.startServer(chosenPort, true);
      else if (ensureServer) status = await commands.startServer(status.port);
      let loaded = await reachBackend(status, ensureServer, setSplashStep);
      if (loaded === null) return;
      // The store keeps its own port (chosen at setup): a backend on another one hands out links
      // that lead nowhere, so it moves to the store's port before any link is shown. The owner's
      // own choice made in place of a taken port stands.
      if (chosenPort === undefined && loaded.initialized && status.status === 'running' && loaded.server_port !== status.port) {
        setSplashStep(splashSteps.startingBackend);
        status = await commands.restartServer(loaded.server_port);
        loaded = await reachBackend(status, true, setSplashStep);
        if (loaded === null) return;
      }
      setServerPort(status.port);
      setPortsFoundTaken([]);
      setLauncherStatus(loaded);
      setSplashStep(splashSteps.ready);
    } catch (failure) {
      setStartError(errorMessage(failure, CONNECT_FAILED), failure instanceof PortTakenFailure ? failure.port : null);
    } finally {
      await endSplash();
    }
  }, [showSplash, endSplash, setStartError]);

  const startOnPort = useCallback((port: number) => connectLocalBackend({ ensureServer: true, chosenPort: port }), [connectLocalBackend]);

  const startLauncher = useCallback(async () => {
    showSplash(splashSteps.loadingConfig);
    setStartError(null);
    let loaded: LauncherConfig;
    try {
      loaded = await commands.launcherConfig();
      setConfig(loaded);
    } catch (failure) {
      setStartError(await configFailureText(failure));
      await endSplash();
      return;
    }
    if (loaded.mode === 'host') await connectLocalBackend({ ensureServer: true });
    else await endSplash();
  }, [showSplash, endSplash, setConfig, setStartError, connectLocalBackend]);

  /** Saves the device mode; a refusal ends the splash with a notice and answers false. */
  const saveMode = useCallback(async (mode: DeviceMode | null): Promise<boolean> => {
    try {
      setConfig(await commands.saveLauncherMode(mode));
      return true;
    } catch {
      await endSplash();
      showToast(MODE_SAVE_FAILED, 'error');
      return false;
    }
  }, [setConfig, endSplash, showToast]);

  const chooseHostMode = useCallback(async () => {
    showSplash();
    setStartError(null);
    setChoice('new_store');
    if (!(await saveMode('host'))) return;
    await connectLocalBackend({ ensureServer: true });
  }, [showSplash, setStartError, saveMode, connectLocalBackend]);

  const chooseClientMode = useCallback(async () => {
    showSplash();
    setStartError(null);
    if (!(await saveMode('client'))) return;
    setLauncherStatus(null);
    setChoice(null);
    await endSplash();
  }, [showSplash, setStartError, saveMode, endSplash]);

  const resetDeviceMode = useCallback(async () => {
    showSplash();
    setStartError(null);
    if (configRef.current?.mode === 'host' && isDesktopShell()) {
      try {
        await commands.stopServer();
      } catch {
        // The mode changes all the same; a backend that would not stop is adopted at the next start.
      }
    }
    if (!(await saveMode(null))) return;
    setLauncherStatus(null);
    setChoice(null);
    setKeptBackup(null);
    await endSplash();
  }, [showSplash, setStartError, saveMode, endSplash]);

  const openExistingStore = useCallback(() => setChoice(null), []);

  const wipeAndStartFresh = useCallback(async () => {
    showSplash();
    setStartError(null);
    // The backup the wizard names. The reset keeps one of its own too and refuses a wipe it cannot
    // keep, so a copy that fails here (no database yet, say) does not hold the wipe up.
    let kept: string | null = null;
    try {
      kept = await commands.createBackup();
    } catch {
      kept = null;
    }
    try {
      await commands.resetHostStoreData();
    } catch (failure) {
      setStartError(errorMessage(failure, WIPE_FAILED));
      await endSplash();
      return;
    }
    setKeptBackup(kept);
    setChoice(null);
    await connectLocalBackend({ ensureServer: true });
  }, [showSplash, setStartError, endSplash, connectLocalBackend]);

  const finishSetup = useCallback(async () => {
    setChoice(null);
    setKeptBackup(null);
    await connectLocalBackend({ ensureServer: true });
  }, [connectLocalBackend]);

  const saveClientConnection = useCallback(async (baseUrl: string) => {
    const saved = await commands.saveClientConnection(baseUrl);
    setConfig(saved);
    return saved;
  }, [setConfig]);

  const reload = useCallback(() => connectLocalBackend({ ensureServer: false }), [connectLocalBackend]);

  // The first start only; later ones come from the screens.
  const firstStart = useRef(startLauncher);
  useEffect(() => {
    void firstStart.current();
  }, []);

  return {
    config, launcherStatus, choice, startError, takenPort, portsFoundTaken, serverPort, keptBackup, splashVisible, splashStep, toast,
    clearToast, memory, startLauncher, startOnPort, chooseHostMode, chooseClientMode, resetDeviceMode, openExistingStore, wipeAndStartFresh,
    finishSetup, saveClientConnection, reload,
  };
}
