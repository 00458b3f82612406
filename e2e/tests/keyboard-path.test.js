// The keyboard path through the real program, at the least and the default window size, in both themes and both
// languages: moving and selecting in the list, undo reached with Ctrl+Z, Tab from the subject into the text, a
// failed send's notice, the account menu, focus after the settings, and the shortcut overview; and once, from a
// fresh profile, where the focus goes along the road from signing in on.
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdir, writeFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { By, Key, until } from 'selenium-webdriver';

import { compiledLocales, sleep, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, fillSignIn, peers, skipWithoutPeers, unique } from '../lib/mail.js';
import { dialogWindow, focus, gone, keys, windows } from '../lib/x11.js';

const SIZES = [[960, 600], [1360, 860]];
const THEMES = ['light', 'dark'];
const LANGUAGES = {
  de: {
    env: 'de_DE.UTF-8', selected: (n) => `${n} ausgewählt`, deleted: 'Gelöscht', undone: 'Rückgängig gemacht',
    undoHint: 'Rückgängig mit Strg+Z', sendingIn: /^Wird in [345] Sekunden gesendet$/, failed: 'Senden fehlgeschlagen',
    inDrafts: 'Der Entwurf liegt in „Entwürfe“.', retry: 'Erneut versuchen', drafts: 'Entwürfe', addAccount: 'Konto hinzufügen',
    close: 'Schließen', shortcuts: 'Tastenkürzel',
  },
  en: {
    env: 'en_US.UTF-8', selected: (n) => `${n} selected`, deleted: 'Deleted', undone: 'Undone',
    undoHint: 'undo with Ctrl+Z', sendingIn: /^Sending in [345] seconds$/, failed: 'Sending failed',
    inDrafts: 'The draft is in “Drafts”.', retry: 'Try again', drafts: 'Drafts', addAccount: 'Add account',
    close: 'Close', shortcuts: 'Keyboard shortcuts',
  },
};
const COUNT = 30;

const locales = compiledLocales(Object.values(LANGUAGES).map((l) => l.env));

function message(to, subject, i) {
  const date = new Date(Date.UTC(2026, 0, 1, 8, i)).toUTCString().replace('GMT', '+0000');
  return `From: Bob Beispiel <bob@example.org>\nTo: ${to}\nSubject: ${subject}\nDate: ${date}\n` +
    `Message-ID: <${subject.replace(/\s/g, '.')}@example.org>\nContent-Type: text/plain; charset=utf-8\n\nText ${i}\n`;
}

const CASES = SIZES.flatMap(([width, height]) =>
  THEMES.flatMap((theme) => Object.keys(LANGUAGES).map((lang) => ({ width, height, theme, lang }))));

