// The host PC's main screen once the store is set up.
import type { LauncherConfig, LauncherStatus } from '../../transport/records';
import type { RootMemory } from '../root/rootMemory';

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

export function HostDashboard(props: HostDashboardProps) {
  return (
    <section class="launcher-card host-dashboard">
      <span class="eyebrow">Host Mode</span>
      <h1>{props.launcherStatus.store?.store_name ?? 'المتجر'}</h1>
      <div class="button-row">
        <button type="button" onClick={() => void props.reload()}>تحديث</button>
        <button type="button" class="secondary" onClick={() => void props.resetDeviceMode()}>تغيير وضع الجهاز</button>
      </div>
    </section>
  );
}
