// The window "main": size on a first start, and its remembered geometry on the next one.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { startApp, waitForPage } from '../lib/app.js';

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
