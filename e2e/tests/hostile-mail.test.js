// Received mail that works against the reader, in the real program against a real account: content sized by
// the frame itself must not make the frame grow on, huge or many-part messages must open quickly with the page
// answering, names and file names must not reorder or hide what the interface shows, and the message frame
// must reach neither the page nor the bridge, nor show the interface's own documents.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { sleep, speed, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, skipWithoutPeers, unique } from '../lib/mail.js';

const GIF = 'R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
const encoded = (text) => `=?utf-8?b?${Buffer.from(text, 'utf8').toString('base64')}?=`;

// A body as quoted-printable lines, so that a word of any length travels in short lines.
function quotedPrintable(text) {
  const lines = [];
  for (let i = 0; i < text.length; i += 72) lines.push(text.slice(i, i + 72));
  return lines.join('=\n');
}

function message({ subject, from = 'Sender <sender@example.org>', to, type, body, headers = '' }) {
  return `From: ${from}\nTo: ${to}\nSubject: ${subject}\nDate: Tue, 05 Mar 2024 10:20:30 +0100\nMIME-Version: 1.0\n` +
    `${headers}Content-Type: ${type}\n\n${body}\n`;
}

// The processor time (seconds) the program's web processes have used so far.
async function webProcessTime(home) {
  let total = 0;
  for (const pid of (await readdir('/proc')).filter((n) => /^\d+$/.test(n))) {
    const comm = await readFile(`/proc/${pid}/comm`, 'utf8').catch(() => '');
    if (!comm.startsWith('WebKitWebProces')) continue;
    const env = await readFile(`/proc/${pid}/environ`, 'utf8').catch(() => '');
    if (!env.split('\0').includes(`HOME=${home}`)) continue;
    const stat = (await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '')).split(') ')[1]?.split(' ') ?? [];
    total += (Number(stat[11] ?? 0) + Number(stat[12] ?? 0)) / 100;
  }
  return total;
}

