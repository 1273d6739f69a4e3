// How the page lays out text of two directions, read off the rendered page: which Latin runs are
// not in an element of their own direction, and where characters are drawn.
import type { Locator } from 'playwright-core';
import { animationsFinished } from './waits';

/**
 * The text pieces under `root` that hold Latin letters or a '/' but are in no left-to-right isolate
 * (an element whose computed direction is ltr and unicode-bidi isolates it): such a run is laid out
 * by the Arabic line around it and may read backwards.
 */
export async function latinOutsideLtr(root: Locator): Promise<string[]> {
  return root.evaluate((element) => {
    const offenders: string[] = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? '';
      if (!/[A-Za-z/]/.test(text)) continue;
      let isolated = false;
      for (let at = node.parentElement; at && !isolated; at = at.parentElement) {
        const style = getComputedStyle(at);
        if (style.direction === 'ltr' && (style.unicodeBidi === 'isolate' || style.unicodeBidi === 'plaintext')) isolated = true;
        if (at === element) break;
      }
      if (!isolated) offenders.push(text);
    }
    return offenders;
  });
}

export interface CharBox { char: string; left: number; right: number; top: number }

/** Where each character of `text` (the first place under `root` that holds it) is drawn, once nothing moves. */
export async function charBoxes(root: Locator, text: string): Promise<CharBox[]> {
  // Measured at rest: a toast or a dialog rising in moves between two readings.
  await animationsFinished(root.page());
  return root.evaluate((element, wanted) => {
    // The run may be split by <wbr> into several text nodes: walk them as one string.
    const nodes: Text[] = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node as Text);
    const whole = nodes.map((node) => node.data).join('');
    const start = whole.indexOf(wanted);
    if (start < 0) throw new Error(`no "${wanted}" in "${whole}"`);
    const boxes: { char: string; left: number; right: number; top: number }[] = [];
    let offset = 0;
    for (const node of nodes) {
      for (let i = 0; i < node.data.length; i += 1) {
        const at = offset + i;
        if (at < start || at >= start + wanted.length) continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = range.getBoundingClientRect();
        boxes.push({ char: node.data[i]!, left: box.left, right: box.right, top: Math.round(box.top) });
      }
      offset += node.data.length;
    }
    return boxes;
  }, text);
}

/** The computed direction of each element `selector` matches under `root`. */
export async function directions(root: Locator, selector: string): Promise<string[]> {
  return root.locator(selector).evaluateAll((elements) => elements.map((element) => getComputedStyle(element).direction));
}
