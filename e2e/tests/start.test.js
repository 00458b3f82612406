// The entry point: under Wayland the web view's DMA-BUF renderer is turned off unless the user decided otherwise.
// The web process inherits the program's environment, so its environment shows what the entry point set.
import assert from 'node:assert/strict';
import { readdir, readFile, readlink } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { startApp, waitForPage } from '../lib/app.js';

// The environment of the web process that belongs to this start of the program.
async function webProcessEnv(app) {
  const mark = `QUENLOR_E2E_STATUS_FILE=${path.join(app.home.home, 'exit-status')}`;
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const exe = await readlink(`/proc/${entry}/exe`).catch(() => '');
    if (!exe.endsWith('/WebKitWebProcess')) continue;
    const env = (await readFile(`/proc/${entry}/environ`, 'latin1').catch(() => '')).split('\0');
    if (env.includes(mark)) return env;
  }
  throw new Error('no web process of this program');
}

for (const [given, expected] of [
  [{ WAYLAND_DISPLAY: '' }, '1'],
  [{ WEBKIT_DISABLE_DMABUF_RENDERER: undefined }, undefined],
  [{ WAYLAND_DISPLAY: 'wayland-9', WEBKIT_DISABLE_DMABUF_RENDERER: '0' }, '0'],
]) {
  test(`with ${JSON.stringify(given)} the web view's DMA-BUF switch is ${expected ?? 'unset'}`, async () => {
    const app = await startApp({ env: given });
    try {
      await waitForPage(app.driver);
      const env = await webProcessEnv(app);
      const value = env.find((e) => e.startsWith('WEBKIT_DISABLE_DMABUF_RENDERER='));
      assert.equal(value?.split('=')[1], expected);
    } finally {
      await app.stop();
    }
  });
}
