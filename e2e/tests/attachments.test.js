// Attachments of a received message, saved through the native save dialog or opened with the desktop's
// handler, against a real account on the test peers.
import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { sleep, startApp, waitForPage } from '../lib/app.js';
import {
  addAccount, addRigUser, deliver, envelope, skipWithoutPeers, unique,
} from '../lib/mail.js';
import { dialogWindow, focus, gone, keys, windows } from '../lib/x11.js';

const NOTE = 'Notiz für Dienstag\n';
const SETUP = 'MZ\u0090\u0000 not really a program';
const REPORT = '%PDF-1.4 ein Bericht';
const DATA = Buffer.from([0, 1, 2, 3, 254, 255, 0, 7]);

// Attachment numbers: 0 notiz.txt, 1 Setup.EXE, 2 a name that needs sanitising, 3 a type nothing handles.
function message(to, subject) {
  const b64 = (data) => Buffer.from(data).toString('base64');
  const part = (type, name, data) =>
    `--b1\nContent-Type: ${type}\nContent-Disposition: attachment; filename="${name}"\n` +
    `Content-Transfer-Encoding: base64\n\n${b64(data)}\n`;
  return `From: Anna <anna@example.org>\nTo: ${to}\nSubject: ${subject}\nMIME-Version: 1.0\n` +
    `Content-Type: multipart/mixed; boundary="b1"\n\n` +
    `--b1\nContent-Type: text/plain; charset=utf-8\n\nAnbei die Unterlagen.\n` +
    part('text/plain; charset=utf-8', 'notiz.txt', NOTE) +
    part('application/octet-stream', 'Setup.EXE', SETUP) +
    part('application/pdf', 'bericht:entwurf?.pdf', REPORT) +
    part('application/octet-stream', 'daten.quenlorx', DATA) +
    '--b1--\n';
}

