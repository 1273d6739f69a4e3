// A stand-in for the window's page bridge, put in place before any page script runs.
import type { Page } from 'playwright-core';

/** One scripted answer: a value, or a rejection with a plain text (as the real bridge does). */
export type BridgeAnswer = ({ value: unknown } | { error: string }) & {
  /** Answer after this many ms of the page's clock. */
  delayMs?: number;
};

/** Per command: one answer for every call, or a list used in order (the last one repeats). */
export type BridgeScript = Record<string, BridgeAnswer | BridgeAnswer[]>;

export interface BridgeCall {
  command: string;
  args: Record<string, unknown>;
}

/** A call with the page's clock when it was made. */
type TimedCall = BridgeCall & { at: number };

declare global {
  interface Window {
    __fakeBridge?: { calls: TimedCall[]; script: BridgeScript; used: Record<string, number> };
  }
}

export async function installFakeBridge(page: Page, script: BridgeScript): Promise<void> {
  await page.addInitScript((initial: BridgeScript) => {
    const state = { calls: [] as TimedCall[], script: initial, used: {} as Record<string, number> };
    window.__fakeBridge = state;
    const invoke = (command: string, args?: Record<string, unknown>) => {
      state.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
      const entry = state.script[command];
      if (entry === undefined) return Promise.reject(`Command ${command} not found`);
      const list = Array.isArray(entry) ? entry : [entry];
      const index = Math.min(state.used[command] ?? 0, list.length - 1);
      state.used[command] = (state.used[command] ?? 0) + 1;
      const answer = list[index]!;
      return new Promise((resolve, reject) => {
        const settle = () => ('error' in answer ? reject(answer.error) : resolve(JSON.parse(JSON.stringify(answer.value))));
        if (answer.delayMs) setTimeout(settle, answer.delayMs);
        else settle();
      });
    };
    Object.defineProperty(window, 'zentillBridge', { value: Object.freeze({ invoke }), configurable: false });
  }, script);
}

/** Replaces the answers of some commands from now on. */
export async function scriptBridge(page: Page, script: BridgeScript): Promise<void> {
  await page.evaluate((more) => {
    const state = window.__fakeBridge!;
    for (const [command, answer] of Object.entries(more)) {
      state.script[command] = answer;
      state.used[command] = 0;
    }
  }, script);
}

export async function bridgeCalls(page: Page): Promise<BridgeCall[]> {
  return page.evaluate(() => (window.__fakeBridge?.calls ?? []).map(({ command, args }) => ({ command, args })));
}

/** The page's clock at each call of one command, in order. */
export async function bridgeCallTimes(page: Page, command: string): Promise<number[]> {
  return page.evaluate((name) => (window.__fakeBridge?.calls ?? []).filter((c) => c.command === name).map((c) => c.at), command);
}

export async function bridgeCommandNames(page: Page): Promise<string[]> {
  return (await bridgeCalls(page)).map((call) => call.command);
}
