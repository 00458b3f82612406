// Mail in every script, in the real program in both interface languages: Hebrew and Arabic subjects, headings,
// plain bodies, quotes and what is typed into the composer lay out right to left (their first letter is the
// rightmost glyph, within its field), Latin text left to right; the names of a conversation keep their order;
// and a reply or forward of a message whose name and subject turn themselves round with an override shows them
// as the list does, with no reordering control in what it would send. Glyphs are measured in the web view.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';

import { compiledLocales, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, skipWithoutPeers } from '../lib/mail.js';

const LANGUAGES = {
  de: { env: 'de_DE.UTF-8', reply: 'Antworten', forward: 'Weiterleiten', compose: 'Verfassen', discard: 'Entwurf verwerfen' },
  en: { env: 'en_US.UTF-8', reply: 'Reply', forward: 'Forward', compose: 'Compose', discard: 'Discard draft' },
};
const skip = skipWithoutPeers();
const locales = compiledLocales(Object.values(LANGUAGES).map((l) => l.env));

const HEBREW = 'שלום, הפגישה ב-10:30 עם David מחר!';
const ARABIC = 'مرحبا، الاجتماع غدا في 10:30 مع David!';
const LONG_HEBREW = `תזכורת ${'הפגישה השבועית של הצוות נדחתה '.repeat(8)}סוף`;
const LATIN = 'Hello David, the meeting is at 10:30 tomorrow.';
const SPOOF_NAME = '\u202Eecivres-knab';
const SPOOF_SUBJECT = 'Ihre Zahlung \u202Enegnagegnie tsi';
const CONTROLS = /[\u202A-\u202E\u2066-\u2069]/;

const encoded = (text) => `=?utf-8?b?${Buffer.from(text, 'utf8').toString('base64')}?=`;
const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

function message({ from, to, subject, body, date = 'Tue, 05 Mar 2024 10:20:30 +0100', headers = '' }) {
  return `From: ${from}\nTo: ${to}\nSubject: ${encoded(subject)}\nDate: ${date}\nMIME-Version: 1.0\n${headers}` +
    `Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n${b64(body)}\n`;
}

// In the page: where the glyphs of an element's text stand. `first` is the rect of the text's first character,
// `line` the rects of the other characters on the same line, `box` the element's own box; a needle gives the
// rect of its first character instead.
const MEASURE = `
  const [el, needles] = arguments;
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  const chars = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode())
    for (let i = 0; i < n.data.length; i++) chars.push([n, i]);
  const rectOf = (k) => {
    const r = document.createRange();
    r.setStart(chars[k][0], chars[k][1]);
    r.setEnd(chars[k][0], chars[k][1] + 1);
    const rects = [...r.getClientRects()].filter((x) => x.width > 0);
    return rects.length ? { left: rects[0].left, right: rects[0].right, top: rects[0].top } : null;
  };
  const text = chars.map(([n, i]) => n.data[i]).join('');
  const start = text.search(/\\S/);
  const first = rectOf(start);
  const line = [];
  for (let k = start + 1; k < chars.length; k++) {
    if (/\\s/.test(text[k])) continue;
    const r = rectOf(k);
    if (r && first && Math.abs(r.top - first.top) < 4) line.push(r);
  }
  const b = el.getBoundingClientRect();
  const at = {};
  for (const needle of needles ?? []) at[needle] = rectOf(text.indexOf(needle));
  return { text, first, line, box: { left: b.left, right: b.right }, at };`;

async function measure(driver, el, needles) {
  return driver.executeScript(MEASURE, el, needles ?? []);
}

