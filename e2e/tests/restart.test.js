// A restart starts the program again; inside an AppImage it starts the image file, which an update may have
// replaced, rather than the executable of the old, still mounted image.
import assert from 'node:assert/strict';
import { chmod, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { invoke, startApp, waitForPage } from '../lib/app.js';

test('a restart inside an AppImage runs the image file with the same arguments', async () => {
  let marker = '';
  // The update check that an AppImage makes at start goes to a closed port, never to the release host.
  const env = { QUENLOR_TEST_UPDATE_ENDPOINT: 'https://127.0.0.1:9/latest.json' };
  const app = await startApp({
    env,
    prepare: async (home) => {
      const image = path.join(home.home, 'Quenlor_Mail.AppImage');
      marker = path.join(home.home, 'restarted');
      await writeFile(image, `#!/bin/sh\nprintf '%s\\n' "$@" >"${marker}"\nexit 0\n`);
      await chmod(image, 0o755);
      env.APPIMAGE = image;
    },
  });
  try {
    await waitForPage(app.driver);
    await invoke(app.driver, 'plugin:process|restart', {}).catch(() => {});
    const { status } = await app.waitForExit();
    assert.equal(status, 0);
    const args = (await readFile(marker, 'utf8')).split('\n');
    assert.ok(args.includes('--automation'), args.join(' '));
  } finally {
    await app.stop();
  }
});
