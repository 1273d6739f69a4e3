// The root screen: the splash and the choice of the screen shown, over the start routine.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { LauncherToast } from '../../shell/Toast';
import { ClientScreen } from '../client/ClientScreen';
import { HostDashboard } from '../dashboard/HostDashboard';
import { SetupWizard } from '../wizard/SetupWizard';
import { ExistingStoreScreen } from './ExistingStoreScreen';
import { ModeChoiceScreen } from './ModeChoiceScreen';
import { Splash } from './Splash';
import { StartErrorScreen } from './StartErrorScreen';
import { useLauncherStart } from './useLauncherStart';

export function LauncherRoot() {
  const {
    config, launcherStatus, choice, startError, takenPort, portsFoundTaken, serverPort, keptBackup, splashVisible, splashStep, toast,
    clearToast, memory, startLauncher, startOnPort, chooseHostMode, chooseClientMode, resetDeviceMode, openExistingStore, wipeAndStartFresh,
    finishSetup, saveClientConnection, reload,
  } = useLauncherStart();
  const [logoFailed, setLogoFailed] = useState(false);

  let screen: { name: string; body: JSX.Element };
  if (startError !== null) {
    screen = {
      name: 'start-error',
      body: (
        <StartErrorScreen
          error={startError}
          takenPort={takenPort}
          portsFoundTaken={portsFoundTaken}
          onRetry={() => void startLauncher()}
          onChooseMode={() => void resetDeviceMode()}
          onStartOnPort={(port) => void startOnPort(port)}
        />
      ),
    };
  } else if (!config || !config.mode) {
    screen = {
      name: 'mode-choice',
      body: (
        <ModeChoiceScreen
          installationId={config?.installation_id ?? null}
          onHost={() => void chooseHostMode()}
          onClient={() => void chooseClientMode()}
        />
      ),
    };
  } else if (config.mode === 'client') {
    screen = {
      name: 'client',
      body: <ClientScreen config={config} saveConnection={saveClientConnection} resetDeviceMode={resetDeviceMode} />,
    };
  } else if (launcherStatus?.initialized && choice === 'new_store') {
    screen = {
      name: 'existing-store',
      body: (
        <ExistingStoreScreen
          store={launcherStatus.store}
          onOpen={openExistingStore}
          onWipe={() => void wipeAndStartFresh()}
          onBack={() => void resetDeviceMode()}
        />
      ),
    };
  } else if (launcherStatus?.initialized) {
    screen = {
      name: 'dashboard',
      body: (
        <HostDashboard
          launcherStatus={launcherStatus}
          config={config}
          reload={reload}
          resetDeviceMode={resetDeviceMode}
          memory={memory}
        />
      ),
    };
  } else {
    screen = { name: 'wizard', body: <SetupWizard finishSetup={finishSetup} serverPort={serverPort} keptBackup={keptBackup} /> };
  }

  return (
    <div class={splashVisible ? 'app-shell app-shell-splash' : 'app-shell'} dir="rtl">
      {splashVisible ? (
        <Splash step={splashStep} logoFailed={logoFailed} onLogoError={() => setLogoFailed(true)} />
      ) : (
        <div class="app-frame" data-screen={screen.name}>
          {screen.body}
          <LauncherToast toast={toast} onClose={clearToast} />
        </div>
      )}
    </div>
  );
}
