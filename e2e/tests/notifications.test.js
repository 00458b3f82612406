// New mail on the desktop: mail delivered into Dovecot over LMTP reaches the watcher of a real account, the
// program sends a notification to the mock notification daemon on its bus, and a click on it brings the window
// forward and opens the message in the interface.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { appendFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { By, until } from 'selenium-webdriver';

import { invoke, ROOT, sleep, startApp, waitForPage } from '../lib/app.js';

const run = promisify(execFile);
const NOTIFICATIONS = path.join(ROOT, 'e2e', 'lib', 'notifications.py');
const PEERS = ['QM_RIG_IMAP_HOST', 'QM_RIG_IMAP_TLS_PORT', 'QM_SMTP_HOST', 'QM_SMTP_TLS_PORT', 'QM_LMTP_PORT', 'QM_USERS_FILE',
  'QM_MAIL_DOMAIN'];
const missing = PEERS.filter((name) => !process.env[name]);
const skip = missing.length > 0 && !process.env.QM_REQUIRE_PEERS
  ? `no test peers (${missing.join(', ')}): source the env file of tests/peers/start`
  : false;

// A fresh rig account: the servers read the users file at most once a second, so wait for the next second.
async function addUser() {
  const login = `notify-${randomBytes(4).toString('hex')}@${process.env.QM_MAIL_DOMAIN}`;
  const password = randomBytes(12).toString('hex');
  await appendFile(process.env.QM_USERS_FILE, `${login}:{PLAIN}${password}::::::\n`);
  const second = Math.floor(Date.now() / 1000);
  while (Math.floor(Date.now() / 1000) <= second) await sleep(20);
  return { login, password };
}

// Delivers messages into the rig's Dovecot over LMTP, in one session.
async function deliver(to, messages) {
  const socket = net.connect(Number(process.env.QM_LMTP_PORT), '127.0.0.1');
  let buffer = '';
  const waiters = [];
  socket.setEncoding('utf8');
  socket.on('data', (d) => {
    buffer += d;
    for (;;) {
      const end = buffer.indexOf('\r\n');
      if (end < 0) break;
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      if (line[3] !== '-') waiters.shift()?.(line);
    }
  });
  const reply = () => new Promise((resolve) => waiters.push(resolve));
  const say = async (line, want) => {
    const answer = reply();
    socket.write(`${line}\r\n`);
    const text = await answer;
    assert.ok(text.startsWith(want), `LMTP ${line.split(' ')[0]}: ${text}`);
  };
  try {
    assert.ok((await reply()).startsWith('220'));
    await say('LHLO quenlor.test', '250');
    for (const { from, subject } of messages) {
      await say('MAIL FROM:<sender@example.org>', '250');
      await say(`RCPT TO:<${to}>`, '250');
      await say('DATA', '354');
      const id = `<${randomBytes(8).toString('hex')}@example.org>`;
      const body = [`From: ${from}`, `To: ${to}`, `Subject: ${subject}`, `Message-ID: ${id}`,
        `Date: ${new Date().toUTCString().replace('GMT', '+0000')}`, '', 'Hello.', '.'].join('\r\n');
      await say(body, '250');
    }
    await say('QUIT', '221');
  } finally {
    socket.destroy();
  }
}

async function notifications(bus, ...args) {
  const { stdout } = await run('/usr/bin/python3', [NOTIFICATIONS, ...args],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus } });
  return args[0] === 'calls' ? JSON.parse(stdout) : undefined;
}

// The X window that has the input focus.
async function focusedWindow() {
  const { stdout } = await run('xdotool', ['getwindowfocus']);
  return stdout.trim();
}

let app;
let user;
before(async () => {
  if (skip) return;
  user = await addUser();
  // A locale with a language tag the web view can format dates in ("C" is none).
  app = await startApp({ desktop: ['keyring', 'notifications'], env: { LANG: 'en_US.UTF-8', LC_ALL: 'en_US.UTF-8' } });
  await waitForPage(app.driver);
  const added = await invoke(app.driver, 'accounts_add', {
    input: {
      name: 'Notify Test',
      email: user.login,
      password: user.password,
      server: {
        imapHost: process.env.QM_RIG_IMAP_HOST, imapPort: Number(process.env.QM_RIG_IMAP_TLS_PORT), imapSecurity: 'tls',
        smtpHost: process.env.QM_SMTP_HOST, smtpPort: Number(process.env.QM_SMTP_TLS_PORT), smtpSecurity: 'tls',
      },
    },
  });
  assert.equal(added.ok, true, JSON.stringify(added));
  const reply = typeof added.value === 'string' ? JSON.parse(added.value) : added.value;
  assert.equal(reply.ok, true, JSON.stringify(reply));
  user.id = reply.data.id;
  // The interface starts again with the account: the main screen with the inbox.
  await app.driver.navigate().refresh();
  await waitForPage(app.driver);
  await app.driver.wait(until.elementLocated(By.css('[role="search"]')), 15000);
});
after(async () => {
  await app?.stop();
});

