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

const windows = async () =>
  (await run('xdotool', ['search', '--onlyvisible', '--class', 'quenlor-mail']).catch(() => ({ stdout: '' })))
    .stdout.split('\n').filter(Boolean);

// The newest visible window of the program other than those already known: the dialog.
async function dialogWindow(known) {
  for (let i = 0; i < 100; i++) {
    const stdout = (await windows()).join('\n');
    const ids = stdout.split('\n').filter((id) => id && !known.includes(id));
    if (ids.length) return ids[ids.length - 1];
    await sleep(50);
  }
  throw new Error('no dialog appeared');
}

async function ask(key) {
  const { driver } = app;
  const known = await windows();
  await driver.executeScript(`
    window.__answer = undefined;
    window.__QUENLOR__.invoke('confirm', { text: 'Nachricht endgültig löschen?', ok: 'Löschen', cancel: 'Abbrechen' })
      .then((v) => { window.__answer = v; }, (e) => { window.__answer = 'rejected: ' + e; });`);
  const id = await dialogWindow(known);
  await run('xdotool', ['windowfocus', '--sync', id]);
  await run('xdotool', ['key', '--clearmodifiers', key]);
  await driver.wait(() => driver.executeScript('return window.__answer !== undefined'), 5000);
  return driver.executeScript('return window.__answer');
}

test('the affirmative button (the default) answers true', async () => {
  assert.equal(await ask('Return'), true);
});

test('closing the question otherwise answers false', async () => {
  assert.equal(await ask('Escape'), false);
});

// Starts "mail_pick_attachments", then types into the open-file dialog; resolves with the reply.
async function pick(keys) {
  const { driver } = app;
  const known = await windows();
  await driver.executeScript(`
    window.__picked = undefined;
    window.__QUENLOR__.invoke('mail_pick_attachments').then((v) => { window.__picked = v; }, (e) => { window.__picked = 'rejected: ' + e; });`);
  const id = await dialogWindow(known);
  await run('xdotool', ['windowfocus', '--sync', id]);
  await sleep(500);  // the chooser reads its first folder before it takes keys
  for (const k of keys) {
    if (k.type) await run('xdotool', ['type', '--delay', '20', k.type]);
    else await run('xdotool', ['key', '--clearmodifiers', k]);
    await sleep(300);
  }
  await driver.wait(() => driver.executeScript('return window.__picked !== undefined'), 10000);
  return driver.executeScript('return window.__picked');
}

test('cancelling the open-file dialog gives an empty list', async () => {
  assert.deepEqual(await pick(['Escape']), []);
});
