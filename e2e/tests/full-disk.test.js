// A data directory on a small tmpfs in the real program: at start the temporary files that a crash left behind
// go (a fresh one stays), and once the disk is full a settings change and the composer's local save are refused,
// the interface says why, the old files keep their content and what the user typed stays; with room again the
// draft is saved. Needs permission to mount a tmpfs (the test is skipped otherwise).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, open, readFile, readdir, rm, stat, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { By, Key, until } from 'selenium-webdriver';

import { freePort, startApp, waitForPage } from '../lib/app.js';

const run = promisify(execFile);
const HEX = '0123456789abcdef0123456789abcdef';
const FULL = 'No space left on device (os error 28)';

let app;
let dataDir;
let mounted = false;
let skip = false;

before(async () => {
  const closed = await freePort();
  try {
    app = await startApp({
      prepare: async (home) => {
        dataDir = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail');
        await mkdir(dataDir, { recursive: true });
        try {
          await run('mount', ['-t', 'tmpfs', '-o', 'size=256k,mode=0700', 'tmpfs', dataDir]);
          mounted = true;
        } catch {
          skip = true;
          return;
        }
        const server = {
          imapHost: '127.0.0.1', imapPort: closed, imapSecurity: 'tls',
          smtpHost: '127.0.0.1', smtpPort: closed, smtpSecurity: 'tls',
        };
        const account = {
          id: 'a1', name: 'Anna', email: 'anna@quenlor.com', server, color: '#2563eb', signature: '', aliases: [],
          notify: false,
        };
        await writeFile(path.join(dataDir, 'accounts.json'), JSON.stringify([account]), { mode: 0o600 });
        await writeFile(path.join(dataDir, 'settings.json'),
          '{"theme":"light","conversations":true,"autostart":false,"closeToTray":true}', { mode: 0o600 });
        await mkdir(path.join(dataDir, 'drafts'));
        const stale = path.join(dataDir, 'drafts', `d1.${HEX}.tmp`);
        await writeFile(stale, '{"id":"d1"');
        const hourAgo = new Date(Date.now() - 3600 * 1000);
        await utimes(stale, hourAgo, hourAgo);
        await writeFile(path.join(dataDir, `settings.${HEX.replace('0', 'f')}.tmp`), '{');
      },
    });
    await waitForPage(app.driver);
  } catch (e) {
    if (mounted) await run('umount', ['-l', dataDir]).catch(() => {});
    throw e;
  }
});
after(async () => {
  if (mounted) await run('umount', ['-l', dataDir]).catch(() => {});
  await app?.stop();
});

const exists = (p) => stat(p).then(() => true, () => false);

async function fillDisk() {
  const file = await open(path.join(dataDir, 'filler'), 'w');
  const block = Buffer.alloc(4096, 120);
  try {
    for (;;) await file.write(block);
  } catch (e) {
    assert.equal(e.code, 'ENOSPC');
  } finally {
    await file.close();
  }
}

test('start-up removes the temporary files an earlier run left behind, a recent one too, and keeps the data', async (t) => {
  if (skip) return t.skip('no tmpfs can be mounted here');
  for (const left of [path.join(dataDir, 'drafts', `d1.${HEX}.tmp`), path.join(dataDir, `settings.${HEX.replace('0', 'f')}.tmp`)])
    await app.driver.wait(async () => !(await exists(left)), 10000, `${path.basename(left)} to go`);
  assert.ok(await exists(path.join(dataDir, 'settings.json')));
  assert.ok(await exists(path.join(dataDir, 'accounts.json')));
});

test('on a full disk the settings dialog says the change was not saved and shows the stored settings', async (t) => {
  if (skip) return t.skip('no tmpfs can be mounted here');
  const { driver } = app;
  await driver.wait(until.elementLocated(By.css('[data-ui="main"]')), 15000);
  await fillDisk();
  await driver.findElement(By.css('aside button[aria-label="Settings"], aside button[aria-label="Einstellungen"]')).click();
  const dialog = await driver.wait(until.elementLocated(By.css('dialog[data-ui="settings"]')), 5000);
  const radios = await dialog.findElements(By.css('[role="radio"]'));
  await radios[2].click();
  const alert = await driver.wait(until.elementLocated(By.css('dialog[data-ui="settings"] [role="alert"]')), 10000);
  assert.ok([`Settings could not be saved: ${FULL}`, `Einstellungen konnten nicht gespeichert werden: ${FULL}`]
    .includes(await alert.getText()), await alert.getText());
  assert.equal(await radios[1].getAttribute('aria-checked'), 'true');
  assert.equal(JSON.parse(await readFile(path.join(dataDir, 'settings.json'), 'utf8')).theme, 'light');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await driver.wait(async () => (await driver.findElements(By.css('dialog[data-ui="settings"][open]'))).length === 0,
    5000);
});

test('on a full disk the composer says the draft was not saved and keeps the text; with room again it saves', async (t) => {
  if (skip) return t.skip('no tmpfs can be mounted here');
  const { driver } = app;
  await driver.findElement(By.xpath('//aside//button[contains(., "Compose") or contains(., "Verfassen")]')).click();
  const editor = await driver.wait(until.elementLocated(By.css('dialog[open] [role="textbox"][contenteditable]')), 5000);
  await driver.wait(until.elementIsVisible(editor), 5000);
  await editor.sendKeys('Zeilen, die nicht verloren gehen');
  const status = await driver.findElement(By.css('[data-ui="composer-status"]'));
  await driver.wait(async () => (await status.getText()).endsWith(FULL), 10000, 'the notice of the failed save');
  assert.ok([`Draft could not be saved: ${FULL}`, `Entwurf konnte nicht gespeichert werden: ${FULL}`]
    .includes(await status.getText()), await status.getText());
  assert.match(await editor.getText(), /Zeilen, die nicht verloren gehen/);
  assert.deepEqual((await readdir(path.join(dataDir, 'drafts'))).filter((n) => n.endsWith('.json')), []);

  await rm(path.join(dataDir, 'filler'));
  await driver.wait(async () => (await status.getText()) === '', 10000, 'the notice to go once a save succeeds');
  const saved = (await readdir(path.join(dataDir, 'drafts'))).filter((n) => n.endsWith('.json'));
  assert.equal(saved.length, 1);
  const draft = JSON.parse(await readFile(path.join(dataDir, 'drafts', saved[0]), 'utf8'));
  assert.match(draft.html, /Zeilen, die nicht verloren gehen/);
});
