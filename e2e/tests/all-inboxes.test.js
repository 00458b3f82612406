// The combined inbox of six working accounts and one whose server takes the connection and never says a word:
// the mail that came while the program was closed shows for every working account as its answer comes, about
// as soon as without the silent one, and the list's header then names the account that could not be reached.
import assert from 'node:assert/strict';
import { readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { makeHome, speed, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, skipWithoutPeers, unique } from '../lib/mail.js';

const WORKING = 6;

// Installs in the page a watch for the rows with all the subjects, then opens All inboxes. The page notes when
// it opened it, when every subject was shown, and whether the list was marked offline at that moment.
const openAndWatch = (driver, subjects) => driver.executeScript(`
  const subjects = arguments[0];
  const button = [...document.querySelectorAll('button')]
    .find((b) => /^(All inboxes|Alle Posteingänge)/.test(b.textContent.trim()));
  if (!button) return false;
  const w = (window.__allInboxes = { shownAt: null, offlineThen: null });
  const check = () => {
    if (w.shownAt !== null) return;
    const rows = [...document.querySelectorAll('[data-ui="row"]')].map((r) => r.textContent).join('\\n');
    if (!subjects.every((s) => rows.includes(s))) return;
    w.shownAt = performance.now();
    w.offlineThen = [...document.querySelectorAll('[role="status"]')].some((n) => n.textContent.includes('Offline'));
    observer.disconnect();
  };
  const observer = new MutationObserver(check);
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  w.openedAt = performance.now();
  button.click();
  check();
  return true;`, subjects);

describe('all inboxes beside a silent server', { skip: skipWithoutPeers() }, () => {
  const silentSockets = [];
  let silent;
  let home;
  let accountsFile;
  let all = [];
  let working = [];
  let dead;

  before(async () => {
    silent = net.createServer((socket) => silentSockets.push(socket));
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    home = await makeHome();
    accountsFile = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail', 'accounts.json');
    const users = [];
    for (let n = 0; n <= WORKING; n++) users.push(await addRigUser(`e2e-all${n}`));
    const app = await startApp({ home, desktop: ['keyring'] });
    try {
      await waitForPage(app.driver);
      for (const user of users) await addAccount(app.driver, user);
    } finally {
      await app.stop();
    }
    all = JSON.parse(await readFile(accountsFile, 'utf8'));
    assert.equal(all.length, WORKING + 1);
    working = all.slice(0, WORKING);
    // The last one's server goes silent: the same account (its password stays in the keyring), another port.
    dead = { ...all[WORKING], server: { ...all[WORKING].server, imapHost: '127.0.0.1', imapPort: silent.address().port } };
  });
  after(async () => {
    for (const s of silentSockets) s.destroy();
    silent?.close();
    if (home) await rm(home.home, { recursive: true, force: true });
  });

  // New mail for every working account while the program is closed, then a start with these accounts and All
  // inboxes opened at once. Returns the milliseconds until every working account's new mail showed, and the app.
  async function startWith(accounts) {
    const subjects = [];
    for (const a of working) {
      const subject = unique('while-closed');
      subjects.push(subject);
      await deliver(a.email, 'INBOX', `From: Anna <anna@example.org>\nTo: ${a.email}\nSubject: ${subject}\n` +
        `Date: ${new Date().toUTCString()}\nMessage-ID: <${unique('m')}@example.org>\n\nNew while closed\n`);
    }
    await writeFile(accountsFile, JSON.stringify(accounts), { mode: 0o600 });
    const app = await startApp({ home, desktop: ['keyring'] });
    try {
      await waitForPage(app.driver);
      await app.driver.wait(() => openAndWatch(app.driver, subjects), 30000, 'no All inboxes button');
      const w = await app.driver.wait(async () => {
        const seen = await app.driver.executeScript('return window.__allInboxes');
        return seen?.shownAt !== null ? seen : null;
      }, 120000, 'the new mail of the working accounts never showed in All inboxes');
      return { app, ms: w.shownAt - w.openedAt, offlineThen: w.offlineThen };
    } catch (e) {
      await app.stop();
      throw e;
    }
  }

  test('the working accounts\' new mail shows without waiting for the silent one, which the header names', async () => {
    const without = await startWith(working);
    await without.app.stop();
    assert.equal(without.offlineThen, false);

    const beside = await startWith([...working, dead]);
    try {
      // Shown before the silent account's answer (its login runs to its time-out): nothing waited for it.
      assert.equal(beside.offlineThen, false, 'the rows waited for the silent account');
      speed(beside.ms <= 2 * without.ms,
        `all inboxes, ${WORKING} accounts: new mail in ${Math.round(beside.ms)} ms beside a silent server, ` +
        `${Math.round(without.ms)} ms without (target: at most twice)`);
      const named = `Offline: ${dead.email}`;
      const status = await beside.app.driver.wait(
        until.elementLocated(By.xpath(`//*[@role="status"][contains(., "${named}")]`)), 120000,
        'the header never named the silent account');
      assert.match(await status.getText(), new RegExp(`^${named.replace(/[.+]/g, '\\$&')} – `));
      // The working accounts' mail stays.
      const rows = await beside.app.driver.findElements(By.css('[data-ui="row"]'));
      assert.ok(rows.length >= WORKING);
    } finally {
      await beside.app.stop();
    }
  });
});
