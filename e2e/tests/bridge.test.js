// The bridge: shell services, the permission check, and the dispatcher's rejections.
import assert from 'node:assert/strict';
import { access, readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { invoke, startAppForFile, waitForPage } from '../lib/app.js';

const app = startAppForFile();

test('the version query answers with the configured version', async () => {
  assert.deepEqual(await invoke(app.driver, 'plugin:app|version'), { ok: true, value: '1.0.0-beta.7' });
});

test('shell commands outside the permission list reject the page promise with a text', async () => {
  for (const name of ['plugin:process|exit', 'plugin:dialog|open', 'plugin:opener|open_url', 'plugin:fs|read_file']) {
    const r = await invoke(app.driver, name, {});
    assert.deepEqual(r, { ok: false, error: `Command ${name} not allowed` });
  }
});

test('unknown command names are rejected before anything runs', async () => {
  for (const name of ['Mail_list', 'mail_list ', 'nothing']) {
    assert.deepEqual(await invoke(app.driver, name, {}), { ok: false, error: `Command ${name} not found` });
  }
});

test('arguments that do not decode reject the call with the key and the reader message', async () => {
  const cases = [
    // a required key that is absent
    ['mail_list', { accountId: 'a' }, 'invalid args `folder` for command `mail_list`: command mail_list missing required key folder'],
    // the first argument in table order decides, even when a later one is malformed too
    ['accounts_update', { patch: 5 }, 'invalid args `id` for command `accounts_update`: command accounts_update missing required key id'],
    // wrong types
    ['mail_folders', { accountId: 'a', cachedOnly: 'yes' }, /^invalid args `cachedOnly` for command `mail_folders`: invalid type: string "yes", expected /],
    ['set_unread', { count: 2.5 }, /^invalid args `count` for command `set_unread`: invalid type: floating point `2.5`, expected /],
    ['mail_save_attachment', { message: { accountId: 'a', folder: 'INBOX', uid: 1 }, index: -1 }, /^invalid args `index` for command `mail_save_attachment`: invalid value: integer `-1`, expected /],
    ['mail_get', { message: { accountId: 'a', folder: 'INBOX' } }, 'invalid args `message` for command `mail_get`: missing field `uid`'],
    ['mail_bulk', { messages: [], action: { kind: 'shred' } }, /^invalid args `action` for command `mail_bulk`: unknown variant `shred`/],
  ];
  for (const [name, args, expected] of cases) {
    const r = await invoke(app.driver, name, args);
    assert.equal(r.ok, false, name);
    if (typeof expected === 'string') assert.equal(r.error, expected);
    else assert.match(r.error, expected);
  }
});

test('optional arguments may be absent or null, extra keys are ignored, and a negative count decodes', async () => {
  // Each of these decodes; the body then answers (here: with its own result or its own rejection).
  for (const [name, args] of [
    ['mail_folders', { accountId: 'a' }],
    ['mail_folders', { accountId: 'a', cachedOnly: null, extra: [1, 2] }],
    ['set_unread', { count: -4 }],
  ]) {
    const r = await invoke(app.driver, name, args);
    assert.equal(r.ok === true || !String(r.error).startsWith('invalid args'), true, `${name}: ${JSON.stringify(r)}`);
  }
});

test('a command whose body is not in this build answers with a clear rejection, never a success', async () => {
  // Until the operation queue is in the program, undo rejects clearly; with it, an unknown id is "already done".
  const r = await invoke(app.driver, 'mail_undo', { opId: 'no-such-op' });
  if (r.ok) assert.deepEqual(r.value, { ok: false, error: 'unknown', detail: 'already done' });
  else assert.equal(r.error, 'command `mail_undo` is not available in this build yet');
});

test('two flush_ops calls at once both reply null; take_mailto answers a list', async () => {
  const replies = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const q = window.__QUENLOR__;
    Promise.all([q.invoke('flush_ops'), q.invoke('flush_ops'), q.invoke('take_mailto')]).then(done, (e) => done(String(e)));`);
  assert.deepEqual(replies, [null, null, []]);
});

test('events reach a listener as data; after unlisten they no longer do', async () => {
  const got = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const q = window.__QUENLOR__;
    const seen = [];
    q.listen('mailto', (e) => seen.push(e.payload)).then(async (unlisten) => {
      await q.invoke('open_external', { url: 'mailto:a@example.org' });
      await new Promise((r) => setTimeout(r, 300));
      unlisten();
      await q.invoke('open_external', { url: 'mailto:b@example.org' });
      await new Promise((r) => setTimeout(r, 300));
      done({ seen, links: await q.invoke('take_mailto') });
    }, (e) => done(String(e)));`);
  assert.deepEqual(got, { seen: [null], links: ['mailto:a@example.org', 'mailto:b@example.org'] });
});

