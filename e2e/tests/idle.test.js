// The program left open as people leave a mail program: quiet spells longer than the engine keeps its script
// context for the page's messages (10 s), then new mail and keys. Each answer after such a spell goes to a page
// whose earlier context the engine has let go of; the program must live and show what arrives.
import assert from 'node:assert/strict';

import { test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { programPid, sleep, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, skipWithoutPeers, unique } from '../lib/mail.js';

function message(to, subject) {
  return `From: Anna Beispiel <anna@example.org>\nTo: ${to}\nSubject: ${subject}\n` +
    `Message-ID: <${subject}@example.org>\nContent-Type: text/plain; charset=utf-8\n\nText of ${subject}\n`;
}

// The program with one account whose inbox is on screen.
async function openInbox(prefix, first) {
  const user = await addRigUser(prefix);
  await deliver(user.login, 'INBOX', message(user.login, first));
  const app = await startApp({ desktop: ['keyring'] });
  const { driver } = app;
  await waitForPage(driver);
  await addAccount(driver, user);
  await driver.get('quenlor://localhost/');
  await waitForPage(driver);
  const view = {
    app,
    user,
    driver,
    subjects: () => driver.executeScript(
      'return [...document.querySelectorAll(\'[data-ui="row"]\')].map((r) => r.textContent);'),
    current: () => driver.executeScript(
      'const r = document.querySelector(\'[data-ui="row"][data-current="true"]\'); return r ? r.textContent : null;'),
    waitForRow: (subject, ms = 60000) => driver.wait(
      async () => (await view.subjects()).some((s) => s.includes(subject)), ms, `no row "${subject}" in the list`),
  };
  await view.waitForRow(first);
  return view;
}

test('left idle 20 s and 60 s, the window shows the mail that arrives after and follows the keys',
  { skip: skipWithoutPeers(), timeout: 600000 }, async () => {
    const tag = unique('Ruhe');
    const view = await openInbox('e2e-idle', `${tag}-0`);
    const { app, driver, user } = view;
    try {
      await driver.manage().setTimeouts({ script: 60000 });
      const pid = await programPid(app.home);
      let n = 0;
      for (const quiet of [20000, 60000]) {
        // Nothing reaches the shell in this spell: the page is idle and the test does not touch it.
        await sleep(quiet);
        for (let i = 0; i < 8; i++) {
          n += 1;
          await deliver(user.login, 'INBOX', message(user.login, `${tag}-${n}`));
          await sleep(3000);
        }
        await view.waitForRow(`${tag}-${n}`);
        // And the keys: the list takes the focus, each `j` opens the next message (a call to the shell each).
        await driver.wait(until.elementLocated(By.css('[data-ui="rows"]')), 10000);
        await driver.executeScript('document.querySelector(\'[data-ui="rows"]\').focus()');
        const seen = [];
        for (let i = 0; i < 3; i++) {
          await driver.switchTo().activeElement().then((el) => el.sendKeys('j'));
          await driver.wait(async () => {
            const c = await view.current();
            return c && !seen.includes(c);
          }, 20000, 'j did not move to another message');
          seen.push(await view.current());
        }
      }
      assert.equal(await programPid(app.home), pid, 'the program was started anew');
      const shown = await view.subjects();
      for (let i = 0; i <= n; i++) assert.ok(shown.some((s) => s.includes(`${tag}-${i}`)), `${tag}-${i} not listed`);
    } finally {
      await app.stop();
    }
  });

test('eight rounds of a new message opened, 15 s without a call to the shell, then back to the start page',
  { skip: skipWithoutPeers(), timeout: 600000 }, async () => {
    const tag = unique('Runde');
    const view = await openInbox('e2e-rounds', `${tag}-0`);
    const { app, driver, user } = view;
    try {
      for (let round = 1; round <= 8; round++) {
        const subject = `${tag}-${round}`;
        await deliver(user.login, 'INBOX', message(user.login, subject));
        await view.waitForRow(subject);
        const row = await driver.executeScript(
          'return [...document.querySelectorAll(\'[data-ui="row"]\')].find((r) => r.textContent.includes(arguments[0]));',
          subject);
        await row.click();
        await driver.wait(async () => {
          const h = await driver.executeScript('const h = document.querySelector("h1"); return h ? h.textContent : "";');
          return h.includes(subject);
        }, 30000, `the reader did not show ${subject}`);
        await sleep(15000);
        await driver.get('quenlor://localhost/');
        await waitForPage(driver);
        await view.waitForRow(subject);
      }
    } finally {
      await app.stop();
    }
  });
