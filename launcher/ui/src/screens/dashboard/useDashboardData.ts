// The dashboard's figures, read together. Only the newest refresh is kept: an older one that
// answers after a newer one has started would put stale figures back on the screen.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { backend } from '../../transport/backend';
import { appPaths, emptyAppPaths, serverStatus } from '../../transport/commands';
import type { LauncherCustomerRow, TelegramSettings } from '../../transport/records';
import { selectCustomer } from '../../lib/dashboardValues';
import {
  initialData, keptServerStatus, placeholderNetwork, placeholderServer, type DashboardData,
} from '../../shell/dashboardState';

export interface DashboardDataState {
  data: DashboardData;
  /** Changes part of the figures between refreshes (a server action, the scanner watch). */
  update: (change: (old: DashboardData) => DashboardData) => void;
  refresh: () => Promise<void>;
  /** Counts the refreshes whose figures were kept. */
  refreshCount: number;
  selectedCustomer: number | null;
  setSelectedCustomer: (id: number | null) => void;
  setTelegram: (settings: TelegramSettings, customers?: LauncherCustomerRow[]) => void;
}

/** Refreshes on mount and whenever the port or `refreshKey` changes. */
export function useDashboardData(port: number, refreshKey: string): DashboardDataState {
  const [data, setData] = useState<DashboardData>(() => initialData(port));
  const [selectedCustomer, setSelectedCustomer] = useState<number | null>(null);
  const [refreshCount, setRefreshCount] = useState(0);
  const selectedRef = useRef<number | null>(null);
  selectedRef.current = selectedCustomer;
  const latest = useRef(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => { mounted.current = false; };
  }, []);

  // The placeholders follow the port.
  useEffect(() => {
    setData((old) => ({ ...old, server: placeholderServer(port), network: placeholderNetwork(port) }));
  }, [port]);

  const refresh = useCallback(async () => {
    latest.current += 1;
    const mine = latest.current;
    const [server, paths, network, health, telegram, customers, recovery] = await Promise.all([
      serverStatus().then(keptServerStatus, () => placeholderServer(port)),
      appPaths().catch(() => emptyAppPaths()),
      backend.networkInfo().catch(() => placeholderNetwork(port)),
      backend.health().catch(() => null),
      backend.telegramSettings().catch(() => null),
      backend.customers().then((rows) => (Array.isArray(rows) ? rows : []), () => []),
      backend.recoveryStatus().catch(() => null),
    ]);
    if (!mounted.current || mine !== latest.current) return;
    setData({ server, paths, network, health, telegram, customers, recovery });
    setSelectedCustomer(selectCustomer(customers, selectedRef.current));
    setRefreshCount((count) => count + 1);
  }, [port]);

  useEffect(() => {
    void refresh();
  }, [refresh, refreshKey]);

  const setTelegram = useCallback((telegram: TelegramSettings, customers?: LauncherCustomerRow[]) => {
    setData((old) => ({ ...old, telegram, ...(customers ? { customers } : {}) }));
    if (customers) setSelectedCustomer(selectCustomer(customers, selectedRef.current));
  }, []);

  return { data, update: setData, refresh, refreshCount, selectedCustomer, setSelectedCustomer, setTelegram };
}
