// The composer in the real program: a mailto link from the command line opens it filled in, the web view's
// editing commands work in it, sending queues the draft in the core and Undo brings it back, and a second
// launch's link replaces the open composer.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, Key, until } from 'selenium-webdriver';

import { freePort, invoke, sleep, speed, startApp, waitForPage } from '../lib/app.js';

const SIGNATURE = 'Mia\nQuenlor';
let app;

before(async () => {
  const closed = await freePort();
  const prepare = async (home) => {
    const dir = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail');
    await mkdir(dir, { recursive: true });
    const server = {
      imapHost: '127.0.0.1', imapPort: closed, imapSecurity: 'tls',
      smtpHost: '127.0.0.1', smtpPort: closed, smtpSecurity: 'tls',
    };
    const account = {
      id: 'acc-e2e', name: 'Mia', email: 'mia@quenlor.com', server, color: '#2563eb', signature: SIGNATURE,
      aliases: [], notify: false,
    };
    await writeFile(path.join(dir, 'accounts.json'), JSON.stringify([account]), { mode: 0o600 });
  };
  app = await startApp({
    prepare,
    args: ['mailto:anna@example.org,bo@example.org?cc=cy@example.org&subject=Hallo%20du&body=Zeile%201%0AZeile%202'],
  });
  await waitForPage(app.driver);
});
after(async () => {
  await app?.stop();
});

const COMPOSER = 'dialog[open] [role="textbox"][contenteditable]';