// The first letter is the rightmost (right to left) or leftmost (left to right) glyph of its line, inside its field.
function assertLaidOut(m, direction, what) {
  assert.ok(m.first, `${what}: the first letter is not drawn (${m.text})`);
  assert.ok(m.line.length > 0, `${what}: no other glyph on the first line`);
  const inside = m.first.left >= m.box.left - 1 && m.first.right <= m.box.right + 1;
  assert.ok(inside, `${what}: the first letter ${JSON.stringify(m.first)} lies outside its field ${JSON.stringify(m.box)}`);
  if (direction === 'rtl') {
    const rightmost = Math.max(...m.line.map((r) => r.right));
    assert.ok(m.first.right >= rightmost - 0.5, `${what}: the first letter is not the rightmost glyph (${m.first.right} < ${rightmost})`);
  } else {
    const leftmost = Math.min(...m.line.map((r) => r.left));
    assert.ok(m.first.left <= leftmost + 0.5, `${what}: the first letter is not the leftmost glyph (${m.first.left} > ${leftmost})`);
  }
}

let user;
before(async () => {
  if (skip) return;
  user = await addRigUser('e2e-bidi');
  const to = user.login;
  const put = (m) => deliver(to, 'INBOX', message({ to, ...m }));
  await put({ from: 'Anna <anna@example.org>', subject: HEBREW, body: `${HEBREW}\nשורה שנייה של הפסקה.\n\n${LATIN}\n` });
  await put({ from: 'Anna <anna@example.org>', subject: ARABIC, body: `${ARABIC}\n` });
  await put({ from: 'Anna <anna@example.org>', subject: LONG_HEBREW, body: 'x\n' });
  await put({ from: `${encoded(SPOOF_NAME)} <ops@attacker.example>`, subject: SPOOF_SUBJECT, body: 'Sehr geehrter Kunde,\n' });
  // A conversation of three, oldest first: Anna, then דוד, then محمد.
  const ids = ['<t1@example.org>', '<t2@example.org>', '<t3@example.org>'];
  const senders = ['Anna Berg <anna@example.org>', `${encoded('דוד לוי')} <david@example.org>`, `${encoded('محمد علي')} <m@example.org>`];
  for (const [i, from] of senders.entries()) {
    const thread = i === 0 ? '' : `In-Reply-To: ${ids[i - 1]}\nReferences: ${ids.slice(0, i).join(' ')}\n`;
    await put({ from, subject: i === 0 ? 'Treffen' : 'Re: Treffen', body: 'x\n', date: `Wed, 06 Mar 2024 1${i}:00:00 +0100`,
      headers: `Message-ID: ${ids[i]}\n${thread}` });
  }
});