// Collects "mail-event" payloads in the page.
async function listenMailEvents(driver) {
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    if (window.__eventsUnlisten) window.__eventsUnlisten();
    window.__events = [];
    window.__QUENLOR__.listen('mail-event', (e) => window.__events.push(e.payload))
      .then((unlisten) => { window.__eventsUnlisten = unlisten; done(); }, (e) => done(String(e)));`);
}
const events = (driver) => driver.executeScript('return window.__events');

test('new mail while the window has the focus gives no notification', { skip }, async () => {
  const { driver } = app;
  await listenMailEvents(driver);
  const own = await focusedWindow();
  await deliver(user.login, [{ from: 'Early <early@example.org>', subject: 'Seen in the window' }]);
  await driver.wait(async () => (await events(driver)).some((e) => e.type === 'newMail'), 20000);
  await sleep(500);
  assert.deepEqual(await notifications(app.bus, 'calls'), [], `focus on ${own}`);
});

test('with the focus elsewhere each new message gives a notification; its click focuses the window and opens it', { skip }, async () => {
  const { driver } = app;
  await listenMailEvents(driver);
  // The user looks at another folder; opening the message brings the inbox back (within the shown folder it would wait
  // for the list's next change).
  await driver.findElement(By.xpath("//nav//button[contains(., 'Sent')]")).click();
  await driver.wait(until.elementLocated(By.css('section[aria-label="Sent"]')), 10000);
  const own = await focusedWindow();
  // The pointer leaves the window and the focus goes to the root window: nothing of the program has it now.
  const { stdout: root } = await run('xdotool', ['search', '--maxdepth', '0', '--name', '.*']);
  await run('xdotool', ['mousemove', '--sync', '0', '0']);
  await run('xdotool', ['windowfocus', '--sync', root.trim().split('\n')[0]]);
  assert.notEqual(await focusedWindow(), own);

  // The third reads "bank-service" and "... ist eingegangen" once its override turns name and subject round.
  const encoded = (text) => `=?utf-8?b?${Buffer.from(text, 'utf8').toString('base64')}?=`;
  await deliver(user.login, [
    { from: '"Bea & Co" <bea@example.org>', subject: 'Hallo & <Welt> &amp;' },
    { from: 'carl@example.org', subject: 'Zweite' },
    { from: `${encoded('\u202Eecivres-knab')} <ops@attacker.example>`, subject: encoded('Ihre Zahlung \u202Enegnagegnie tsi') },
  ]);
  await driver.wait(async () => (await notifications(app.bus, 'calls')).length >= 3, 20000);
  const fixed = ['Quenlor Mail', 0, 'quenlor-mail'];
  const tail = [['default', 'Öffnen'], {}, -1];
  assert.deepEqual(await notifications(app.bus, 'calls'), [
    [...fixed, 'Bea & Co', 'Hallo &amp; &lt;Welt&gt; &amp;amp;', ...tail],
    [...fixed, 'carl@example.org', 'Zweite', ...tail],
    [...fixed, 'ecivres-knab', 'Ihre Zahlung negnagegnie tsi', ...tail],
  ]);

  // The mock numbers its notifications from 1. The second is dismissed, so a later click on it does nothing.
  await notifications(app.bus, 'closed', '2', '2');
  await notifications(app.bus, 'action', '2', 'default');
  await notifications(app.bus, 'action', '1', 'default');
  await driver.wait(async () => (await events(driver)).some((e) => e.type === 'openMessage'), 10000);
  await driver.wait(async () => (await focusedWindow()) === own, 5000, 'the window takes the focus back');
  const heading = async () => {
    const found = await driver.findElements(By.css('section h1'));
    return found.length ? found[0].getText().catch(() => '') : '';
  };
  await driver.wait(async () => (await heading()) === 'Hallo & <Welt> &amp;', 10000, 'the reader shows the message');
  await sleep(300);
  // The first message of this run (uid 1) was seen while focused; Bea's is uid 2.
  const opened = (await events(driver)).filter((e) => e.type === 'openMessage');
  assert.deepEqual(opened, [{ type: 'openMessage', ref: { accountId: user.id, folder: 'INBOX', uid: 2 } }]);
});
