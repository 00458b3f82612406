// The window "main": size on a first start, and its remembered geometry on the next one.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { invoke, startApp, waitForPage } from '../lib/app.js';

const stateFile = (home) => path.join(home.env.XDG_CONFIG_HOME, 'com.quenlor.mail', 'window-state.json');

test('a first start opens 1360 x 860; size and position are remembered at exit', async () => {
  const app = await startApp();
  try {
    await waitForPage(app.driver);
    const first = await app.driver.manage().window().getRect();
    assert.deepEqual([first.width, first.height], [1360, 860]);
    await app.driver.manage().window().setRect({ x: 40, y: 30, width: 1100, height: 700 });
    await app.driver.close().catch(() => {});
    assert.equal((await app.waitForExit()).status, 0);
    const saved = JSON.parse(await readFile(stateFile(app.home), 'utf8'));
    assert.deepEqual(saved, { main: { x: 40, y: 30, width: 1100, height: 700, maximized: false } });
  } finally {
    await app.stop();
  }
});

test('a remembered geometry is applied at the next start; it never goes below the minimum size', async () => {
  const prepare = async (home) => {
    await mkdir(path.dirname(stateFile(home)), { recursive: true });
    await writeFile(stateFile(home), JSON.stringify({ main: { x: 25, y: 35, width: 800, height: 650, maximized: false } }));
  };
  const app = await startApp({ prepare });
  try {
    await waitForPage(app.driver);
    const rect = await app.driver.manage().window().getRect();
    assert.deepEqual(rect, { x: 25, y: 35, width: 960, height: 650 });
  } finally {
    await app.stop();
  }
});

// A browser of the test's own: the desktop's handler for http and https appends each address it is given to
// opened.txt in the home.
async function installBrowser(home) {
  const apps = path.join(home.env.XDG_DATA_HOME, 'applications');
  await mkdir(apps, { recursive: true });
  await mkdir(home.env.XDG_CONFIG_HOME, { recursive: true });
  const script = path.join(home.home, 'browser.sh');
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >>"${path.join(home.home, 'opened.txt')}"\n`, { mode: 0o755 });
  await writeFile(path.join(apps, 'quenlor-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  await writeFile(path.join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=quenlor-test-browser.desktop\nx-scheme-handler/https=quenlor-test-browser.desktop\n');
}

test('navigation stays on the interface: foreign addresses go to the browser or the mailto queue, files nowhere', async () => {
  const app = await startApp({ prepare: installBrowser });
  const opened = async () => (await readFile(path.join(app.home.home, 'opened.txt'), 'utf8').catch(() => '')).split('\n').filter(Boolean);
  try {
    const { driver } = app;
    await waitForPage(driver);
    const start = await driver.getCurrentUrl();
    assert.match(start, /^quenlor:\/\/localhost\//);
    const go = (url) => driver.executeScript('window.location.href = arguments[0]', url);

    await go('https://example.org/path?q=1#top');
    // A link that asks for a new window, clicked by the user.
    await driver.executeScript(`
      const a = document.createElement('a');
      a.id = 'new-window-link';
      a.href = 'http://example.com/new-window';
      a.target = '_blank';
      a.textContent = 'elsewhere';
      a.style = 'position:fixed;top:10px;left:10px;z-index:99999;background:white';
      document.body.appendChild(a);`);
    await driver.findElement({ id: 'new-window-link' }).click();
    await driver.wait(async () => (await opened()).length === 2, 10000);
    assert.deepEqual((await opened()).sort(), ['http://example.com/new-window', 'https://example.org/path?q=1#top']);
    assert.equal((await driver.getAllWindowHandles()).length, 1);

    await go('mailto:someone@example.org?subject=Hi');
    await go('file:///etc/hostname');
    await driver.sleep(500);
    assert.deepEqual(await invoke(driver, 'take_mailto'), { ok: true, value: ['mailto:someone@example.org?subject=Hi'] });
    assert.equal((await opened()).length, 2);
    assert.equal(await driver.getCurrentUrl(), start);

    // An inline document in a frame (about:srcdoc) is the interface's own and loads.
    const text = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const frame = document.createElement('iframe');
      frame.srcdoc = '<p>inline</p>';
      frame.onload = () => done(frame.contentDocument.body.textContent);
      document.body.appendChild(frame);`);
    assert.equal(text, 'inline');
  } finally {
    await app.stop();
  }
});
