// Mailto links that the web view itself meets are refused as navigations and queued, each with its announcement,
// while the page stays: the window sent to a mailto address, a link with a new-window target, and a script
// opening a window on a click.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { By } from 'selenium-webdriver';

import { invoke, sleep, startAppForFile } from '../lib/app.js';

const app = startAppForFile();

test('navigations and new windows to mailto addresses queue the links; the page stays', async () => {
  const { driver } = app;
  assert.deepEqual(await invoke(driver, 'take_mailto'), { ok: true, value: [] });
  const page = await driver.getCurrentUrl();
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__seen = [];
    window.__marker = 'still here';
    const link = document.createElement('a');
    link.id = 'blank-link';
    link.href = 'mailto:blank@example.org';
    link.target = '_blank';
    link.textContent = 'link';
    const button = document.createElement('button');
    button.id = 'popup';
    button.textContent = 'popup';
    button.addEventListener('click', () => window.open('mailto:popup@example.org?body=a%20b'));
    document.body.prepend(link, button);
    window.__QUENLOR__.listen('mailto', (e) => window.__seen.push(e.payload)).then(() => done(), (e) => done(String(e)));`);
  const seen = (n) => driver.wait(async () => (await driver.executeScript('return window.__seen.length')) === n, 5000);

  await driver.executeScript(`location.href = 'MAILTO:Nav@Example.org?subject=Hallo%20du';`);
  await seen(1);
  await driver.findElement(By.id('blank-link')).click();
  await seen(2);
  await driver.findElement(By.id('popup')).click();
  await seen(3);
  await sleep(200);
  assert.deepEqual(await driver.executeScript('return [window.__marker, window.__seen]'), ['still here', [null, null, null]]);
  assert.equal(await driver.getCurrentUrl(), page);
  assert.equal((await driver.getAllWindowHandles()).length, 1);
  assert.deepEqual(await invoke(driver, 'take_mailto'), {
    ok: true,
    value: ['mailto:Nav@Example.org?subject=Hallo%20du', 'mailto:blank@example.org', 'mailto:popup@example.org?body=a%20b'],
  });
});