// The dialog pops in; WebDriver sees its content as hidden until the animation is over.
async function settled(driver) {
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const dialog = document.querySelector('dialog[open]');
    Promise.all(dialog ? dialog.getAnimations().map((a) => a.finished) : []).then(() => done(), () => done());`);
}

async function composerState(driver) {
  return driver.executeScript(`
    const dialog = document.querySelector('dialog[open]');
    if (!dialog) return null;
    const chips = (id) => [...document.getElementById(id).parentElement.querySelectorAll('[title]')].map((c) => c.title);
    return {
      modal: dialog.matches(':modal'),
      to: chips('c-to'),
      cc: document.getElementById('c-cc') ? chips('c-cc') : null,
      subject: document.getElementById('c-subject').value,
      html: dialog.querySelector('[role="textbox"]').innerHTML,
    };`);
}

test('a mailto link from the command line opens the composer with its recipients, subject and body', async () => {
  const { driver } = app;
  await driver.wait(until.elementLocated(By.css(COMPOSER)), 20000);
  await settled(driver);
  const state = await composerState(driver);
  assert.equal(state.modal, true);
  assert.deepEqual(state.to, ['anna@example.org', 'bo@example.org']);
  assert.deepEqual(state.cc, ['cy@example.org']);
  assert.equal(state.subject, 'Hallo du');
  assert.equal(
    state.html,
    '<div>Zeile 1<br>Zeile 2<br></div><br><div class="vorq-signature">-- <br>Mia<br>Quenlor</div>',
  );
});

test('the editor pastes plain text and makes links; Ctrl+Enter queues the send and Undo brings the draft back', async () => {
  const { driver } = app;
  const editor = await driver.findElement(By.css(COMPOSER));
  await editor.click();
  // a rich paste at the start of the editor arrives as its plain text
  await driver.executeScript(`
    const el = arguments[0];
    const range = document.createRange();
    range.setStart(el.firstChild, 0);
    range.collapse(true);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    const data = new DataTransfer();
    data.setData('text/plain', 'see here ');
    data.setData('text/html', '<b>see</b> <img src="http://127.0.0.1:1/x.png">');
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`, editor);
  assert.equal(await driver.executeScript('return arguments[0].querySelectorAll("b, img").length', editor), 0);
  assert.match(await driver.executeScript('return arguments[0].textContent', editor), /^see here Zeile 1/);

  // select "here" and make it a link through the link form
  await driver.executeScript(`
    const text = arguments[0].firstChild.firstChild;
    const range = document.createRange();
    range.setStart(text, 4);
    range.setEnd(text, 8);
    getSelection().removeAllRanges();
    getSelection().addRange(range);`, editor);
  await driver.findElement(By.css('dialog[open] [role="toolbar"] button:nth-of-type(4)')).click();
  const address = await driver.findElement(By.css('dialog[open] form input'));
  await driver.executeScript('arguments[0].select()', address);
  await address.sendKeys('https://example.org/x', Key.ENTER);
  assert.deepEqual(
    await driver.executeScript('return [...arguments[0].querySelectorAll("a")].map((a) => [a.getAttribute("href"), a.textContent])', editor),
    [['https://example.org/x', 'here']],
  );

  // Escape with the link form open closes only the form
  await driver.findElement(By.css('dialog[open] [role="toolbar"] button:nth-of-type(4)')).click();
  await driver.findElement(By.css('dialog[open] form input')).sendKeys(Key.ESCAPE);
  assert.equal((await driver.findElements(By.css('dialog[open] form input'))).length, 0);
  assert.notEqual(await composerState(driver), null);

  await editor.sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
  await driver.wait(async () => (await composerState(driver)) === null, 5000);
  const undo = await driver.wait(
    until.elementLocated(By.xpath('//*[@data-ui="toasts"]//button[normalize-space()="Undo" or normalize-space()="Rückgängig"]')),
    4000,
  );
  const notice = await driver.executeScript('return document.querySelector(\'[data-ui="toasts"] [role="status"]\').textContent');
  assert.match(notice, /^(Sending in 5 seconds|Wird in 5 Sekunden gesendet)/);
  await undo.click();

  await driver.wait(until.elementLocated(By.css(COMPOSER)), 5000);
  await settled(driver);
  const back = await composerState(driver);
  assert.deepEqual(back.to, ['anna@example.org', 'bo@example.org']);
  assert.deepEqual(back.cc, ['cy@example.org']);
  assert.equal(back.subject, 'Hallo du');
  assert.match(back.html, /^<div>see <a href="https:\/\/example\.org\/x">here<\/a> Zeile 1<br>Zeile 2/);
  assert.match(back.html, /class="vorq-signature"/);
});

test("a second launch's mailto link replaces the open composer", async () => {
  const { driver } = app;
  const second = await app.secondLaunch(['mailto:dora@example.org?subject=Zweiter']);
  assert.equal(second.status, 0, second.stderr);
  await driver.wait(async () => (await composerState(driver))?.subject === 'Zweiter', 10000);
  const state = await composerState(driver);
  assert.deepEqual(state.to, ['dora@example.org']);
  assert.equal(state.cc, null);
});

test('a 10 MB one-word mailto body and 50 queued 1 MB links leave the page answering; what they bring is cut', async () => {
  const { driver } = app;
  // Handed to the program from the page, as a link in it would be: 50 links of 1 MB at once (they queue up
  // faster than the page takes them), then one with a 10 MB word.
  await driver.executeScript(`
    const q = window.__QUENLOR__;
    window.__handed = false;
    (async () => {
      const body = 'y'.repeat(1 << 20);
      await Promise.all(Array.from({ length: 50 }, (_, i) =>
        q.invoke('open_external', { url: 'mailto:q' + i + '@example.org?body=' + body })));
      await q.invoke('open_external', { url: 'mailto:zehn@example.org?subject=Gross&body=' + 'w'.repeat(10 << 20) });
    })().then(() => { window.__handed = true; }, () => { window.__handed = true; });`);
  const start = Date.now();
  let longest = 0;
  for (;;) {
    const asked = Date.now();
    const state = await driver.executeScript(`
      const dialog = document.querySelector('dialog[open]');
      return window.__handed && dialog && document.getElementById('c-subject').value === 'Gross'
        ? dialog.querySelector('[role="textbox"] > div').textContent.length : null;`);
    longest = Math.max(longest, Date.now() - asked);
    if (state !== null) {
      assert.equal(state, 100000); // the body is cut to its limit
      break;
    }
    assert.ok(Date.now() - start < 60000, 'the composer did not open with the last link');
    await sleep(50);
  }
  const notices = await driver.executeScript('return document.querySelector(\'[data-ui="toasts"]\').textContent');
  assert.match(notices, /The mail link was too long|Der Mail-Link war zu lang/);
  assert.deepEqual(await invoke(driver, 'take_mailto'), { ok: true, value: [] });
  speed(longest < 1000, `mailto links, 10 MB body and 50 × 1 MB: the page took at most ${longest} ms to answer (target 1000 ms)`);
});
