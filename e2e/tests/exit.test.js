// Exit: every request runs the exit sequence once; the process ends with status 0.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { programPid, runProgram, startApp, waitForPage } from '../lib/app.js';
import {
  addAccount, addRigUser, deliver, envelope, skipWithoutPeers, spooled, uidsWithSubject, unique,
} from '../lib/mail.js';
import { dialogWindow, windows } from '../lib/x11.js';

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

test('a start without a display ends with the start-up failure message and status 101', async () => {
  const r = await runProgram(['mailto:a@example.org'], { env: { DISPLAY: '' } });
  assert.equal(r.status, 101);
  assert.match(r.stderr, /^Quenlor Mail konnte nicht gestartet werden: cannot open display: $/m);
});

test('an exit request while a move and a send wait in the undo delay carries both out, then ends with 0',
  { skip: skipWithoutPeers() }, async () => {
    const user = await addRigUser('e2e-exit');
    const moved = unique('exit-move');
    const sent = unique('exit-send');
    await deliver(user.login, 'INBOX',
      `From: Anna <anna@example.org>\nTo: ${user.login}\nSubject: ${moved}\nMessage-ID: <${moved}@example.org>\n\nbitte archivieren\n`);
    const app = await startApp({ desktop: ['keyring'] });
    try {
      await waitForPage(app.driver);
      const { driver } = app;
      const account = await addAccount(driver, user);

      const page = await envelope(driver, 'mail_list', { accountId: account.id, folder: 'INBOX' });
      assert.equal(page.ok, true, JSON.stringify(page));
      const message = page.data.messages.find((m) => m.subject === moved);
      assert.ok(message, JSON.stringify(page.data));

      const bulk = await envelope(driver, 'mail_bulk', {
        messages: [{ accountId: account.id, folder: 'INBOX', uid: message.uid }],
        action: { kind: 'archive' },
      });
      assert.equal(bulk.ok, true, JSON.stringify(bulk));
      assert.equal(bulk.data.delayMs, 5000);
      const draftId = randomUUID();
      const send = await envelope(driver, 'mail_send', {
        draft: {
          id: draftId, accountId: account.id, from: user.login, to: ['Dora <dora@example.org>'], cc: [], bcc: [],
          subject: sent, html: '<p>Hallo</p>', attachments: [], updatedAt: Date.now(),
        },
      });
      assert.equal(send.ok, true, JSON.stringify(send));
      assert.equal(send.data.delayMs, 5000);

      // The window's close button (no tray): the exit request comes well inside the 5 seconds.
      await driver.close().catch(() => {});
      const { status } = await app.waitForExit(60000);
      assert.equal(status, 0);

      assert.deepEqual(await uidsWithSubject(user.login, 'INBOX', moved), []);
      assert.equal((await uidsWithSubject(user.login, 'Archive', moved)).length, 1);
      const out = await spooled(sent);
      assert.equal(out.length, 1);
      assert.deepEqual(out[0].meta.rcpt_tos, ['dora@example.org']);
      assert.equal((await uidsWithSubject(user.login, 'Sent', sent)).length, 1);
      // The local draft went once the send had succeeded.
      const drafts = await readdir(path.join(app.home.env.XDG_DATA_HOME, 'com.quenlor.mail', 'drafts')).catch(() => []);
      assert.deepEqual(drafts.filter((f) => f.includes(draftId)), []);
    } finally {
      await app.stop();
    }
  });

for (const [what, command, args] of [
  ['a question', 'confirm', { text: 'Wirklich?', ok: 'Ja', cancel: 'Nein' }],
  ['the open-file dialog', 'mail_pick_attachments', undefined],
]) {
  test(`an exit request while ${what} is open still ends the program with status 0`, async () => {
    const app = await startApp();
    try {
      await waitForPage(app.driver);
      const known = await windows();
      await app.driver.executeScript('window.__QUENLOR__.invoke(arguments[0], arguments[1] ?? undefined)', command, args ?? null);
      await dialogWindow(known);
      // A desktop logout: the same orderly exit as the window's close button.
      process.kill(await programPid(app.home), 'SIGTERM');
      const { status } = await app.waitForExit(20000);
      assert.equal(status, 0);
    } finally {
      await app.stop();
    }
  });
}
