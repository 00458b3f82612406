// Exit: every request runs the exit sequence once; the process ends with status 0.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { runProgram, startApp, waitForPage } from '../lib/app.js';

test('closing the window (no tray) runs the exit sequence and ends the program with status 0', async () => {
  const app = await startApp();
  try {
    await waitForPage(app.driver);
    await app.driver.close().catch(() => {});
    const { status } = await app.waitForExit();
    assert.equal(status, 0);
  } finally {
    await app.stop();
  }
});

test('a start with an unusable data directory ends with the start-up failure message', async () => {
  const r = await runProgram([], { env: { XDG_DATA_HOME: '/dev/null/data' } });
  assert.equal(r.status, 101);
  assert.match(r.stderr, /^Quenlor Mail konnte nicht gestartet werden: \/dev\/null\/data\/com\.quenlor\.mail: Not a directory$/m);
});