for (const [lang, L] of Object.entries(LANGUAGES)) {
  describe(`right-to-left mail and reordering controls (${lang})`, { skip }, () => {
    let app;
    before(async () => {
      app = await startApp({ desktop: ['keyring'], env: { LANG: L.env, LC_ALL: L.env, LOCPATH: locales() } });
      await waitForPage(app.driver);
      await addAccount(app.driver, user);
      await app.driver.get('quenlor://localhost/');
      await waitForPage(app.driver);
    });
    after(async () => {
      await app?.stop();
    });

    // The element of a row, the reader or the composer whose whole text is `text` (a leaf of text).
    const leaf = (scope, text) => app.driver.wait(async () => app.driver.executeScript(`
      const [scope, text] = arguments;
      return [...document.querySelectorAll(scope)].find((e) => e.textContent === text && e.children.length === 0) ?? null;`,
    scope, text), 30000, `${scope}: "${text}" is not shown`);

    const rowOf = (subject) => leaf('[data-ui="row"] span', subject);

    async function open(subject) {
      const row = await rowOf(subject);
      await app.driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', row);
      await row.click();
      return app.driver.wait(until.elementLocated(By.xpath('//section//h1')), 10000);
    }

    // Closes an open composer through its discard button, also after a failed check, so that the next test
    // finds the main screen.
    async function discardComposer() {
      const { driver } = app;
      const buttons = await driver.findElements(By.css(`dialog[open] footer button[aria-label="${L.discard}"]`));
      if (buttons.length === 0) return;
      await buttons[0].click();
      await driver.wait(async () => (await driver.findElements(By.css('dialog[open]'))).length === 0, 5000);
    }
    afterEach(discardComposer);

    test('subjects, headings and plain paragraphs lay out by their own text, a long subject shows its beginning', async () => {
      const { driver } = app;
      for (const subject of [HEBREW, ARABIC, LONG_HEBREW]) assertLaidOut(await measure(driver, await rowOf(subject)), 'rtl', `list: ${subject.slice(0, 12)}`);
      assertLaidOut(await measure(driver, await rowOf('Re: Treffen')), 'ltr', 'list: Latin');

      for (const subject of [HEBREW, ARABIC]) {
        await open(subject);
        assertLaidOut(await measure(driver, await leaf('section h1', subject)), 'rtl', `heading: ${subject.slice(0, 12)}`);
        const paragraph = await driver.wait(async () => driver.executeScript(
          'return [...document.querySelectorAll("[data-ui=message-body] p")].find((p) => p.textContent.startsWith(arguments[0])) ?? null',
          subject), 10000);
        assertLaidOut(await measure(driver, paragraph), 'rtl', `body: ${subject.slice(0, 12)}`);
      }
      await open(HEBREW);
      const latin = await driver.wait(async () => driver.executeScript(
        'return [...document.querySelectorAll("[data-ui=message-body] p")].find((p) => p.textContent.startsWith(arguments[0])) ?? null',
        LATIN), 10000);
      assertLaidOut(await measure(driver, latin), 'ltr', 'body: Latin');
    });

    test("a conversation's names keep their order", async () => {
      const { driver } = app;
      const names = await driver.wait(async () => driver.executeScript(`
        return [...document.querySelectorAll('[data-ui="row"] span[title]')].find((s) => s.textContent.includes('Anna')
          && s.textContent.includes('דוד')) ?? null`), 30000);
      const m = await measure(driver, names, ['Anna', 'דוד', 'محمد']);
      assert.equal(m.text, 'Anna, דוד, محمد');
      // In the interface's left-to-right line each name stands right of the one before it.
      assert.ok(m.at.Anna.left < m.at['דוד'].left && m.at['דוד'].left < m.at['محمد'].left, JSON.stringify(m.at));
    });

    test('a reply quotes a Hebrew body right to left', async () => {
      const { driver } = app;
      await open(HEBREW);
      await driver.wait(until.elementLocated(By.css('[data-ui="message-body"] p')), 10000);
      await (await driver.findElement(By.css(`[role="toolbar"] button[aria-label="${L.reply}"]`))).click();
      const quote = await driver.wait(until.elementLocated(By.css('dialog[open] blockquote')), 10000);
      assertLaidOut(await measure(driver, quote), 'rtl', 'quote');
      const header = await driver.findElement(By.css('dialog[open] .vorq-quote > div'));
      assertLaidOut(await measure(driver, header), 'ltr', 'quote header');
    });

    test("typed Hebrew in the composer's subject, To and body lays out right to left", async () => {
      const { driver } = app;
      await (await driver.findElement(By.xpath(`//button[normalize-space()="${L.compose}"]`))).click();
      const to = await driver.wait(until.elementLocated(By.css('dialog[open] #c-to')), 10000);
      const type = (el, text) => driver.executeScript('arguments[0].focus(); document.execCommand("insertText", false, arguments[1])', el, text);
      await type(to, 'דוד Levi');
      assert.equal(await driver.executeScript('return getComputedStyle(arguments[0]).direction', to), 'rtl', 'To while typed');
      await type(to, ' <david@example.org>');
      await to.sendKeys(Key.ENTER);
      const chip = await leaf('dialog[open] span', 'דוד Levi');
      assertLaidOut(await measure(driver, chip), 'rtl', 'To chip');

      const subject = await driver.findElement(By.css('dialog[open] #c-subject'));
      await type(subject, HEBREW);
      assert.equal(await driver.executeScript('return getComputedStyle(arguments[0]).direction', subject), 'rtl', 'Subject');
      assertLaidOut(await measure(driver, await leaf('dialog[open] h2', HEBREW)), 'rtl', 'composer title');

      // The body's first line, then a second one, typed where the caret stands in a new message.
      const body = await driver.findElement(By.css('dialog[open] [role="textbox"][contenteditable]'));
      await driver.executeScript(`
        const body = arguments[0];
        body.focus();
        const range = document.createRange();
        range.setStart(body.querySelector('div') ?? body, 0);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        document.execCommand('insertText', false, arguments[1]);
        document.execCommand('insertParagraph');
        document.execCommand('insertText', false, arguments[2]);`, body, ARABIC, LATIN);
      assertLaidOut(await measure(driver, await leaf('dialog[open] [role="textbox"] div', ARABIC)), 'rtl', 'body: Arabic line');
      assertLaidOut(await measure(driver, await leaf('dialog[open] [role="textbox"] div', LATIN)), 'ltr', 'body: Latin line');
    });

    test('a reply and a forward of a message whose name and subject turn round show them as the list does', async () => {
      const { driver } = app;
      const listed = await driver.executeScript(`
        return [...document.querySelectorAll('[data-ui="row"]')].map((r) => r.textContent).find((t) => t.includes('negnagegnie')) ?? ''`);
      assert.ok(listed.includes('ecivres-knab') && listed.includes('Ihre Zahlung negnagegnie tsi'), listed);
      await open('Ihre Zahlung negnagegnie tsi');
      await driver.wait(until.elementLocated(By.css('[data-ui="message-body"] p')), 10000);

      const composer = () => driver.executeScript(`
        const dialog = document.querySelector('dialog[open]');
        if (!dialog) return null;
        const to = document.getElementById('c-to').parentElement;
        return {
          chips: [...to.querySelectorAll('span[title] > span')].map((c) => c.textContent),
          recipients: [...to.querySelectorAll('span[title]')].map((c) => c.title),
          title: dialog.querySelector('h2').textContent,
          subject: document.getElementById('c-subject').value,
          html: dialog.querySelector('[role="textbox"]').innerHTML,
          text: dialog.textContent,
        };`);

      await (await driver.findElement(By.css(`[role="toolbar"] button[aria-label="${L.reply}"]`))).click();
      await driver.wait(until.elementLocated(By.css('dialog[open] blockquote')), 10000);
      const reply = await composer();
      assert.deepEqual(reply.chips, ['ecivres-knab']);
      assert.deepEqual(reply.recipients, ['ecivres-knab <ops@attacker.example>']);
      assert.equal(reply.subject, 'Re: Ihre Zahlung negnagegnie tsi');
      assert.equal(reply.title, reply.subject);
      assert.match(reply.html, lang === 'de' ? / schrieb ecivres-knab:<\/div>/ : / ecivres-knab wrote:<\/div>/);
      assert.doesNotMatch(JSON.stringify(reply), CONTROLS);
      await discardComposer();

      await (await driver.findElement(By.css(`[role="toolbar"] button[aria-label="${L.forward}"]`))).click();
      await driver.wait(until.elementLocated(By.css('dialog[open] .vorq-quote')), 10000);
      const forward = await composer();
      assert.equal(forward.subject, 'Fwd: Ihre Zahlung negnagegnie tsi');
      assert.match(forward.html, new RegExp(`${lang === 'de' ? 'Von' : 'From'}: ecivres-knab &lt;ops@attacker\\.example&gt;<br>`));
      assert.match(forward.html, new RegExp(`${lang === 'de' ? 'Betreff' : 'Subject'}: Ihre Zahlung negnagegnie tsi<br>`));
      assert.doesNotMatch(JSON.stringify(forward), CONTROLS);
    });
  });
}
