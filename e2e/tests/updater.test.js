// The updater through the page's bridge: a local https release feed (tests/peers/update_feed.py with the test
// CA), packages signed by the real minisign, and an AppImage file that the install replaces.
import assert from 'node:assert/strict';
import { readdir, readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { invoke, startApp, waitForPage } from '../lib/app.js';
import { startSignedFeed } from '../lib/feed.js';

let feed, app, pkg, installed;

function manifest(version, file) {
  return writeFile(path.join(feed.root, 'latest.json'), JSON.stringify({
    version,
    notes: 'Neu',
    platforms: { 'linux-x86_64': { url: `${feed.base}/${file}`, signature: feed.signature } },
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
  feed = await startSignedFeed('quenlor-e2e-update-', { size: 200 * 1024, comment: 'quenlor-mail 1.0.0-beta.8' });
  ({ pkg, installed } = feed);
  const tampered = Buffer.from(pkg);
  tampered[4096] ^= 1;
  await writeFile(path.join(feed.root, 'tampered.AppImage'), tampered);

  // At start the feed offers the running version: the interface's start check finds nothing to install.
  await manifest('1.0.0-beta.7', 'quenlor-mail.AppImage');
  app = await startApp({ env: feed.env });
  await waitForPage(app.driver);
});

after(async () => {
  await app?.stop();
  await feed?.stop();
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

test('a package signed for another version than the offered one is refused and nothing stays', async () => {
  await manifest('1.0.0', 'quenlor-mail.AppImage');
  const r = await app.driver.executeAsyncScript(UPDATE_SCRIPT);
  assert.equal(r.check.ok, true, JSON.stringify(r));
  assert.equal(r.check.value.version, '1.0.0');
  assert.deepEqual(r.download, {
    ok: false,
    error: "the update's signature is for version 1.0.0-beta.8, not 1.0.0; nothing was installed",
  });
  assert.deepEqual(r.install, { ok: false, error: 'the update has not been downloaded and verified' });
  assert.equal(await readFile(installed, 'utf8'), 'the installed version');
  assert.deepEqual((await readdir(path.dirname(installed))).filter((n) => n.startsWith('.quenlor-mail-update-')), []);
});

test('a newer release downloads with progress events in the page and replaces the AppImage', async () => {
  await manifest('1.0.0-beta.8', 'quenlor-mail.AppImage');
  const r = await app.driver.executeAsyncScript(UPDATE_SCRIPT);
  assert.equal(r.check.ok, true, JSON.stringify(r));
  assert.equal(r.check.value.version, '1.0.0-beta.8');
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
