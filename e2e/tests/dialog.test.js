// The native question of "confirm" and the open-file dialog of "mail_pick_attachments", answered through the X
// server as a user would; the question as a screen reader finds it in the accessibility tree.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { sleep, startAppForFile } from '../lib/app.js';
import { dialogWindow, focus, keys, windows } from '../lib/x11.js';

// The program joins the accessibility bus (started on its private session bus), as it does on a desktop.
const app = startAppForFile({ desktop: ['a11y'], env: { NO_AT_BRIDGE: undefined } });
const ATSPI = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'lib', 'atspi.py');
const QUESTION = 'a@quenlor.test von diesem Gerät entfernen? Auf dem Server wird nichts gelöscht.';

// The question's dialog as the accessibility tree shows it.
async function tree() {
  const { stdout } = await promisify(execFile)('/usr/bin/python3', [ATSPI, 'quenlor-mail', '10'], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: app.bus },
  });
  return JSON.parse(stdout);
}

// Asks the question, runs `look` on its open window, then types the keys into it; resolves with the answer.
async function ask(keyList, look) {
  const { driver } = app;
  const known = await windows();
  await driver.executeScript(`
    window.__answer = undefined;
    window.__QUENLOR__.invoke('confirm', { text: arguments[0], ok: 'Konto entfernen', cancel: 'Abbrechen' })
      .then((v) => { window.__answer = v; }, (e) => { window.__answer = 'rejected: ' + e; });`, QUESTION);
  const id = await dialogWindow(known);
  await focus(id);
  if (look) await look();
  await keys(...keyList);
  await driver.wait(() => driver.executeScript('return window.__answer !== undefined'), 5000);
  return driver.executeScript('return window.__answer');
}

test('the safe answer is the default: the question is read, Cancel has the focus and Enter answers false', async () => {
  let seen;
  assert.equal(await ask(['Return'], async () => { seen = await tree(); }), false);
  assert.equal(seen.role, 'alert');
  assert.equal(seen.description, '');
  assert.ok(seen.labels.includes(QUESTION), seen.labels.join(' | '));
  assert.deepEqual(seen.buttons, [
    { name: 'Abbrechen', focused: true, default: true },
    { name: 'Konto entfernen', focused: false, default: false },
  ]);
});

test('Escape answers false; the affirmative button, reached with Tab, answers true', async () => {
  assert.equal(await ask(['Escape']), false);
  assert.equal(await ask(['Tab', 'Return']), true);
});

// Starts "mail_pick_attachments", then types into the open-file dialog; resolves with the reply.
async function pick(...typed) {
  const { driver } = app;
  const known = await windows();
  await driver.executeScript(`
    window.__picked = undefined;
    window.__QUENLOR__.invoke('mail_pick_attachments').then((v) => { window.__picked = v; }, (e) => { window.__picked = 'rejected: ' + e; });`);
  const id = await dialogWindow(known);
  await focus(id);
  await sleep(500);  // the chooser reads its first folder before it takes keys
  await keys(...typed);
  await driver.wait(() => driver.executeScript('return window.__picked !== undefined'), 10000);
  return driver.executeScript('return window.__picked');
}

test('cancelling the open-file dialog gives an empty list', async () => {
  assert.deepEqual(await pick('Escape'), []);
});

// The buttons are known by their mnemonics: under an English interface "_Cancel" answers Alt+C (the German
// "_Abbrechen" would not).
test('the open-file dialog speaks the interface\'s language: Alt+C is its Cancel button', async () => {
  assert.deepEqual(await pick('alt+c'), []);
});

test('a file typed into the open-file dialog comes back as an attachment with its name, size and path', async () => {
  const dir = path.join(app.home.home, 'Anlagen');
  await mkdir(dir);
  const file = path.join(dir, 'Angebot 2026.txt');
  await writeFile(file, 'Angebot ueber 3 Positionen\n');
  // Ctrl+L opens the location field; the typed path is taken with Return. It is typed from the home directory
  // on: the field completes every folder it passes, and a crowded /tmp makes each key slow.
  const picked = await pick('ctrl+l', { type: '~/Anlagen/Angebot 2026.txt' }, 'Return');
  assert.deepEqual(picked, [{ filename: 'Angebot 2026.txt', size: Buffer.byteLength('Angebot ueber 3 Positionen\n'), path: file }]);
});
