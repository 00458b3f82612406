// Copies of sent messages kept to be filed in Sent later: those of an account that no longer exists (removed by
// an older version, or while its send still ran) do not survive a start; those of a stored account stay.
import assert from 'node:assert/strict';
import { mkdir, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { freePort, makeHome, sleep, startApp, waitForPage } from '../lib/app.js';

const exists = (p) => stat(p).then(() => true, () => false);

test('a start removes the kept copies of accounts that are gone and keeps those of stored ones', async () => {
  const home = await makeHome();
  const unfiled = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail', 'unfiled');
  const closed = await freePort();
  const app = await startApp({
    home,
    prepare: async () => {
      const data = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail');
      await mkdir(data, { recursive: true, mode: 0o700 });
      const server = {
        imapHost: '127.0.0.1', imapPort: closed, imapSecurity: 'tls',
        smtpHost: '127.0.0.1', smtpPort: closed, smtpSecurity: 'tls',
      };
      await writeFile(path.join(data, 'accounts.json'), JSON.stringify([{
        id: 'a1', name: 'Anna', email: 'anna@quenlor.com', server, color: '#2563eb', signature: '', aliases: [],
        notify: true,
      }]), { mode: 0o600 });
      for (const account of ['a1', 'gone']) {
        await mkdir(path.join(unfiled, account), { recursive: true, mode: 0o700 });
        await writeFile(path.join(unfiled, account, '0000000000001-00.eml'), 'Subject: sent\r\n\r\nbody\r\n',
          { mode: 0o600 });
      }
    },
  });
  try {
    await waitForPage(app.driver);
    for (const end = Date.now() + 30000; await exists(path.join(unfiled, 'gone')); await sleep(50))
      assert.ok(Date.now() < end, 'the copies of the removed account are still there 30 s after the start');
  } finally {
    await app.stop();
  }
  try {
    // The program has ended: whatever its start removed is removed.
    assert.equal(await exists(path.join(unfiled, 'a1', '0000000000001-00.eml')), true);
  } finally {
    await rm(home.home, { recursive: true, force: true });
  }
});
