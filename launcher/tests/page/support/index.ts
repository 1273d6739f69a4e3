/*
 * Page test harness. How to write a case:
 *
 *   Put a file `<topic>.test.ts` in ../unit (pure functions, plain node) or ../browser (the built
 *   page in headless Chromium). run-tests.cjs compiles it with esbuild and runs it under node's
 *   test runner; CTest runs each group (launcher_page_unit, launcher_page_browser).
 *
 *   Browser files launch ONE browser per file (before/after) and a fresh context per case:
 *
 *     import { after, before, test } from 'node:test';
 *     import { launchBrowser, startPageServer, startFakeBackend, installFakeBridge, hostStatus } from '../support';
 *     let browser: Browser; let pages: PageServer;
 *     before(async () => { pages = await startPageServer(); browser = await launchBrowser(pages); });
 *     after(async () => { await browser.close(); await pages.close(); });
 *     test('…', async () => {
 *       const backend = await startFakeBackend();                 // HTTPS on 127.0.0.1, real preflights
 *       backend.route('GET', '/launcher/status', { json: {...} }); // or a function of the request
 *       const page = await newPage(browser);                      // throwaway cert accepted
 *       await installFakeBridge(page, { launcher_config: { value: {...} }, server_status: [...] });
 *       await page.clock.install();                               // timers under the test's hand
 *       await page.goto(pages.url);
 *       ... backend.requests(), bridgeCalls(page), page.clock.runFor(1400) ...
 *       await backend.close();
 *     });
 *
 *   Pieces that are not a whole screen (transport, toast, modal) are driven through a probe: a
 *   small browser-side entry in ../browser/probes that puts what the case needs on `window`
 *   (loadProbe compiles it and opens it on the page origin).
 *   Host addresses are loopback only (127.0.0.1, 127.0.0.2, …).
 */
export * from './browser';
export * from './pageServer';
export * from './fakeBridge';
export * from './fakeBackend';
export * from './records';
export * from './waits';
export * from './probe';
export * from './realBackend';