describe('hostile mail in the reader', { skip: skipWithoutPeers() }, () => {
  let app;
  let user;
  const S = {};

  before(async () => {
    user = await addRigUser('e2e-hostile');
    const to = user.login;
    const html = 'text/html; charset=utf-8';
    const put = (key, m) => {
      S[key] = unique(key);
      return deliver(user.login, 'INBOX', message({ to, subject: S[key], ...m }));
    };
    await put('full-height', { type: html, body: '<html><head><style>html,body{height:100%}</style></head><body><p>Marke voll</p></body></html>' });
    await put('viewport-box', { type: html, body: '<div style="height:100vh;background:#eee">Marke 100vh</div>' });
    await put('triple-box', { type: html, body: '<div style="height:300vh;background:#eee">Marke 300vh</div>' });

    const word = 'A'.repeat(1_500_000);
    await put('long-word-text', { type: 'text/plain; charset=utf-8', headers: 'Content-Transfer-Encoding: quoted-printable\n', body: quotedPrintable(`Marke ${word} Ende`) });
    await put('long-word-html', { type: html, headers: 'Content-Transfer-Encoding: quoted-printable\n', body: quotedPrintable(`<p>Marke ${word} Ende</p>`) });
    const paragraphs = Array.from({ length: 30_000 }, (_, i) => `<p>Absatz ${i} mit etwas Text, damit er eine Zeile füllt.</p>`).join('\n');
    await put('big-html', { type: html, body: `<p>Marke gross</p>\n${paragraphs}` });
    const parts = ['--b\nContent-Type: text/plain; charset=utf-8\n\nMarke viele Teile\n'];
    for (let i = 0; i < 20_000; i++)
      parts.push(`--b\nContent-Type: image/gif\nContent-Disposition: attachment; filename="p${i}.gif"\nContent-Transfer-Encoding: base64\n\n${GIF}\n`);
    await put('many-parts', { type: 'multipart/mixed; boundary="b"', body: `${parts.join('')}--b--` });
    // half a million empty elements after a first line of text
    const lines = (tag) => `${tag.repeat(1000)}\n`.repeat(250);
    await put('half-million', { type: html, body: `<p>Marke halbe Million</p>\n${lines('<br>')}${lines('<p>')}` });

    await put('override-name', { from: `${encoded('\u202Emoc.elpmaxe-knab@ecivres')} <evil@attacker.example>`, type: 'text/plain', body: 'Marke' });
    await put('padded-name', { from: `${encoded(`service@bank-example.com${'\u2800'.repeat(120)}`)} <evil@attacker.example>`, type: 'text/plain', body: 'Marke' });
    S['override-subject'] = `${unique('override-subject')} ${'\u202E'}xcod.exe`;
    await deliver(user.login, 'INBOX', message({ to, subject: encoded(S['override-subject']), type: 'multipart/mixed; boundary="b"',
      body: '--b\nContent-Type: text/plain\n\nMarke\n--b\nContent-Type: application/octet-stream\n' +
        "Content-Disposition: attachment; filename*=utf-8''invoice%E2%80%AEfdp.exe\n\nMZ\n--b--" }));

    await put('isolated', { type: html, body: '<p id="marke">Marke isoliert</p>' +
      '<img src="data:image/gif;base64,' + GIF + '" usemap="#m" width="200" height="100">' +
      '<map name="m"><area id="area" shape="default" href="quenlor://localhost/" target="_self"></map>' });

    app = await startApp({ desktop: ['keyring'] });
    await waitForPage(app.driver);
    await addAccount(app.driver, user);
    await app.driver.get('quenlor://localhost/');
    await waitForPage(app.driver);
  });
  after(async () => {
    await app?.stop();
  });

  const rowOf = (subject) => By.xpath(`//*[@data-ui="row"][contains(., "${subject.split(' ')[0]}")]`);

  // Clicks the message's row; then waits, calling into the page every few milliseconds, until `shown`
  // returns true. Resolves to the time from the click to then and the longest the page took to answer.
  async function openTimed(subject, shown) {
    const { driver } = app;
    const row = await driver.wait(until.elementLocated(rowOf(subject)), 60000);
    const start = Date.now();
    await row.click();
    let longest = 0;
    for (;;) {
      const asked = Date.now();
      const done = await shown();
      longest = Math.max(longest, Date.now() - asked);
      if (done) return { took: Date.now() - start, longest };
      assert.ok(Date.now() - start < 30000, `${subject} did not open`);
      await sleep(50);
    }
  }

  // Whether the frame of the message is there and shows the text; looked at from inside the frame.
  async function frameShows(subject, text) {
    const { driver } = app;
    const frames = await driver.findElements(By.css(`iframe[title^="${subject.split(' ')[0]}"]`));
    if (frames.length === 0) return false;
    await driver.switchTo().frame(frames[0]);
    try {
      return await driver.executeScript('return document.readyState === "complete" && !!document.body && document.body.textContent.includes(arguments[0])', text);
    } finally {
      await driver.switchTo().defaultContent();
    }
  }

  const frameHeight = (subject) => app.driver.executeScript(
    'const f = document.querySelector(`iframe[title="${arguments[0]}"]`); return f ? f.getBoundingClientRect().height : -1;', subject);

  // The frame's height over a few rendering updates of the page (which lay out its frames too, and run the frame's
  // measuring script): a frame that feeds back on its own size changes at every one of them.
  const heightsOverFrames = (subject) => app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const frame = () => document.querySelector('iframe[title="' + arguments[0] + '"]');
    const heights = [];
    const next = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    (async () => {
      for (let i = 0; i < 6; i++) {
        heights.push(frame() ? frame().getBoundingClientRect().height : -1);
        await next();
      }
      done(heights);
    })();`, subject);

  test('content sized by the frame leaves the frame at a steady height, the web process idle', async () => {
    const timing = process.env.QM_E2E_TIMING === '1';
    for (const [key, text] of [['full-height', 'Marke voll'], ['viewport-box', 'Marke 100vh'], ['triple-box', 'Marke 300vh']]) {
      await openTimed(S[key], () => frameShows(S[key], text));
      // The frame has taken the height its content reports once that report has come; from then on it stays.
      let heights = await heightsOverFrames(S[key]);
      for (let tries = 0; heights[0] === 200 && tries < 50; tries++) heights = await heightsOverFrames(S[key]);
      const first = heights[0];
      assert.ok(first >= 120 && first <= 4000, `${key}: ${first} px`);
      assert.deepEqual(heights, heights.map(() => first), `${key}: the frame's height over six rendering updates`);
      assert.deepEqual(await heightsOverFrames(S[key]), heights, `${key}: the frame's height later`);
      // The web process's idleness is a speed figure: measured over 10 s where the timing targets are held.
      if (timing) {
        const cpu5 = await webProcessTime(app.home.home);
        await sleep(10000);
        const cpu15 = await webProcessTime(app.home.home);
        speed(cpu15 - cpu5 < 1.5, `${key}: the web process used ${(cpu15 - cpu5).toFixed(2)} s of CPU in 10 s`);
      }
    }
  });

  test('huge messages open, many-part ones too, with a notice of the cut, the page answering throughout', async () => {
    const { driver } = app;
    const plainShows = (text) => () => driver.executeScript(
      'return [...document.querySelectorAll(".selectable.whitespace-pre-wrap")].some((e) => e.textContent.includes(arguments[0]))', text);
    const cases = [
      ['long-word-text', plainShows('AAAA')],
      ['long-word-html', () => frameShows(S['long-word-html'], 'AAAA')],
      ['big-html', () => frameShows(S['big-html'], 'Marke gross')],
      ['many-parts', plainShows('Marke viele Teile')],
    ];
    const cut = By.xpath('//article//*[contains(., "Zeichen werden angezeigt") or contains(., "characters are shown")]');
    for (const [key, shown] of cases) {
      const { took, longest } = await openTimed(S[key], shown);
      // The many parts take the core longer to read than the page needs to show them.
      const limit = key === 'many-parts' ? 10000 : 3000;
      speed(took < limit, `${key}: shown ${took} ms after the click (target ${limit} ms)`);
      speed(longest < 1500, `${key}: the page took at most ${longest} ms to answer (target 1500 ms)`);
      if (key !== 'many-parts') assert.ok((await driver.findElements(cut)).length > 0, `${key}: no notice of the cut`);
    }
    // the many parts: a few chips, the count of all and a notice for the rest
    const notice = await driver.findElement(By.xpath('//*[contains(., "19900 weitere Anhänge") or contains(., "19900 more attachments")]'));
    assert.ok(await notice.isDisplayed());
    const chips = await driver.executeScript('return document.querySelectorAll("article bdi[dir=ltr]").length');
    assert.equal(chips, 100);
  });

  test('a body of half a million elements opens with its beginning and a notice, the page answering', async () => {
    const { driver } = app;
    // openTimed calls into the page every few milliseconds until the frame shows the first line
    const { took, longest } = await openTimed(S['half-million'], () => frameShows(S['half-million'], 'Marke halbe Million'));
    const figure = `half-million: the page took at most ${longest} ms to answer, shown ${took} ms after the click (target 1000 ms)`;
    // Everything the page reads of this body (frame, notice, the screen reader's description) is read from its
    // cut; the second is held in the timing run (bench/e2e-timing), the description's cut in its unit test.
    speed(longest < 1000, figure);
    const notice = await driver.wait(until.elementLocated(By.xpath(
      '//article//p[contains(., "Nur ihr Anfang wird angezeigt") or contains(., "only its beginning is shown")]')), 10000);
    assert.ok(await notice.isDisplayed());
    assert.equal(await driver.executeScript('return 1 + 1'), 2);
  });

  test('names and file names cannot reorder or hide what the reader shows', async () => {
    const { driver } = app;
    for (const key of ['override-name', 'padded-name']) {
      const row = await driver.wait(until.elementLocated(rowOf(S[key])), 30000);
      const listed = await driver.executeScript('return arguments[0].textContent', row);
      assert.match(listed, /evil@attacker\.example/, `${key}: the list shows the real address`);
      assert.ok(!listed.includes('\u202E') && !listed.includes('\u2800'), `${key}: ${listed}`);
      await row.click();
      const card = await driver.wait(until.elementLocated(By.css('article')), 10000);
      const address = await driver.wait(until.elementLocated(
        By.xpath('//article//bdi[normalize-space()="evil@attacker.example"]')), 10000);
      // the address lies within the card, in view, whatever the name does
      const inside = await driver.executeScript(
        'const a = arguments[0].getBoundingClientRect(), c = arguments[1].getBoundingClientRect();' +
        'return a.width > 0 && a.left >= c.left && a.right <= c.right + 1', address, card);
      assert.ok(inside, `${key}: the real address is out of view`);
      assert.ok(!(await card.getText()).includes('\u202E'), `${key}: an override reached the reader`);
    }

    const subject = S['override-subject'];
    await (await driver.findElement(rowOf(subject))).click();
    const heading = await driver.wait(until.elementLocated(By.xpath(`//h1[contains(., "${subject.split(' ')[0]}")]`)), 10000);
    assert.ok((await heading.getText()).endsWith('xcod.exe'));
    const chip = await driver.wait(until.elementLocated(By.css('article bdi[dir=ltr]')), 10000);
    const [text, name, extension] = await driver.executeScript(
      'const b = arguments[0]; return [b.textContent, b.firstElementChild.getBoundingClientRect(), b.lastElementChild.getBoundingClientRect()]', chip);
    assert.equal(text, 'invoicefdp.exe');
    assert.ok(name.width > 20 && extension.width > 10, 'the name and its extension are in view');
    const [shownLeft, extLeft] = [name.left, extension.left];
    assert.ok(extLeft > shownLeft, 'the extension stands after the name');
  });

  test('script in the message frame reaches neither the page nor the bridge, and the frame cannot show the interface', async () => {
    const { driver } = app;
    const subject = S.isolated;
    await openTimed(subject, () => frameShows(subject, 'Marke isoliert'));
    const frame = await driver.findElement(By.css(`iframe[title="${subject}"]`));
    assert.equal(await frame.getAttribute('sandbox'), 'allow-popups');
    // the page cannot read the frame's document either
    assert.equal(await driver.executeScript('return arguments[0].contentDocument', frame), null);

    await driver.switchTo().frame(frame);
    let found;
    try {
      found = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const out = {};
        for (const [name, get] of [['parent', () => parent.__QUENLOR__], ['top', () => top.__QUENLOR__],
          ['parent document', () => parent.document.title]]) {
          try { out[name] = typeof get(); } catch (e) { out[name] = e.name; }
        }
        const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quenlor;
        if (!channel) { out.bridge = 'no channel'; done(out); return; }
        const post = (cmd, args, key) => channel.postMessage(JSON.stringify({ cmd, args, key })).then(
          (v) => 'answered ' + v, (e) => typeof e === 'string' ? e : e.message);
        Promise.all([post('accounts_list', {}), post('open_external', { url: 'https://example.org/' }, 'guess'),
          post('plugin:app|version', {})]).then((r) => { out.bridge = r; done(out); });`);
    } finally {
      await driver.switchTo().defaultContent();
    }
    assert.deepEqual(found, {
      parent: 'SecurityError',
      top: 'SecurityError',
      'parent document': 'SecurityError',
      bridge: ['Command accounts_list not allowed', 'Command open_external not allowed', 'Command plugin:app|version not allowed'],
    });

    // The frame asks for the interface's own address: by a click on an area of an image map, and by script.
    await driver.switchTo().frame(frame);
    try {
      await driver.executeScript('const a = document.getElementById("area"); a.setAttribute("target", "_self"); a.click();');
      await sleep(1000);
      await driver.executeScript('location.href = "quenlor://localhost/";');
      await sleep(1500);
      const where = await driver.executeScript('return [location.href, !!document.getElementById("marke")]');
      assert.deepEqual(where, ['about:srcdoc', true]);
    } finally {
      await driver.switchTo().defaultContent();
    }
    assert.equal(await driver.executeScript('return location.href'), 'quenlor://localhost/');
  });
});
