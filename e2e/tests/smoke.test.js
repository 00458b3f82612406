import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { startApp, waitForPage } from '../lib/app.js';
import { windows } from '../lib/x11.js';

const run = promisify(execFile);

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

test('the window opens and shows the start page from the embedded files', async () => {
  const { driver } = app;
  await waitForPage(driver);
  assert.equal(await driver.getCurrentUrl(), 'quenlor://localhost/');
  assert.equal(await driver.getTitle(), 'Quenlor Mail');
  const rect = await driver.manage().window().getRect();
  assert.equal(rect.width >= 960 && rect.height >= 600, true, JSON.stringify(rect));
  assert.equal(await driver.executeScript('return typeof window.__QUENLOR__.invoke'), 'function');
  // With the interface's build embedded, its script bundle runs under the policy and renders into #root.
  await driver.wait(async () => driver.executeScript(
    'const root = document.getElementById("root"); return !root || root.childElementCount > 0'), 10000);
});

test('the window carries the application icon at 256 x 256', async () => {
  await waitForPage(app.driver);
  const [id] = await windows();
  assert.ok(id, 'no visible window of the program');
  // The first two numbers of the property are the width and height of its first icon.
  const { stdout } = await run('xprop', ['-id', id, '-notype', '32c', '_NET_WM_ICON'], { maxBuffer: 64 << 20 });
  assert.match(stdout, /^_NET_WM_ICON = 256, 256, /);
});