test('the window cannot be taken off the interface origin, and calls keep working', async () => {
  const { driver } = app;
  // Moves to another document are refused (the bridge also refuses calls from any other origin, should one
  // ever show).
  // The window decides on a move before it answers a call the page made after it (both reach it in order): when
  // the answer comes, a move that was let through has already replaced the page, and the script never finishes.
  for (const url of ['about:blank', 'data:text/html,<p>x</p>']) {
    const href = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      location.href = arguments[0];
      window.__QUENLOR__.invoke('take_mailto').then(() => done(location.href), (e) => done(String(e)));`, url);
    assert.match(href, /^quenlor:\/\/localhost\//, url);
  }
  assert.deepEqual(await invoke(driver, 'take_mailto'), { ok: true, value: [] });
});

test('calls from a subframe of the interface, or without the key of the bridge script, are refused', async () => {
  const refused = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>inside</p>';
    frame.onload = () => {
      const sub = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers.quenlor;
      const top = window.webkit.messageHandlers.quenlor;
      if (!sub) { done('no channel in the subframe'); return; }
      const post = (channel, message) => channel.postMessage(JSON.stringify(message)).then(
        (v) => 'answered ' + v, (e) => typeof e === 'string' ? e : e.message);
      Promise.all([
        post(sub, { cmd: 'accounts_list', args: {} }),
        post(sub, { cmd: 'plugin:app|version', args: {} }),
        post(top, { cmd: 'accounts_list', args: {} }),
        post(top, { cmd: 'open_external', args: { url: 'https://example.org/' }, key: '0123456789abcdef0123456789abcdef' }),
      ]).then((r) => { frame.remove(); done(r); });
    };
    document.body.appendChild(frame);`);
  assert.deepEqual(refused, ['Command accounts_list not allowed', 'Command plugin:app|version not allowed',
    'Command accounts_list not allowed', 'Command open_external not allowed']);
  assert.deepEqual(await invoke(app.driver, 'plugin:app|version'), { ok: true, value: '1.0.0-beta.7' });
});

test('a mailto announcement waits until the page listens; a reload clears what waited', async () => {
  const { driver } = app;
  await driver.get('quenlor://localhost/');
  await waitForPage(driver);
  // The set-up screen does not listen for "mailto".
  const listenFor = (ms) => driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const seen = [];
    window.__QUENLOR__.listen('mailto', (e) => seen.push(e.payload)).then((unlisten) =>
      setTimeout(() => { unlisten(); done(seen); }, arguments[0]), (e) => done(String(e)));`, ms);
  await invoke(driver, 'open_external', { url: 'mailto:waits@example.org' });
  assert.deepEqual(await listenFor(500), [null]);

  await invoke(driver, 'open_external', { url: 'mailto:reloaded@example.org' });
  await driver.get('quenlor://localhost/');
  await waitForPage(driver);
  assert.deepEqual(await listenFor(800), []);
  // The links themselves stay queued for the interface to take.
  assert.deepEqual(await invoke(driver, 'take_mailto'), { ok: true, value: ['mailto:waits@example.org', 'mailto:reloaded@example.org'] });
});

test('settings, accounts, drafts and contacts commands answer from the data directory', async () => {
  const { driver, home } = app;
  const defaults = { theme: 'system', conversations: true, autostart: false, closeToTray: true };
  assert.deepEqual(await invoke(driver, 'settings_get'), { ok: true, value: defaults });

  const entry = path.join(home.env.XDG_CONFIG_HOME, 'autostart', 'quenlor-mail.desktop');
  const changed = await invoke(driver, 'settings_set', { patch: { theme: 'dark', autostart: true } });
  assert.deepEqual(changed, { ok: true, value: { ...defaults, theme: 'dark', autostart: true } });
  assert.match(await readFile(entry, 'utf8'), /^Exec=".*" --hidden$/m);
  assert.deepEqual(await invoke(driver, 'settings_get'), changed);
  await invoke(driver, 'settings_set', { patch: { autostart: false, theme: 'system' } });
  await assert.rejects(access(entry));

  assert.deepEqual(await invoke(driver, 'accounts_list'), { ok: true, value: { ok: true, data: [] } });
  assert.deepEqual(await invoke(driver, 'accounts_update', { id: 'nope', patch: {} }),
    { ok: true, value: { ok: false, error: 'noAccount' } });

  const draft = { id: 'd1', accountId: 'a', subject: 'Hallo', html: '<p>x</p>' };
  assert.deepEqual(await invoke(driver, 'drafts_save_local', { draft }), { ok: true, value: null });
  const pending = await invoke(driver, 'drafts_pending');
  assert.equal(pending.ok, true);
  assert.deepEqual(pending.value.map((d) => [d.id, d.subject]), [['d1', 'Hallo']]);
  assert.deepEqual(await invoke(driver, 'contacts_suggest', { query: '  ' }), { ok: true, value: [] });
  assert.deepEqual(await invoke(driver, 'set_unread', { count: 3 }), { ok: true, value: null });
});
