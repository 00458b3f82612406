// The updater through the page's bridge: a local https release feed (tests/peers/update_feed.py with the test
// CA), packages signed by the real minisign, and an AppImage file that the install replaces.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { access, chmod, mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ROOT, invoke, sleep, startApp, waitForPage } from '../lib/app.js';

const PEERS = path.join(ROOT, 'tests', 'peers');
let dir, root, feed, base, app, pkg, signature, installed;

async function startFeed(certs) {
  const portFile = path.join(dir, 'port');
  const child = spawn('/usr/bin/python3', [path.join(PEERS, 'update_feed.py'), '--root', root,
    '--cert', path.join(certs, 'server.pem'), '--key', path.join(certs, 'server.key'), '--port-file', portFile],
  { stdio: 'ignore' });
  for (let i = 0; i < 500; i++) {
    const port = await readFile(portFile, 'utf8').catch(() => '');
    if (port) return { child, base: `https://127.0.0.1:${port}` };
    await sleep(10);
  }
  child.kill('SIGKILL');
  throw new Error('the release feed did not start');
}

function manifest(version, file) {
  return writeFile(path.join(root, 'latest.json'), JSON.stringify({
    version,
    notes: 'Neu',
    platforms: { 'linux-x86_64': { url: `${base}/${file}`, signature } },
  }));
}

// Runs in the page: check, listen to "updater-download", download, install, close; every step's outcome.
const UPDATE_SCRIPT = `
  const done = arguments[arguments.length - 1];
  const q = window.__QUENLOR__;
  const outcome = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
  (async () => {
    const events = [];
    const check = await outcome(q.invoke('plugin:updater|check', { timeout: 10000 }));
    if (!check.ok || !check.value) return { check };
    const rid = check.value.rid;
    const unlisten = await q.listen('updater-download', (e) => events.push(e.payload));
    const download = await outcome(q.invoke('plugin:updater|download', { rid }));
    for (let i = 0; download.ok && i < 100 && !events.some((e) => e.event === 'Finished'); i++)
      await new Promise((r) => setTimeout(r, 20));
    unlisten();
    const install = await outcome(q.invoke('plugin:updater|install', { rid }));
    const close = await outcome(q.invoke('plugin:resources|close', { rid }));
    const closeAgain = await outcome(q.invoke('plugin:resources|close', { rid }));
    return { check, events, download, install, close, closeAgain };
  })().then(done, (e) => done({ failed: String(e) }));`;

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), 'quenlor-e2e-update-'));
  root = path.join(dir, 'root');
  await mkdir(root);
  let certs = process.env.QM_CERT_DIR;
  let bundle = process.env.SSL_CERT_FILE;
  if (!certs || !(await access(path.join(certs, 'server.pem')).then(() => true, () => false))) {
    certs = path.join(dir, 'ca');
    execFileSync(path.join(PEERS, 'ca'), [certs]);
    bundle = path.join(certs, 'bundle.pem');
  }
  ({ child: feed, base } = await startFeed(certs));

  execFileSync('minisign', ['-G', '-W', '-p', path.join(dir, 'release.pub'), '-s', path.join(dir, 'release.key')]);
  const pubkey = (await readFile(path.join(dir, 'release.pub'))).toString('base64');
  pkg = randomBytes(200 * 1024);
  await writeFile(path.join(root, 'quenlor-mail.AppImage'), pkg);
  execFileSync('minisign', ['-S', '-s', path.join(dir, 'release.key'), '-m', path.join(root, 'quenlor-mail.AppImage'),
    '-t', 'quenlor-mail 1.0.0-beta.8']);
  signature = (await readFile(path.join(root, 'quenlor-mail.AppImage.minisig'))).toString('base64');
  const tampered = Buffer.from(pkg);
  tampered[4096] ^= 1;
  await writeFile(path.join(root, 'tampered.AppImage'), tampered);

  // At start the feed offers the running version: the interface's start check finds nothing to install.
  await manifest('1.0.0-beta.7', 'quenlor-mail.AppImage');
  installed = path.join(dir, 'Quenlor-Mail.AppImage');
  await writeFile(installed, 'the installed version');
  await chmod(installed, 0o755);
  app = await startApp({
    env: {
      APPIMAGE: installed,
      QUENLOR_TEST_UPDATE_ENDPOINT: `${base}/latest.json`,
      QUENLOR_TEST_UPDATE_PUBKEY: pubkey,
      SSL_CERT_FILE: bundle,
    },
  });
  await waitForPage(app.driver);
});

after(async () => {
  await app?.stop();
  feed?.kill('SIGKILL');
  if (dir) await rm(dir, { recursive: true, force: true });
});

test('an AppImage reports its package kind; the running version is not offered', async () => {
  assert.deepEqual(await invoke(app.driver, 'plugin:app|bundle_type'), { ok: true, value: 'appimage' });
  assert.deepEqual(await invoke(app.driver, 'plugin:updater|check', { timeout: 10000 }), { ok: true, value: null });
});

test('a package whose signature does not verify is refused and nothing is installed', async () => {
  await manifest('1.0.0-beta.8', 'tampered.AppImage');
  const r = await app.driver.executeAsyncScript(UPDATE_SCRIPT);
  assert.equal(r.check.ok, true, JSON.stringify(r));
  assert.equal(r.check.value.version, '1.0.0-beta.8');
  assert.deepEqual(r.download, { ok: false, error: "the update's signature does not verify; nothing was installed" });
  assert.deepEqual(r.install, { ok: false, error: 'the update has not been downloaded and verified' });
  assert.equal(await readFile(installed, 'utf8'), 'the installed version');
});

test('a newer release downloads with progress events in the page and replaces the AppImage', async () => {
  await manifest('1.0.0', 'quenlor-mail.AppImage');
  const r = await app.driver.executeAsyncScript(UPDATE_SCRIPT);
  assert.equal(r.check.ok, true, JSON.stringify(r));
  assert.equal(r.check.value.version, '1.0.0');
  assert.equal(r.check.value.currentVersion, '1.0.0-beta.7');
  assert.equal(typeof r.check.value.rid, 'number');
  assert.deepEqual(r.download, { ok: true, value: null });

  assert.deepEqual(r.events[0], { event: 'Started', data: { contentLength: pkg.length } });
  assert.deepEqual(r.events.at(-1), { event: 'Finished' });
  const progress = r.events.slice(1, -1);
  assert.ok(progress.every((e) => e.event === 'Progress' && e.data.chunkLength > 0), JSON.stringify(progress));
  assert.equal(progress.reduce((n, e) => n + e.data.chunkLength, 0), pkg.length);

  assert.deepEqual(r.install, { ok: true, value: null });
  assert.ok((await readFile(installed)).equals(pkg));
  assert.equal((await stat(installed)).mode & 0o777, 0o755);
  assert.deepEqual(r.close, { ok: true, value: null });
  assert.deepEqual(r.closeAgain, { ok: false, error: `resource id ${r.check.value.rid} is invalid` });
});