for (const c of CASES) {
  describe(`keyboard path at ${c.width} x ${c.height}, ${c.theme}, ${c.lang}`, { skip: skipWithoutPeers() }, () => {
    const L = LANGUAGES[c.lang];
    let app;
    let driver;
    let tag;

    const script = (body, ...args) => driver.executeScript(body, ...args);
    const active = () => script('const a = document.activeElement; return a ? (a.id || a.getAttribute("role") || a.tagName.toLowerCase()) : null;');
    // keys to whatever has the focus, as a keyboard would send them
    const press = async (...keys) => driver.switchTo().activeElement().then((el) => el.sendKeys(...keys));
    // the number of conversations the list holds (only those in view are drawn)
    const listSize = () => script('const r = document.querySelector(\'[data-ui="row"]\'); return r ? Number(r.getAttribute("aria-setsize")) : 0;');
    const rows = () => script('return [...document.querySelectorAll(\'[data-ui="row"]\')].map((r) => ({ subject: r.textContent, selected: r.getAttribute("data-current") === "true" ? "true" : "false" }));');
    const toasts = () => script('return [...document.querySelectorAll(\'[data-ui="toasts"] [role="status"]\')].map((n) => n.textContent);');
    const readerSubject = () => script('const h = document.querySelector("h1"); return h ? h.textContent : null;');
    const waitUntil = async (check, what, ms = 10000) => {
      try {
        await driver.wait(check, ms);
      } catch (e) {
        e.message = `${what}: ${e.message}`;
        throw e;
      }
    };
    // the list of the folder shown, once it is there (a folder chosen just before may still be loading)
    const focusList = async () => {
      await driver.wait(until.elementLocated(By.css('[data-ui="rows"]')), 10000);
      await script('document.querySelector(\'[data-ui="rows"]\').focus()');
      assert.equal(await active(), 'list');
    };

    before(async () => {
      const user = await addRigUser('e2e-keys');
      tag = unique('Taste');
      for (let i = 1; i <= COUNT; i++) await deliver(user.login, 'INBOX', message(user.login, `${tag} ${String(i).padStart(2, '0')}`, i));
      app = await startApp({
        desktop: ['keyring'],
        env: { LANG: L.env, LC_ALL: L.env, LOCPATH: locales() },
        prepare: async ({ env }) => {
          const dir = path.join(env.XDG_DATA_HOME, 'com.quenlor.mail');
          await mkdir(dir, { recursive: true });
          await writeFile(path.join(dir, 'settings.json'),
            JSON.stringify({ theme: c.theme, conversations: true, autostart: false, closeToTray: false }), { mode: 0o600 });
        },
      });
      driver = app.driver;
      await waitForPage(driver);
      await driver.manage().window().setRect({ width: c.width, height: c.height });
      await addAccount(driver, user);
      await driver.get('quenlor://localhost/');
      await waitForPage(driver);
      await waitUntil(async () => (await listSize()) === COUNT, 'the inbox listed', 30000);
    });
    after(async () => {
      await app?.stop();
    });

    test('the page has the size, theme and language asked for', async () => {
      const page = await script('return { w: innerWidth, h: innerHeight, theme: document.documentElement.dataset.theme, lang: document.documentElement.lang };');
      assert.deepEqual(page, { w: c.width, h: c.height, theme: c.theme, lang: c.lang });
    });

    test('arrows move the row and the open message follows it; Shift+arrows, Ctrl+Space and Ctrl+A select', async () => {
      await focusList();
      await press(Key.HOME);
      await press(Key.ARROW_DOWN);
      const second = (await rows())[1].subject;
      // after a short pause the reader shows the conversation under the keyboard's row, the only current one
      await waitUntil(async () => (await readerSubject()) && second.includes(await readerSubject()), 'the reader following the row');
      assert.deepEqual((await rows()).filter((r) => r.selected === 'true').map((r) => r.subject), [second]);

      await press(Key.chord(Key.SHIFT, Key.ARROW_DOWN));
      await press(Key.chord(Key.SHIFT, Key.ARROW_DOWN));
      const toolbar = () => script('const t = document.querySelector(\'[role="toolbar"][aria-label]\'); return t ? t.getAttribute("aria-label") : null;');
      assert.equal(await toolbar(), L.selected(3));
      await press(Key.chord(Key.SHIFT, Key.ARROW_UP));
      assert.equal(await toolbar(), L.selected(2));
      await press(Key.chord(Key.CONTROL, Key.SPACE));
      assert.equal(await toolbar(), L.selected(1));
      await press(Key.chord(Key.CONTROL, 'a'));
      assert.equal(await toolbar(), L.selected(COUNT));
      await press(Key.ESCAPE);
      assert.equal(await toolbar(), null);
      assert.equal(await active(), 'list');
    });

    test('focusing a list scrolled away from its row brings the row into view as the active one', async () => {
      await script('const l = document.querySelector(\'[data-ui="rows"]\'); l.blur(); l.parentElement.scrollTop = l.parentElement.scrollHeight;');
      await focusList();
      const state = await script(`
        const list = document.querySelector('[data-ui="rows"]');
        const row = list.querySelector('[aria-current="true"]');
        const box = list.parentElement.getBoundingClientRect();
        const r = row && row.getBoundingClientRect();
        return { row: !!row, inView: !!r && r.top >= box.top - 1 && r.bottom <= box.bottom + 1 };`);
      assert.deepEqual(state, { row: true, inView: true });
    });

    test('Delete, then Ctrl+Z takes it back while the notice stands; the notice tells how', async () => {
      await focusList();
      const before = await listSize();
      const open = await readerSubject();
      await press(Key.DELETE);
      await waitUntil(async () => (await toasts()).some((t) => t.startsWith(L.deleted)), 'the delete notice');
      assert.ok((await toasts()).some((t) => t.includes(L.undoHint)));
      assert.equal(await script('return document.querySelector(\'[data-ui="toasts"]\').getAttribute("aria-live")'), 'off'); // told through the window's announcer instead
      assert.ok(!(await rows()).some((r) => r.subject.includes(open)));
      await press(Key.chord(Key.CONTROL, 'z'));
      await waitUntil(async () => (await toasts()).some((t) => t.startsWith(L.undone)), 'the undone notice');
      await waitUntil(async () => (await listSize()) === before, 'the message back in the list');
    });

    test('Tab from the subject reaches the text; the send counts down and Ctrl+Z brings the draft back', async () => {
      await script('document.body.focus()');
      await press('c');
      const to = await driver.wait(until.elementLocated(By.css('dialog[open] #c-to')), 10000);
      await driver.wait(async () => (await active()) === 'c-to', 5000);
      await to.sendKeys('bob@example.org', Key.TAB);
      // Tab leaves the recipients for the subject (the Cc / Bcc button may come first)
      while ((await active()) !== 'c-subject') await press(Key.TAB);
      await press('Entwurf eins', Key.TAB);
      assert.equal(await active(), 'textbox');
      await press('Hello Bob, first version');
      const body = await script('const e = document.querySelector(\'dialog[open] [role="textbox"]\'); return { text: e.innerText, bold: e.querySelectorAll("b, strong").length };');
      assert.ok(body.text.startsWith('Hello Bob, first version'), body.text);
      assert.equal(body.bold, 0);
      await press(Key.chord(Key.CONTROL, Key.ENTER));
      await waitUntil(async () => (await script('return !document.querySelector("dialog[open]")')), 'the composer closed');
      const countdown = async () => script('const s = document.querySelector(\'[data-ui="countdown"]\'); return s ? s.textContent : null;');
      await waitUntil(async () => L.sendingIn.test((await countdown()) ?? ''), 'the countdown');
      const first = await countdown();
      await waitUntil(async () => (await countdown()) !== first, 'the countdown moving', 3000);
      await press(Key.chord(Key.CONTROL, 'z'));
      await driver.wait(until.elementLocated(By.css('dialog[open] #c-subject')), 10000);
      assert.equal(await script('return document.getElementById("c-subject").value'), 'Entwurf eins');
      await press(Key.ESCAPE);
      await waitUntil(async () => (await script('return !document.querySelector("dialog[open]")')), 'the composer closed again');
    });

    test('a failed send names the server and its answer, can be closed, and its draft is in Drafts', async () => {
      const subject = unique('Fehlschlag');
      await script('document.body.focus()');
      await press('c');
      const to = await driver.wait(until.elementLocated(By.css('dialog[open] #c-to')), 10000);
      await driver.wait(async () => (await active()) === 'c-to', 5000);
      await to.sendKeys('reply-550@example.org', Key.TAB);
      while ((await active()) !== 'c-subject') await press(Key.TAB);
      await press(subject, Key.TAB, 'Text');
      await press(Key.chord(Key.CONTROL, Key.ENTER));
      const server = `localhost:${peers().QM_SMTP_TLS_PORT}`;
      await waitUntil(async () => (await toasts()).some((t) => t.startsWith(L.failed) && t.includes(L.inDrafts)), 'the failure notice', 30000);
      const notice = (await toasts()).find((t) => t.startsWith(L.failed));
      assert.ok(notice.includes(`Server ${server}: `) && notice.includes('Scripted reply 550'), notice);
      // listed where drafts are
      await driver.findElement(By.xpath(`//nav//button[normalize-space()="${L.drafts}"]`)).click();
      await waitUntil(async () => (await rows()).some((r) => r.subject.includes(subject)), 'the draft in Drafts', 20000);
      // reopened from the notice
      await driver.findElement(By.xpath(`//*[@data-ui="toasts"]//button[normalize-space()="${L.retry}"]`)).click();
      await driver.wait(until.elementLocated(By.css('dialog[open] #c-subject')), 10000);
      assert.equal(await script('return document.getElementById("c-subject").value'), subject);
      await press(Key.ESCAPE);
      await waitUntil(async () => (await script('return !document.querySelector("dialog[open]")')), 'the composer closed');
      // every notice has its close button
      for (const b of await driver.findElements(By.css(`[data-ui="toasts"] button[aria-label="${L.close}"]`))) await b.click();
      await waitUntil(async () => (await toasts()).length === 0, 'the notices closed');
      await driver.findElement(By.xpath('//nav//button[1]')).click();
    });

    test('the account menu closes on Escape and outside, and has no doubled plus', async () => {
      const opener = await driver.findElement(By.css('button[aria-haspopup="menu"]'));
      await opener.click();
      const menu = await driver.wait(until.elementLocated(By.css('[role="menu"]')), 5000);
      const items = await script('return [...document.querySelectorAll(\'[role="menuitem"]\')].map((i) => i.textContent.trim());');
      assert.ok(items.includes(L.addAccount), items.join(' | '));
      assert.equal(await active(), 'menuitem');
      await press(Key.ESCAPE);
      await waitUntil(async () => (await driver.findElements(By.css('[role="menu"]'))).length === 0, 'the menu closed by Escape');
      assert.equal(await script('return document.activeElement.getAttribute("aria-haspopup")'), 'menu');
      await opener.click();
      await driver.wait(until.elementLocated(By.css('[role="menu"]')), 5000);
      await driver.findElement(By.css('[role="search"] input')).click();
      await waitUntil(async () => (await driver.findElements(By.css('[role="menu"]'))).length === 0, 'the menu closed by a click outside');
      void menu;
    });

    test('after the settings opened with Ctrl+, the focus is back in the list', async () => {
      await focusList();
      await press(Key.chord(Key.CONTROL, ','));
      await driver.wait(until.elementLocated(By.css('dialog[open][data-ui="settings"]')), 5000);
      await sleep(250);
      await press(Key.ESCAPE);
      await waitUntil(async () => (await driver.findElements(By.css('dialog[open]'))).length === 0, 'the settings closed');
      assert.equal(await active(), 'list');
    });

    test('the shortcut overview fits without scrolling and closes with its button', async () => {
      await focusList();
      await press('?');
      const dialog = await driver.wait(until.elementLocated(By.css(`dialog[open][aria-label="${L.shortcuts}"]`)), 5000);
      await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
        Promise.all(arguments[0].getAnimations().map((a) => a.finished)).then(() => done(), () => done());`, dialog);
      const box = await script('const d = arguments[0]; const r = d.getBoundingClientRect(); return { scroll: d.scrollHeight - d.clientHeight, top: r.top, bottom: r.bottom, h: innerHeight, rows: d.querySelectorAll("tr").length };', dialog);
      assert.equal(box.scroll, 0);
      assert.ok(box.top >= 0 && box.bottom <= box.h, JSON.stringify(box));
      assert.equal(box.rows, 17);
      await dialog.findElement(By.css(`button[aria-label="${L.close}"]`)).click();
      await waitUntil(async () => (await driver.findElements(By.css('dialog[open]'))).length === 0, 'the overview closed');
      assert.equal(await active(), 'list');
    });
  });
}

// Once, from a fresh profile: every step of the keyboard road that closes or replaces the focused element leaves
// the focus where the user goes on (never on the page itself): signing in, "Cc / Bcc" by Enter and by Space,
// sending with Ctrl+Enter, closing the composer with Escape (saving a draft), and Escape in the search field. A
// notice after the settings and the native question had been open still comes into the same live region.
describe('focus along the keyboard road', { skip: skipWithoutPeers() }, () => {
  let app;
  let driver;
  let user;
  const script = (body, ...args) => driver.executeScript(body, ...args);
  const active = () => script('const a = document.activeElement; return !a || a === document.body ? "body" : (a.id || a.getAttribute("role") || a.tagName.toLowerCase());');
  const activeText = () => script('return document.activeElement ? document.activeElement.textContent : null;');
  const press = async (...keys) => driver.switchTo().activeElement().then((el) => el.sendKeys(...keys));
  const toasts = () => script('return [...document.querySelectorAll(\'[data-ui="toasts"] [role="status"]\')].map((n) => n.textContent);');
  // the focus right after a step is somewhere, and soon where expected
  const settles = async (expected, what, ms = 10000) => {
    assert.notEqual(await active(), 'body', `${what}: the focus fell to the page`);
    try {
      await driver.wait(async () => (await active()) === expected, ms);
    } catch (e) {
      e.message = `${what}: the focus is on ${await active()}, not ${expected}`;
      throw e;
    }
  };

  before(async () => {
    user = await addRigUser('e2e-focus');
    for (let i = 1; i <= 3; i++) await deliver(user.login, 'INBOX', message(user.login, `Fokus ${i}`, i));
    app = await startApp({ desktop: ['keyring'], env: { LANG: 'en_US.UTF-8', LC_ALL: 'en_US.UTF-8', LOCPATH: locales() } });
    driver = app.driver;
    await waitForPage(driver);
    await driver.manage().window().setRect({ width: 1360, height: 860 });
  });
  after(async () => {
    await app?.stop();
  });

  test('the focus follows the user through signing in, writing, sending, searching and the dialogs', async () => {
    await fillSignIn(driver, user);
    await press(Key.ENTER);
    await driver.wait(until.elementLocated(By.css('[data-ui="rows"]')), 30000);
    await settles('list', 'signed in');

    // "Cc / Bcc" by Enter shows the field and puts the focus in it; the subject stays; Ctrl+Enter sends
    await press('c');
    await settles('c-to', 'the composer opened');
    await press('bob@example.org', Key.TAB);
    while ((await active()) !== 'c-subject') await press(Key.TAB);
    await press('Fokus gesendet');
    while ((await activeText()) !== 'Cc / Bcc') await press(Key.chord(Key.SHIFT, Key.TAB));
    await press(Key.ENTER);
    await settles('c-cc', 'Cc / Bcc by Enter');
    assert.equal(await script('return document.getElementById("c-subject").value'), 'Fokus gesendet');
    await press(Key.chord(Key.CONTROL, Key.ENTER));
    await driver.wait(async () => script('return !document.querySelector("dialog[open]")'), 10000);
    await settles('list', 'sent with Ctrl+Enter');

    // the settings and the native question open and close; the next notice comes into the same live region
    await script('window.__region = document.querySelector(\'[data-ui="toasts"]\')');
    await press(Key.chord(Key.CONTROL, ','));
    const settings = await driver.wait(until.elementLocated(By.css('dialog[open][data-ui="settings"]')), 5000);
    await settings.findElement(By.xpath('.//nav/button[normalize-space()="Accounts"]')).click();
    const known = await windows();
    await settings.findElement(By.xpath('.//button[normalize-space()="Remove account"]')).click();
    const question = await dialogWindow(known);
    await focus(question);
    await keys('Escape');
    await gone(question);
    await press(Key.ESCAPE);
    await driver.wait(async () => script('return !document.querySelector("dialog[open]")'), 5000);
    await settles('list', 'the settings closed');

    // "Cc / Bcc" by Space; Escape closes the composer and saves the draft
    await press('c');
    await settles('c-to', 'the composer opened again');
    await press(Key.TAB);
    while ((await active()) !== 'c-subject') await press(Key.TAB);
    await press('Fokus Entwurf');
    while ((await activeText()) !== 'Cc / Bcc') await press(Key.chord(Key.SHIFT, Key.TAB));
    await press(Key.SPACE);
    await settles('c-cc', 'Cc / Bcc by Space');
    assert.equal(await script('return document.getElementById("c-subject").value'), 'Fokus Entwurf');
    await press(Key.ESCAPE);
    await driver.wait(async () => script('return !document.querySelector("dialog[open]")'), 10000);
    await settles('list', 'the composer closed with Escape');
    await driver.wait(async () => (await toasts()).includes('Draft saved'), 20000);
    assert.equal(await script('const r = document.querySelector(\'[data-ui="toasts"]\'); return r === window.__region && r.getAttribute("aria-live");'), 'off');

    // Escape in the search field ends the search and gives the focus back to the list
    await press('/');
    await settles('input', 'the search field');
    await press('Fokus 2', Key.ENTER);
    await driver.wait(async () => (await script('return document.querySelectorAll(\'[data-ui="row"]\').length')) === 1, 20000);
    await press(Key.ESCAPE);
    await settles('list', 'Escape in the search field', 20000);
    assert.equal(await script('return document.querySelectorAll(\'[data-ui="row"]\').length'), 3);
  });
});