describe('attachments of a received message', { skip: skipWithoutPeers() }, () => {
  let app;
  let ref;
  let home;
  let tmp;

  before(async () => {
    // The program's temporary directory, where opened attachments are written.
    tmp = await mkdtemp(path.join(os.tmpdir(), 'quenlor-e2e-tmp-'));
    const user = await addRigUser('e2e-attach');
    const subject = unique('anlagen');
    await deliver(user.login, 'INBOX', message(user.login, subject));
    app = await startApp({
      env: { TMPDIR: tmp },
      desktop: ['keyring'],
      prepare: async ({ home: dir, env }) => {
        // A download directory, and an application of this home that handles text files: it records what it
        // was asked to open.
        await mkdir(path.join(dir, 'Downloads'));
        await mkdir(env.XDG_CONFIG_HOME, { recursive: true });
        await writeFile(path.join(env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
        const opener = path.join(dir, 'opener');
        await writeFile(opener, '#!/bin/sh\nprintf "%s\\n" "$1" >>"$HOME/opened.log"\ncat "$1" >"$HOME/opened.content"\n');
        await chmod(opener, 0o755);
        const apps = path.join(env.XDG_DATA_HOME, 'applications');
        await mkdir(apps, { recursive: true });
        await writeFile(path.join(apps, 'e2e-opener.desktop'),
          `[Desktop Entry]\nType=Application\nName=E2E Opener\nExec=${opener} %f\nMimeType=text/plain;\nNoDisplay=true\n`);
        await writeFile(path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
          '[Default Applications]\ntext/plain=e2e-opener.desktop\n');
      },
    });
    home = app.home.home;
    await waitForPage(app.driver);
    const account = await addAccount(app.driver, user);
    const page = await envelope(app.driver, 'mail_list', { accountId: account.id, folder: 'INBOX' });
    const found = page.ok && page.data.messages.find((m) => m.subject === subject);
    assert.ok(found, JSON.stringify(page));
    ref = { accountId: account.id, folder: 'INBOX', uid: found.uid };
  });
  after(async () => {
    await app?.stop();
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  // Starts the command; returns a function that waits for its reply (the parsed envelope).
  async function start(command, index) {
    await app.driver.executeScript(`
      window.__reply = undefined;
      window.__QUENLOR__.invoke(arguments[0], { message: arguments[1], index: arguments[2] })
        .then((v) => { window.__reply = v; }, (e) => { window.__reply = 'rejected: ' + e; });`,
    command, ref, index);
    return async () => {
      await app.driver.wait(() => app.driver.executeScript('return window.__reply !== undefined'), 30000);
      return app.driver.executeScript('return window.__reply');
    };
  }

  // Waits for the dialog that the command opens and answers it with the keys.
  async function answerDialog(known, ...typed) {
    const id = await dialogWindow(known, 30000);
    await focus(id);
    await sleep(500);  // the chooser reads its folder before it takes keys
    await keys(...typed);
    return id;
  }

  test('the save dialog suggests the safe file name in the download directory and writes the attachment there', async () => {
    const known = await windows();
    const reply = await start('mail_save_attachment', 2);
    await answerDialog(known, 'Return');
    assert.deepEqual(await reply(), { ok: true, data: true });
    assert.equal(await readFile(path.join(home, 'Downloads', 'bericht_entwurf_.pdf'), 'utf8'), REPORT);
  });

  test('saving over an existing file asks first, then replaces its content', async () => {
    const target = path.join(home, 'Downloads', 'notiz.txt');
    await writeFile(target, 'eine ältere und längere Fassung der Notiz, die ersetzt wird\n');
    const known = await windows();
    const reply = await start('mail_save_attachment', 0);
    const dialog = await answerDialog(known, 'Return');
    // The question whether to replace the file; its default answer replaces.
    await answerDialog([...known, dialog], 'Return');
    assert.deepEqual(await reply(), { ok: true, data: true });
    assert.equal(await readFile(target, 'utf8'), NOTE);
  });

  test('cancelling the save dialog answers false and writes nothing', async () => {
    const known = await windows();
    const reply = await start('mail_save_attachment', 3);
    const dialog = await answerDialog(known, 'Escape');
    assert.deepEqual(await reply(), { ok: true, data: false });
    await gone(dialog);
    await assert.rejects(readFile(path.join(home, 'Downloads', 'daten.quenlorx')));
  });

  test('a harmless attachment is written to a private temporary directory and opened by the desktop', async () => {
    const reply = await start('mail_open_attachment', 0);
    assert.deepEqual(await reply(), { ok: true, data: true });
    let log = '';
    for (let i = 0; i < 100 && !log; i++) {
      log = await readFile(path.join(home, 'opened.log'), 'utf8').catch(() => '');
      if (!log) await sleep(50);
    }
    const opened = log.trim().split('\n');
    assert.equal(opened.length, 1, log);
    assert.equal(path.dirname(path.dirname(opened[0])), tmp);
    assert.match(opened[0], /\/quenlor-mail-[0-9a-f]{32}\/notiz\.txt$/);
    // The opener copies the file after it logged the path.
    let content = '';
    for (let i = 0; i < 100 && content !== NOTE; i++) {
      content = await readFile(path.join(home, 'opened.content'), 'utf8').catch(() => '');
      if (content !== NOTE) await sleep(50);
    }
    assert.equal(content, NOTE);
  });

  test('a risky attachment is never opened: the save dialog comes instead', async () => {
    const before = await readFile(path.join(home, 'opened.log'), 'utf8').catch(() => '');
    const known = await windows();
    const reply = await start('mail_open_attachment', 1);
    await answerDialog(known, 'Escape');
    assert.deepEqual(await reply(), { ok: true, data: false });
    assert.equal(await readFile(path.join(home, 'opened.log'), 'utf8').catch(() => ''), before);
  });

  test('a type the desktop has no application for fails with the desktop\'s message', async () => {
    const reply = await (await start('mail_open_attachment', 3))();
    assert.equal(reply.ok, false, JSON.stringify(reply));
    assert.equal(reply.error, 'unknown');
    assert.ok(reply.detail && reply.detail.length > 0, JSON.stringify(reply));
  });

  test('a number beyond the last attachment fails with "attachment not found"', async () => {
    for (const command of ['mail_open_attachment', 'mail_save_attachment']) {
      const reply = await (await start(command, 4))();
      assert.deepEqual(reply, { ok: false, error: 'unknown', detail: 'attachment not found' }, command);
    }
  });
});
