// Debian's Chromium, driven by playwright-core; nothing is downloaded.
import { existsSync } from 'node:fs';
import { chromium, type Browser, type BrowserContextOptions, type Page } from 'playwright-core';

export type { Browser, Page } from 'playwright-core';

function chromiumPath(): string {
  const candidates = [process.env['ZENTILL_CHROMIUM'], '/usr/bin/chromium', '/usr/bin/chromium-browser'];
  const found = candidates.find((candidate) => candidate && existsSync(candidate));
  if (!found) throw new Error('Chromium not found: install the chromium package (scripts/install-deps)');
  return found;
}

/** Chromium that reaches the page server as http://zentill.localhost, the web view's own origin. */
export async function launchBrowser(pages: { port: number }): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-dev-shm-usage',
      // The page's origin exactly as the backend admits it for its launcher routes; on loopback.
      `--host-resolver-rules=MAP zentill.localhost:80 127.0.0.1:${pages.port}`,
    ],
  });
}

/** A page in a fresh context of 1180 × 760, trusting the fake backends' throwaway certificate. */
export async function newPage(browser: Browser, options: BrowserContextOptions = {}): Promise<Page> {
  const context = await browser.newContext({
    viewport: { width: 1180, height: 760 },
    ignoreHTTPSErrors: true,
    locale: 'ar',
    ...options,
  });
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  page.on('pageerror', (error) => {
    process.stderr.write(`page error: ${error.message}\n`);
  });
  return page;
}

export async function closePage(page: Page): Promise<void> {
  await page.context().close();
}
