/*
 * Page test harness. How to write a case:
 *
 *   Put a file `<topic>.test.ts` in ../unit (pure functions, plain node) or ../browser (the built
 *   page in headless Chromium). run-tests.cjs compiles it with esbuild and runs it under node's
 *   test runner; CTest runs each group (launcher_page_unit, launcher_page_browser).
 *
 *   Browser files launch ONE browser per file (browserSuite) and a fresh context per case:
 *
 *     import { test } from 'node:test';
 *     import { browserSuite, closePage, config, installFakeBridge, installPausedClock, launcherStatus,
 *              newPage, runUntilScreen, serverStatus, startFakeBackend } from '.';
 *     const suite = browserSuite();
 *     test('…', async () => {
 *       const backend = await startFakeBackend();                 // HTTPS on 127.0.0.1, real preflights
 *       backend.route('GET', '/launcher/status', { json: launcherStatus(true) }); // or a function
 *       const page = await newPage(suite.browser);                // throwaway certificate accepted
 *       await installFakeBridge(page, { launcher_config: { value: config('host') },
 *                                       server_status: { value: serverStatus(backend.port) } });
 *       await installPausedClock(page);                           // timers move only on runFor
 *       await page.goto(suite.pages.url);                         // http://zentill.localhost/
 *       await runUntilScreen(page, 'dashboard');                  // the root's data-screen name
 *       ... backend.requests(), bridgeCalls(page), page.clock.runFor(1400) ...
 *       await closePage(page); await backend.close();
 *     });
 *
 *   Effects of the page run on animation frames, which the paused clock holds too: move the
 *   clock (runFor, runClockUntil) after each action. realBackend.ts starts the real backend.
 *
 *   Pieces that are not a whole screen (transport, toast, modal) are driven through a probe: a
 *   small browser-side entry in ../browser/probes that puts what the case needs on `window`
 *   (loadProbe compiles it and opens it on the page origin).
 *   Host addresses are loopback only (127.0.0.1, 127.0.0.2, …).
 */
export * from './browser';
export * from './suite';
export * from './pageServer';
export * from './fakeBridge';
export * from './fakeBackend';
export * from './records';
export * from './waits';
export * from './probe';
export * from './realBackend';
export * from './direction';
