// Waiting on real events (network, the page) while the page's clock stands still.
import type { Page } from 'playwright-core';

export async function waitFor(what: string, predicate: () => boolean | Promise<boolean>, timeoutMs = 30000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!(await predicate())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** Lets the page's own microtasks and network callbacks run without moving its clock. */
export async function settle(page: Page, ms = 50): Promise<void> {
  await page.waitForTimeout(ms);
}

/** Text of the visible screen (the frame below the splash), or '' while the splash shows. */
export async function screenName(page: Page): Promise<string> {
  return page.evaluate(() => document.querySelector('.app-frame')?.getAttribute('data-screen') ?? (document.querySelector('.launcher-splash') ? 'splash' : ''));
}

/**
 * Waits for the page's CSS animations that end (a dialog or a toast rising in) to end; endless ones
 * keep running. They run in real time, not on the page's clock: on a loaded machine a dialog may
 * still be moving when the case acts, and Playwright then retries its click from a scroll of its
 * own (the button at the scroller's lower edge), not where the owner left it.
 */
export async function animationsFinished(page: Page, timeoutMs = 30000): Promise<void> {
  const ended = page.evaluate(async () => {
    const finite = document.getAnimations().filter((animation) => animation.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(finite.map((animation) => animation.finished.catch(() => undefined)));
  });
  // Bounded on the real clock (the page's timers stand still), naming what still runs.
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<'late'>((resolve) => { timer = setTimeout(() => resolve('late'), timeoutMs); });
  try {
    if ((await Promise.race([ended, late])) !== 'late') return;
  } finally {
    clearTimeout(timer);
  }
  ended.catch(() => undefined);
  const running = await page.evaluate(() => document.getAnimations()
    .filter((animation) => animation.playState !== 'finished' && animation.effect?.getComputedTiming().iterations !== Infinity)
    .map((animation) => {
      const target = (animation.effect as KeyframeEffect | null)?.target;
      const name = animation instanceof CSSAnimation ? animation.animationName : 'a transition';
      return `${name} on "${target?.getAttribute('class') ?? '?'}" (${animation.playState} at ${String(animation.currentTime)})`;
    }));
  throw new Error(`animations still running after ${timeoutMs} ms: ${running.join(', ')}`);
}

export const CLOCK_START = Date.UTC(2026, 0, 15, 8, 0, 0);

/** Fake timers that stand still until the case moves them (runFor, fastForward). */
export async function installPausedClock(page: Page): Promise<void> {
  // The installed clock runs until it is paused, and pausing may not go back: the minute between
  // leaves room for a loaded machine (nothing has a timer before the page is loaded).
  await page.clock.install({ time: CLOCK_START - 59000 });
  await page.clock.pauseAt(CLOCK_START + 1000);
}

/** Moves the page's clock in steps until the predicate holds (the page's network runs between). */
export async function runClockUntil(page: Page, what: string, predicate: () => boolean | Promise<boolean>, { stepMs = 100, maxMs = 20000 } = {}): Promise<number> {
  let moved = 0;
  while (!(await predicate())) {
    if (moved >= maxMs) throw new Error(`the page's clock ran ${moved} ms without ${what}`);
    await page.clock.runFor(stepMs);
    moved += stepMs;
    await settle(page, 30);
  }
  return moved;
}

export async function runUntilScreen(page: Page, name: string, options: { stepMs?: number; maxMs?: number } = {}): Promise<number> {
  return runClockUntil(page, `the screen ${name}`, async () => (await screenName(page)) === name, options);
}
