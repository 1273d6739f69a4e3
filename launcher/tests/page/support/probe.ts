// Probes: small browser-side entries that put the pieces under test on `window`.
import { join } from 'node:path';
import { buildSync } from 'esbuild';
import type { Page } from 'playwright-core';
import type { PageServer } from './pageServer';

export async function loadProbe(page: Page, pages: PageServer, name: string): Promise<void> {
  const root = process.env['ZENTILL_PAGE_TESTS'];
  const bin = process.env['ZENTILL_UI_BIN'];
  if (!root || !bin) throw new Error('run through run-tests.cjs');
  const result = buildSync({
    entryPoints: [join(root, 'browser', 'probes', `${name}.tsx`)],
    bundle: true,
    write: false,
    format: 'iife',
    platform: 'browser',
    target: 'es2020',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    loader: { '.png': 'dataurl' },
    nodePaths: [join(bin, 'node_modules')],
    // One copy of each package, whichever folder the importing file lies in.
    alias: { preact: join(bin, 'node_modules', 'preact'), qrcode: join(bin, 'node_modules', 'qrcode') },
    logLevel: 'warning',
  });
  await page.goto(pages.blankUrl);
  await page.addScriptTag({ content: result.outputFiles[0]!.text });
}
