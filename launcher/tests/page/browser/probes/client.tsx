// The client screen with a configuration the case can replace while a test is under way.
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { ClientScreen } from '../../../../ui/src/screens/client/ClientScreen';
import type { LauncherConfig } from '../../../../ui/src/transport/records';

declare global {
  interface Window {
    clientProbe: { setSavedUrl(url: string | null): void };
  }
}

function Probe() {
  const [config, setConfig] = useState<LauncherConfig>({ mode: 'client', client_base_url: null, installation_id: 'inst-probe' });
  window.clientProbe.setSavedUrl = (url) => setConfig((current) => ({ ...current, client_base_url: url }));
  return (
    <ClientScreen
      config={config}
      saveConnection={async (url) => {
        const next = { ...config, client_base_url: url };
        setConfig(next);
        return next;
      }}
      resetDeviceMode={async () => undefined}
    />
  );
}

window.clientProbe = { setSavedUrl: () => undefined };
render(<Probe />, document.getElementById('root')!);
