import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startApp, waitForPage } from '../lib/app.js';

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
