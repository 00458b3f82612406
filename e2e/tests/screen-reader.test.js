// The program walked with a real screen reader, by keys typed through the X server as a user types them, in
// English and German: Orca runs on the test's own session and accessibility bus with speech-dispatcher's dummy
// output, and what it says is read from its debug log ("SPEECH OUTPUT" lines). Heard are the first row after
// signing in, the composer after "c", a refused address, the sending notices with their undo hint and the
// "sent" notice, the opened message's first paragraph and the next ones by Orca's reading keys, each toolbar
// button once, Tab going round from the last control to the first, the remove-account question once and the
// control the user is back on after it, and a shortcut on a button once Orca's reading keys are off. Kept
// in a file of its own: it runs two full starts of the program with Orca (about a minute).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { compiledLocales, makeHome, startApp, waitForPage } from '../lib/app.js';
import { addRigUser, deliver, fillSignIn, skipWithoutPeers, unique } from '../lib/mail.js';
import { dialogWindow, focus, gone, keys, windows } from '../lib/x11.js';

const LANGUAGES = {
  en: {
    env: 'en_US.UTF-8', newMessage: 'New message', invalid: 'Invalid address: heck', sendingIn: 'Sending in 5 seconds',
    undoHint: 'undo with Ctrl+Z', sent: 'Message sent', inbox: 'Inbox', question: 'from this device? Nothing is deleted',
    moveTo: 'Move to …',
  },
  de: {
    env: 'de_DE.UTF-8', newMessage: 'Neue Nachricht', invalid: 'Ungültige Adresse: heck',
    sendingIn: 'Wird in 5 Sekunden gesendet', undoHint: 'Rückgängig mit Strg+Z',
    sent: 'Nachricht gesendet', inbox: 'Posteingang', question: 'von diesem Gerät entfernen? Auf dem Server',
    moveTo: 'Verschieben nach …',
  },
};

const PARAGRAPHS = [
  'The ferry leaves the north pier at seven in the morning.',
  'Tickets are sold on board; bring cash for the return trip.',
  'On Sundays the last crossing is at six in the evening.',
];

const locales = compiledLocales(Object.values(LANGUAGES).map((l) => l.env));

function message(to, subject, body, minute) {
  const date = new Date(Date.UTC(2026, 0, 1, 8, minute)).toUTCString().replace('GMT', '+0000');
  return `From: Hugo Lenz <hugo@example.org>\nTo: ${to}\nSubject: ${subject}\nDate: ${date}\n` +
    `Message-ID: <${subject}@example.org>\nContent-Type: text/plain; charset=utf-8\n\n${body}\n`;
}

// What Orca spoke, in order, from its debug log: each entry ends with the voice it was spoken in (a paragraph's
// text may span lines).
function spoken(log) {
  return [...log.matchAll(/SPEECH OUTPUT: '([\s\S]*?)'(?: voice=\S+)?\s*\{[^\n]*\}\s*$/gm)].map((m) => m[1].trim());
}

