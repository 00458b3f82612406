// The program on a slow disk (lib/slowdisk.c holds syncs, renames and removals for seconds, as network home
// folders and failing USB disks do): the window's thread never waits on the disk while the user closes the
// window, deletes and archives; the exit still sends what waited in the undo delay; and a message sent before
// the program was killed in the middle of a held sync is never offered again as an unsaved draft.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtemp, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { makeHome, PROGRAM, programPid, ROOT, sleep, speed, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, envelope, skipWithoutPeers, spooled, unique } from '../lib/mail.js';

const SHIM_SOURCE = path.join(ROOT, 'e2e', 'lib', 'slowdisk.c');
// How long the slow disk holds each call in the first test, as a network home folder does (QM_E2E_SLOWDISK_MS
// sets another). At 10 s the send's draft is written for 40 s: its reply comes long after the page's other
// calls, which once took the program down.
const HOLD_MS = Number(process.env.QM_E2E_SLOWDISK_MS ?? 10000);
let shimDir;
let shim;

before(async () => {
  shimDir = await mkdtemp(path.join(os.tmpdir(), 'quenlor-e2e-slowdisk-'));
  shim = path.join(shimDir, 'slowdisk.so');
  await promisify(execFile)('cc', ['-shared', '-fPIC', '-O2', '-o', shim, SHIM_SOURCE, '-ldl']);
});
after(async () => {
  if (shimDir) await rm(shimDir, { recursive: true, force: true });
});

// The environment that puts the slow disk under the program's files in `home`; the holds begin once
// `disk.on()` is called. `disk.held()` lists the held calls: { op, thread, path }.
function slowDisk(home, ms, ops) {
  const sw = path.join(home.home, 'slowdisk-on');
  const log = path.join(home.home, 'slowdisk.log');
  return {
    env: {
      LD_PRELOAD: shim,
      QM_SLOWDISK_PROGRAM: path.basename(PROGRAM),
      QM_SLOWDISK_DIR: home.home,
      QM_SLOWDISK_SWITCH: sw,
      QM_SLOWDISK_LOG: log,
      QM_SLOWDISK_MS: String(ms),
      QM_SLOWDISK_OPS: ops,
    },
    on: () => writeFile(sw, ''),
    off: () => rm(sw, { force: true }),
    held: async () => (await readFile(log, 'utf8').catch(() => '')).split('\n').filter(Boolean).map((line) => {
      const [op, thread, ...rest] = line.split(' ');
      return { op, thread, path: rest.join(' ') };
    }),
  };
}

// How long the window's thread takes to answer a call of the program's own bus object (its actions are served
// on that thread), measured every 100 ms until `stop()` is called; resolves with the longest.
function probeMainThread(bus) {
  let stopped = false;
  let longest = 0;
  const done = (async () => {
    while (!stopped) {
      const start = Date.now();
      const ok = await new Promise((resolve) => {
        const child = spawn('gdbus', ['call', '--session', '--dest', 'com.quenlor.mail', '--object-path',
          '/com/quenlor/mail', '--method', 'org.gtk.Actions.List', '--timeout', '60'],
        { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, stdio: 'ignore' });
        child.on('exit', (code) => resolve(code === 0));
      });
      if (!ok) break; // the program has ended
      longest = Math.max(longest, Date.now() - start);
      await sleep(100);
    }
    return longest;
  })();
  return { stop: () => { stopped = true; return done; } };
}

