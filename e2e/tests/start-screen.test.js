// The start screen, in the real program against a real account: the inbox the program last showed is drawn
// into the start page it serves (as escaped text, also for hostile subjects and senders), painted before the
// script runs, and taken over by the live list in one step; a click on a drawn row opens that message. A
// removed account or a changed theme is never drawn.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { sleep, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, skipWithoutPeers, unique } from '../lib/mail.js';

const HOSTILE_SUBJECT = '"><img src=x onerror="window.__pwned=1"></style><script>window.__pwned=2</script>';
const HOSTILE_SENDER = '<b onmouseover=alert(1)>Mallory</b>';

// The start page exactly as the shell serves it now.
const servedPage = (driver) => driver.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   fetch('/', { cache: 'no-store' }).then((r) => r.text()).then(done, (e) => done('failed: ' + e));`);

const marks = (driver, name) => driver.executeScript(
  'return performance.getEntriesByName(arguments[0]).map((m) => m.detail);', name);

// A fresh load of the start page, as at a start of the program (the window cannot leave the interface's
// origin, so the page is loaded again in place).
async function reload(driver, fragment = '') {
  await driver.get(`quenlor://localhost/${fragment}`);
  await driver.navigate().refresh();
  await waitForPage(driver);
}

describe('the start screen', { skip: skipWithoutPeers() }, () => {
  let app;
  let dataDir;
  const subjects = [];

  before(async () => {
    const user = await addRigUser('e2e-start');
    for (let n = 1; n <= 4; n++) {
      const subject = n === 2 ? `${HOSTILE_SUBJECT} ${unique('s')}` : unique(`start-${n}`);
      const from = n === 3 ? `"${HOSTILE_SENDER}" <mallory@example.org>` : 'Anna <anna@example.org>';
      subjects.unshift(subject); // newest first, as listed
      await deliver(user.login, 'INBOX', `From: ${from}\nTo: ${user.login}\nSubject: ${subject}\n` +
        `Date: Tue, 05 Mar 2024 10:2${n}:00 +0100\nMessage-ID: <${unique('m')}@example.org>\n\nText ${n}\n`);
    }
    app = await startApp({ desktop: ['keyring'] });
    dataDir = path.join(app.home.env.XDG_DATA_HOME, 'com.quenlor.mail');
    await waitForPage(app.driver);
    await addAccount(app.driver, user);
    await reload(app.driver);
    // The live inbox shows the four messages; a moment later what it shows is kept for the next start.
    await app.driver.wait(until.elementLocated(By.xpath(`//*[@data-ui="row"][contains(., "${subjects[3]}")]`)), 30000);
    await app.driver.wait(async () => (await servedPage(app.driver)).includes('id="qm-start"'), 20000,
      'the start screen was never kept');
  });
  after(async () => {
    await app?.stop();
  });

  test('the served page carries the last shown inbox as escaped text only', async () => {
    const page = await servedPage(app.driver);
    const drawn = page.slice(page.indexOf('id="qm-start"'), page.indexOf('id="root"'));
    for (const s of subjects) assert.ok(!s.includes('<') ? drawn.includes(s) : true, s);
    // The hostile texts arrive escaped: no element, attribute or second style sheet comes out of them.
    assert.ok(drawn.includes('&quot;&gt;&lt;img src=x onerror=&quot;window.__pwned=1&quot;&gt;&lt;/style&gt;&lt;script&gt;'));
    assert.ok(drawn.includes('&lt;b onmouseover=alert(1)&gt;Mallory&lt;/b&gt;'));
    assert.equal(/<(img|script)[\s>]|<b onmouseover/.test(drawn), false);
    assert.equal(drawn.split('<style>').length, 1);
    // Kept as data, private to the user.
    const kept = JSON.parse(await readFile(path.join(dataDir, 'cache', 'start-screen.json'), 'utf8'));
    assert.deepEqual(kept.rows.map((r) => r.subject), subjects);
  });

  test('a new start shows the drawn list first, then the live one in the same step', async () => {
    const { driver } = app;
    await reload(driver);
    await driver.wait(async () => (await marks(driver, 'start-screen-released')).length > 0, 30000);
    const [drawn] = await marks(driver, 'start-screen-drawn');
    const [released] = await marks(driver, 'start-screen-released');
    // What the script found painted is the list as last shown, hostile text as text.
    assert.deepEqual(drawn.rows.map((r) => r.subject), subjects);
    // When the drawing went, the live rows were already there: the same conversations, in the same order.
    assert.deepEqual(released.rows.map((r) => r.id), drawn.rows.map((r) => r.id));
    assert.equal(await driver.executeScript('return document.getElementById("qm-start")'), null);
    assert.equal(await driver.executeScript('return window.__pwned ?? null'), null);
  });

  test('a row clicked in the drawing opens that message once the live list is there', async () => {
    const { driver } = app;
    const page = await servedPage(driver);
    const href = /<a class="qs-r[^"]*" href="(#open=[^"]+)"/g;
    const links = [...page.matchAll(href)].map((m) => m[1]);
    assert.equal(links.length, subjects.length);
    const id = decodeURIComponent(links[3].slice('#open='.length));
    await reload(driver, links[3]);
    const selected = await driver.wait(until.elementLocated(By.css('[data-ui="row"][data-current="true"]')), 30000);
    assert.equal(await selected.getAttribute('data-id'), id);
    // The reader shows that message, and the address no longer carries the click.
    await driver.wait(until.elementLocated(By.xpath(`//section[@aria-label="${subjects[3]}"]`)), 30000);
    assert.equal(await driver.executeScript('return location.hash'), '');
  });

  test('a changed theme or a removed account is never drawn', async () => {
    const settingsFile = path.join(dataDir, 'settings.json');
    const accountsFile = path.join(dataDir, 'accounts.json');
    const settings = await readFile(settingsFile, 'utf8').catch(() => '{}');
    const accounts = await readFile(accountsFile, 'utf8');
    try {
      await writeFile(settingsFile, JSON.stringify({ ...JSON.parse(settings), theme: 'dark' }));
      assert.equal((await servedPage(app.driver)).includes('qm-start'), false, 'drawn in another theme');
      await writeFile(settingsFile, settings);
      assert.equal((await servedPage(app.driver)).includes('qm-start'), true);
      await writeFile(accountsFile, '[]');
      const page = await servedPage(app.driver);
      assert.equal(page.includes('qm-start'), false, 'drawn for a removed account');
      assert.equal(subjects.some((s) => page.includes(s)), false);
      // Nor are its rows kept any longer: the file goes away from the window's thread, after any save of the
      // page's reports that came before.
      const kept = path.join(dataDir, 'cache', 'start-screen.json');
      for (const end = Date.now() + 30000; await readFile(kept).then(() => true, () => false); await sleep(50))
        assert.ok(Date.now() < end, `${kept} is still there 30 s after the served page dropped it`);
    } finally {
      await writeFile(settingsFile, settings);
      await writeFile(accountsFile, accounts);
    }
  });
});