for (const [lang, L] of Object.entries(LANGUAGES)) {
  describe(`the screen-reader walk in ${lang}`, { skip: skipWithoutPeers() }, () => {
    let app;
    let home;
    let driver;
    let user;
    let log;
    let mark = 0;
    const subject = unique('Ferry');
    const all = async () => spoken(await readFile(log, 'utf8').catch(() => ''));
    // Waits until Orca has said, since the last mark, a line for which `match` holds; returns the lines since.
    const hears = async (match, what, ms = 15000) => {
      const end = Date.now() + ms;
      for (;;) {
        const lines = (await all()).slice(mark);
        if (lines.some((l, k) => match(l, k, lines))) return lines;
        if (Date.now() > end) assert.fail(`Orca did not say ${what}; it said: ${JSON.stringify(lines)}`);
        await new Promise((r) => setTimeout(r, 100));
      }
    };
    const from = async () => {
      mark = (await all()).length;
    };
    const has = (text) => (line) => line.includes(text);
    // Types a text and Tab, as a user does, and waits until Orca has echoed both (under load it can fall
    // behind the typing by seconds; a key pressed meanwhile may be lost to it). What the field says of itself
    // may come between: the address field's suggestions opening ("combo box expanded").
    const typeOn = async (text) => {
      await from();
      await keys({ type: text }, 'Tab');
      const last = text.at(-1);
      await hears((l, k, lines) => l === 'tab' && lines.slice(0, k).includes(last), `the echo of "${text}" and Tab`, 40000);
    };

    before(async () => {
      user = await addRigUser('e2e-orca');
      await deliver(user.login, 'INBOX', message(user.login, `${subject}-older`, 'An older message.', 1));
      await deliver(user.login, 'INBOX', message(user.login, subject, PARAGRAPHS.join('\n\n'), 2));
      home = await makeHome();
      log = path.join(home.home, 'orca', 'debug.out');
      app = await startApp({
        home,
        desktop: ['keyring', 'a11y', 'orca'],
        env: {
          LANG: L.env, LC_ALL: L.env, LOCPATH: locales(), NO_AT_BRIDGE: undefined, GTK_A11Y: undefined,
          QUENLOR_E2E_ORCA: path.join(home.home, 'orca'),
        },
      });
      driver = app.driver;
      await waitForPage(driver);
      await driver.manage().window().setRect({ width: 1360, height: 860 });
      const [win] = await windows();
      await focus(win);
    });
    after(async () => {
      await app?.stop();
      if (home && process.env.KEEP_ORCA) await promisify(execFile)('cp', [log, `/tmp/h48-orca-${lang}.log`]).catch(() => {});
      if (home) await rm(home.home, { recursive: true, force: true });
    });

    test('the walk is heard', async () => {
      // signing in: the form filled as a user fills it; the user moves to the button and hears it before
      // pressing it (the typing floods Orca with caret events, which it may drop in a heap, the list's focus
      // among them); then the first row is heard once the inbox is in
      await fillSignIn(driver, user);
      await from();
      const connect = await driver.executeScript(
        'const b = document.querySelector("button[type=submit]"); b.focus(); return b.textContent.trim();');
      await hears((l) => l.startsWith(connect) && l.includes('button'), 'the sign-in button');
      await from();
      await keys('Return');
      // the list's name (its focus) and its first row (told by the program) may come in either order
      await hears((l) => l.includes(subject) && l.includes('Hugo Lenz'), 'the first row after signing in', 40000);
      const signedIn = await hears(has(L.inbox), 'the name of the list');
      assert.ok(!signedIn.some((l) => l.includes('INBOX')), `the inbox is named by its name: ${signedIn}`);

      // "c" reaches the program: the composer is heard
      await from();
      await keys('c');
      await hears(has(L.newMessage), 'the new composer');
      // a refused address is heard
      await typeOn('heck');
      await from();
      await keys('ctrl+Return');
      await hears(has(L.invalid), 'the refused address');
      // the address corrected, the sending notices and their undo hint, and "sent"
      await keys('shift+Tab', 'BackSpace', 'BackSpace');
      await typeOn('hugo@example.org');
      await from();
      await keys('ctrl+Return');
      const sending = await hears(has(L.sendingIn), 'the sending notice');
      assert.ok(sending.some((l) => l.includes(L.sendingIn) && l.includes(L.undoHint)), `the undo hint: ${sending}`);
      await hears(has(L.sent), 'the sent notice', 30000);

      // Enter on the row opens the message to be read: its first paragraph is heard (Orca's keys read on
      // further below)
      await driver.wait(async () => driver.executeScript(
        'return document.activeElement && document.activeElement.getAttribute("data-ui") === "rows"'), 10000);
      await from();
      await keys('Home');
      const home = await hears(has(subject), 'the first row');
      assert.ok(!home.some(has('not selected')), `the row is read without "not selected": ${JSON.stringify(home)}`);
      await from();
      await keys('Return');
      const opened = await hears(has(PARAGRAPHS[0]), 'the first paragraph of the opened message');
      assert.ok(!opened.some(has(PARAGRAPHS[1])), `only the first paragraph at first: ${opened}`);

      // each toolbar button is heard once, by its name alone
      const stops = await driver.executeScript(`return [...document.querySelectorAll("[role=toolbar] button, [role=toolbar] select")]
        .map((e) => e.tagName === "BUTTON" ? e.getAttribute("aria-label") : null);`);
      await driver.executeScript('document.querySelector("[role=toolbar] button").focus()');
      await hears(has(stops[0]), 'the first toolbar button');
      // one Tab at a time, each stop heard before the next Tab (a screen reader that is behind skips the
      // stops passed meanwhile)
      await from();
      for (const name of stops.slice(1).map((n) => n ?? L.moveTo)) {
        const before = (await all()).length;
        await keys('Tab');
        await hears((l, k) => k >= before - mark && l.startsWith(name), `the toolbar's ${name}`);
      }
      const buttons = (await all()).slice(mark);
      const roles = [' push button', ' toggle button'];
      for (const name of stops.slice(1).filter(Boolean)) {
        const said = buttons.filter((l) => l.startsWith(name) && roles.some((r) => l.slice(name.length).startsWith(r)));
        assert.equal(said.length, 1, `${name} once: ${JSON.stringify(buttons)}`);
        assert.ok(!buttons.includes(name), `${name} is not said again on its own: ${JSON.stringify(buttons)}`);
      }
      assert.ok(!buttons.some((l) => /\((R|A|F|E|U|S|Entf)\)/.test(l)), `no key hint read out: ${buttons}`);
      // the move menu is named once: its chosen entry, which reads the same, is not read after the name
      assert.equal(buttons.filter(has(L.moveTo)).length, 1, `the move menu once: ${JSON.stringify(buttons)}`);

      // Tab from the page's last control goes round to its first, never onto the window's empty container
      const first = await driver.executeScript(`const stops = [...document.querySelectorAll("button, input, select, [tabindex]")]
        .filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0);
        stops.at(-1).focus();
        return stops[0].getAttribute("aria-label") || stops[0].textContent;`);
      await from();
      await keys('Tab');
      const round = await hears(has(first.trim()), 'the first control after the last');
      assert.ok(!round.some(has('grayed')), `no empty container: ${JSON.stringify(round)}`);

      // the remove-account question is read once; after Escape the user hears where they are again: on the
      // account button, which had the focus before the menu
      const known = await windows();
      const account = await driver.executeScript(`const b = document.querySelector('aside button[aria-haspopup="menu"]');
        b.focus(); b.click(); return b.textContent;`);
      await driver.wait(until.elementLocated(By.css('[role="menu"]')), 5000);
      await from();
      await driver.executeScript(`[...document.querySelectorAll('[role="menuitem"]')].at(-1).click();`);
      const question = await dialogWindow(known);
      await focus(question);
      const asked = await hears(has(L.question), 'the remove-account question');
      assert.equal(asked.filter(has(L.question)).length, 1, `the question once: ${JSON.stringify(asked)}`);
      await from();
      await keys('Escape');
      await gone(question);
      await hears(has(user.login), `the account button (${account})`);

      // Back in the message, Orca's next-paragraph key reads on. A key it answers slowly may reach it twice (the
      // accessibility bus hands it over again), so the key is pressed until the last paragraph is heard. (Done
      // after the walks by Tab: once Orca has put its reading position into the text, WebKit was seen to hand
      // the next Tab to the window's container.)
      await from();
      await driver.executeScript('document.querySelector("[data-ui=message-body]").focus()');
      await hears(has(PARAGRAPHS[0]), 'the message again');
      await from();
      for (let i = 0; i < 4; i++) {
        const before = (await all()).length;
        await keys('p');
        await hears((l, k) => k >= before - mark && l !== 'p', 'a paragraph after the key');
        if ((await all()).slice(mark).some(has(PARAGRAPHS[2]))) break;
      }
      const read = (await all()).slice(mark);
      const at = (text) => read.findIndex(has(text));
      assert.ok(at(PARAGRAPHS[1]) >= 0 && at(PARAGRAPHS[1]) < at(PARAGRAPHS[2]), `read on in order: ${JSON.stringify(read)}`);

      // On a button and in the message Orca takes single letters for its reading keys before the program sees
      // them; its own key that turns them off (Orca+Z) hands them to the program: R on Reply starts the reply
      await driver.executeScript('document.querySelector("[role=toolbar] button").focus()');
      await hears(has(stops[0]), 'the first toolbar button again');
      await from();
      await keys('Insert+z');
      await hears(has('Structural navigation keys off'), 'its reading keys turned off');
      await from();
      await keys('r');
      await hears((l) => l.includes('Hugo Lenz') && l.includes(PARAGRAPHS[0]), 'the reply composer with the quoted message');
    });
  });
}
