// Single instance: mailto links from the first start and from a second launch reach the running program.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { sleep, startApp, waitForPage } from '../lib/app.js';
import { pressCloseButton, trayItem, windowVisible } from '../lib/tray.js';

let app;
before(async () => {
  app = await startApp({ args: ['MAILTO:First@Example.org', 'mailto', '--hidden'] });
  await waitForPage(app.driver);
});
after(async () => {
  await app?.stop();
});

// Subscribes to "mailto" in the page and collects the announcements in window.__mailtoSeen.
async function listen(driver) {
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    if (window.__mailtoUnlisten) window.__mailtoUnlisten();
    window.__mailtoSeen = [];
    window.__QUENLOR__.listen('mailto', (e) => window.__mailtoSeen.push(e.payload))
      .then((unlisten) => { window.__mailtoUnlisten = unlisten; done(); }, (e) => done(String(e)));`);
}

test('links of the first start wait in the queue, and their announcement waits until the page listens', async () => {
  const { driver } = app;
  await listen(driver);
  await driver.wait(async () => (await driver.executeScript('return window.__mailtoSeen.length')) === 1, 5000);
  assert.deepEqual(await driver.executeScript('return window.__mailtoSeen'), [null]);
  assert.deepEqual(await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__QUENLOR__.invoke('take_mailto').then(done, (e) => done(String(e)));`), ['MAILTO:First@Example.org']);
});

test('a second launch hands its mailto links to the running program and ends', async () => {
  const { driver } = app;
  await listen(driver);
  const second = await app.secondLaunch(['mailto:second@example.org?subject=Hi', 'mailto:third@example.org']);
  assert.equal(second.status, 0, second.stderr);
  await driver.wait(async () => (await driver.executeScript('return window.__mailtoSeen.length')) === 2, 5000);
  const links = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__QUENLOR__.invoke('take_mailto').then(done, (e) => done(String(e)));`);
  assert.deepEqual(links, ['mailto:second@example.org?subject=Hi', 'mailto:third@example.org']);
  assert.deepEqual(await driver.executeScript('return window.__mailtoSeen'), [null, null]);
});

test('a second launch without a display still hands its links over and ends with 0', async () => {
  const { driver } = app;
  await listen(driver);
  const second = await app.secondLaunch(['mailto:nodisplay@example.org'], { DISPLAY: '' });
  assert.equal(second.status, 0, second.stderr);
  await driver.wait(async () => (await driver.executeScript('return window.__mailtoSeen.length')) === 1, 5000);
  assert.deepEqual(await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__QUENLOR__.invoke('take_mailto').then(done, (e) => done(String(e)));`), ['mailto:nodisplay@example.org']);
});

test('a second launch shows the hidden window unless one argument is exactly --hidden', async () => {
  const tray = await startApp({ desktop: ['tray'] });
  const until = async (check, what) => {
    const end = Date.now() + 10000;
    while (!(await check())) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  };
  try {
    await waitForPage(tray.driver);
    await until(async () => (await trayItem(tray.bus)).Id, 'the tray item');
    await pressCloseButton();
    await until(async () => !(await windowVisible()), 'the window to hide');

    const quiet = await tray.secondLaunch(['--hidden', 'mailto:kept@example.org']);
    assert.equal(quiet.status, 0, quiet.stderr);
    await sleep(500);
    assert.equal(await windowVisible(), false);
    assert.deepEqual(await tray.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__QUENLOR__.invoke('take_mailto').then(done, (e) => done(String(e)));`), ['mailto:kept@example.org']);

    for (const args of [['--HIDDEN'], []]) {
      assert.equal((await tray.secondLaunch(args)).status, 0);
      await until(windowVisible, `the window to show after a launch with ${JSON.stringify(args)}`);
      await pressCloseButton();
      await until(async () => !(await windowVisible()), 'the window to hide');
    }
  } finally {
    await tray.stop();
  }
});
