// The native question of "confirm", answered through the X server as a user would.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { sleep, startApp, waitForPage } from '../lib/app.js';

const run = promisify(execFile);
let app;

before(async () => {
  app = await startApp();
  await waitForPage(app.driver);
});
after(async () => {
  await app?.stop();
});

// The newest top-level window titled "Quenlor Mail" other than the main window: the dialog.
async function dialogWindow(known) {
  for (let i = 0; i < 100; i++) {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Quenlor Mail$']).catch(() => ({ stdout: '' }));
    const ids = stdout.split('\n').filter((id) => id && !known.includes(id));
    if (ids.length) return ids[ids.length - 1];
    await sleep(50);
  }
  throw new Error('no dialog appeared');
}

async function ask(key) {
  const { driver } = app;
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Quenlor Mail$']);
  const known = stdout.split('\n').filter(Boolean);
  await driver.executeScript(`
    window.__answer = undefined;
    window.__QUENLOR__.invoke('confirm', { text: 'Nachricht endgültig löschen?', ok: 'Löschen', cancel: 'Abbrechen' })
      .then((v) => { window.__answer = v; }, (e) => { window.__answer = 'rejected: ' + e; });`);
  const id = await dialogWindow(known);
  await run('xdotool', ['windowfocus', '--sync', id]);
  await run('xdotool', ['key', '--clearmodifiers', key]);
  await driver.wait(async () => (await driver.executeScript('return window.__answer')) !== undefined, 5000);
  return driver.executeScript('return window.__answer');
}

test('the affirmative button (the default) answers true', async () => {
  assert.equal(await ask('Return'), true);
});

test('closing the question otherwise answers false', async () => {
  assert.equal(await ask('Escape'), false);
});