test('with every sync, rename and removal held, the window never waits: deleting, archiving and closing ' +
  'keep it answering, and the exit sends the waiting message first', { skip: skipWithoutPeers() }, async () => {
  const user = await addRigUser('e2e-slowdisk');
  const subjects = [unique('slow-del'), unique('slow-arch'), unique('slow-keep')];
  for (const s of subjects)
    await deliver(user.login, 'INBOX', `From: Anna <anna@example.org>\nTo: ${user.login}\nSubject: ${s}\n` +
      `Message-ID: <${s}@example.org>\n\nText\n`);
  const home = await makeHome();
  const disk = slowDisk(home, HOLD_MS, 'fsync,fdatasync,rename,unlink,remove');
  const app = await startApp({ home, env: disk.env, desktop: ['keyring'] });
  let probe;
  try {
    const { driver } = app;
    await waitForPage(driver);
    const account = await addAccount(driver, user);
    // The inbox on screen, kept as the start screen: each change of its rows is reported and kept anew.
    await driver.navigate().refresh();
    await waitForPage(driver);
    const screenFile = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail', 'cache', 'start-screen.json');
    const keptSubjects = async () => {
      const text = await readFile(screenFile, 'utf8').catch(() => '');
      return text ? JSON.parse(text).rows.map((r) => r.subject) : [];
    };
    for (const end = Date.now() + 60000; !(await keptSubjects()).includes(subjects[0]); await sleep(100))
      assert.ok(Date.now() < end, 'the inbox was never kept as the start screen');
    const page = await envelope(driver, 'mail_list', { accountId: account.id, folder: 'INBOX' });
    assert.equal(page.ok, true, JSON.stringify(page));
    const ref = (s) => {
      const m = page.data.messages.find((x) => x.subject === s);
      assert.ok(m, s);
      return { accountId: account.id, folder: 'INBOX', uid: m.uid };
    };

    await disk.on();
    // A command that writes a file the user cannot get back (the send's draft) waits for its syncs.
    await driver.manage().setTimeouts({ script: 15000 + 6 * HOLD_MS });
    probe = probeMainThread(app.bus);
    for (const [s, kind] of [[subjects[0], 'delete'], [subjects[1], 'archive']]) {
      const r = await envelope(driver, 'mail_bulk', { messages: [ref(s)], action: { kind } });
      assert.equal(r.ok, true, JSON.stringify(r));
    }
    // The list without them is kept as the next start screen (its picture, of the old rows, dropped): a save
    // is a sync, a rename and a folder's sync, after the picture's removal.
    const gone = async () => !(await keptSubjects()).some((x) => subjects.slice(0, 2).includes(x));
    for (const end = Date.now() + Math.max(60000, 30000 + 10 * HOLD_MS); !(await gone()); await sleep(100))
      assert.ok(Date.now() < end, 'the start screen still shows the deleted and archived messages');
    const sent = unique('slow-send');
    const send = await envelope(driver, 'mail_send', {
      draft: {
        id: randomUUID(), accountId: account.id, from: user.login, to: ['Dora <dora@example.org>'], cc: [], bcc: [],
        subject: sent, html: '<p>Hallo</p>', attachments: [], updatedAt: Date.now(),
      },
    });
    assert.equal(send.ok, true, JSON.stringify(send));

    const closed = Date.now();
    await driver.close().catch(() => {});
    const { status } = await app.waitForExit(180000);
    const exitMs = Date.now() - closed;
    const longest = await probe.stop();
    assert.equal(status, 0);
    // The message that waited in the undo delay went out before the program ended.
    assert.equal((await spooled(sent)).length, 1);
    const held = await disk.held();
    assert.ok(held.length > 0, 'the slow disk held nothing');
    assert.deepEqual(held.filter((h) => h.thread === 'main'), [], 'held on the window\'s thread');
    // The window's geometry was kept on the way out.
    await stat(path.join(home.env.XDG_CONFIG_HOME, 'com.quenlor.mail', 'window-state.json'));
    speed(longest < 1000, `window's thread answered within ${longest} ms at the longest (target < 1000 ms)`);
    console.log(`[timing] exit with every disk call held ${HOLD_MS} ms (${held.length} calls held): ${exitMs} ms`);
  } finally {
    await probe?.stop();
    await app.stop();
    await rm(home.home, { recursive: true, force: true });
  }
});

test('a message sent, then the program killed while a sync is held, is not offered again as a draft',
  { skip: skipWithoutPeers() }, async () => {
    const user = await addRigUser('e2e-slowkill');
    const home = await makeHome();
    const disk = slowDisk(home, 120000, 'fsync,fdatasync');
    let app = await startApp({ home, env: disk.env, desktop: ['keyring'] });
    try {
      await waitForPage(app.driver);
      const account = await addAccount(app.driver, user);
      const sent = unique('slow-kill');
      const draftId = randomUUID();
      const send = await envelope(app.driver, 'mail_send', {
        draft: {
          id: draftId, accountId: account.id, from: user.login, to: ['Dora <dora@example.org>'], cc: [], bcc: [],
          subject: sent, html: '<p>Hallo</p>', attachments: [], updatedAt: Date.now(),
        },
      });
      assert.equal(send.ok, true, JSON.stringify(send));
      // From now on every sync holds; the message goes out after its undo delay.
      await disk.on();
      for (const end = Date.now() + 60000; (await spooled(sent)).length === 0; await sleep(100))
        assert.ok(Date.now() < end, 'the message was never sent');
      // A sync after the send is held (the address book's): the program is killed in it.
      for (const end = Date.now() + 60000; !(await disk.held()).some((h) => h.op === 'fsync'); await sleep(50))
        assert.ok(Date.now() < end, 'no sync was held after the send');
      const pid = await programPid(home);
      process.kill(pid, 'SIGKILL');
      await app.waitForExit(30000).catch(() => {});
      await app.stop();
      await disk.off();

      app = await startApp({ home, env: disk.env, desktop: ['keyring'] });
      await waitForPage(app.driver);
      const pending = await app.driver.executeAsyncScript(
        'const done = arguments[arguments.length - 1]; window.__QUENLOR__.invoke("drafts_pending").then(done, (e) => done(String(e)));');
      assert.deepEqual(pending.map((d) => d.subject), []);
      const drafts = await readdir(path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail', 'drafts')).catch(() => []);
      assert.deepEqual(drafts, []);
    } finally {
      await app.stop();
      await rm(home.home, { recursive: true, force: true });
    }
  });
