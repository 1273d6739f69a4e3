// One browser and one page server per test file, started before its first case.
import { after, before } from 'node:test';
import { type Browser, launchBrowser } from './browser';
import { type PageServer, startPageServer } from './pageServer';

export interface BrowserSuite {
  readonly browser: Browser;
  readonly pages: PageServer;
}

export function browserSuite(): BrowserSuite {
  const suite = {} as { browser: Browser; pages: PageServer };
  before(async () => {
    suite.pages = await startPageServer();
    suite.browser = await launchBrowser(suite.pages);
  });
  after(async () => {
    await suite.browser?.close();
    await suite.pages?.close();
  });
  return suite;
}
