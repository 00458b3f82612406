// "Load older" beyond the 2,000 summaries a folder's cache keeps: each page adds its rows below the list, down to
// the folder's first message. The page's own marks tell what drawing each page cost, from its reply to its rows:
// no more below 2,000 rows than below 50.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { ROOT, speed, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, envelope, skipWithoutPeers } from '../lib/mail.js';

// 2,000 cached, then two full pages and one of 20.
const COUNT = 2120;

describe('older pages beyond the cache', { skip: skipWithoutPeers() }, () => {
  let app;
  let driver;

  const script = (body, ...args) => driver.executeScript(body, ...args);
  // the number of conversations the list holds (only those in view are drawn)
  const listSize = () => script('const r = document.querySelector(\'[data-ui="row"]\'); return r ? Number(r.getAttribute("aria-setsize")) : 0;');
  const loadOlder = () => script('const b = document.querySelector("[aria-busy] > button"); if (b) b.click(); return !!b;');
  const waitUntil = async (check, what, ms = 20000) => {
    try {
      await driver.wait(check, ms);
    } catch (e) {
      e.message = `${what}: ${e.message}`;
      throw e;
    }
  };

  // What the last older page took from its reply to its rows drawn, in milliseconds.
  const lastPageDrawn = () => script(`const r = performance.getEntriesByName("quenlor-older-page-reply").at(-1);
    const d = performance.getEntriesByName("quenlor-older-page-drawn").at(-1);
    return r && d && d.startTime >= r.startTime ? d.startTime - r.startTime : null;`);
  let small;

  before(async () => {
    const user = await addRigUser('e2e-paging');
    await promisify(execFile)(path.join(ROOT, 'tests/peers/seed'), [user.login, 'INBOX', String(COUNT)]);
    app = await startApp({ desktop: ['keyring'] });
    driver = app.driver;
    await waitForPage(driver);
    const account = await addAccount(driver, user);
    await driver.get('quenlor://localhost/');
    await waitForPage(driver);
    await waitUntil(async () => (await listSize()) === 50, 'the newest 50 listed');
    assert.ok(await loadOlder(), '"Load older" offered below 50 rows');
    await waitUntil(async () => (await listSize()) === 100, '100 rows listed');
    small = await lastPageDrawn();
    // The cache filled to its 2,000 summaries through the command itself (quicker than forty clicks).
    let lowest = 2120 - 99;
    for (let listed = 100; listed < 2000; listed += 50) {
      const page = await envelope(driver, 'mail_list', { accountId: account.id, folder: 'INBOX', opts: { before: lowest } });
      assert.ok(page.ok && page.data.messages.length === 50, JSON.stringify(page).slice(0, 200));
      lowest = page.data.messages[49].uid;
    }
    await driver.get('quenlor://localhost/');
    await waitForPage(driver);
    await waitUntil(async () => (await listSize()) === 2000, 'the cached 2,000 listed');
  });
  after(async () => {
    await app?.stop();
  });

  test('the list grows past 2,000 rows page by page, down to the first message', async () => {
    const drawn = [];
    for (const size of [2050, 2100, 2120]) {
      assert.ok(await loadOlder(), `"Load older" offered below ${size - 50} rows`);
      await waitUntil(async () => (await listSize()) === size, `${size} rows listed`);
      drawn.push(await lastPageDrawn());
    }
    // the first message reached: nothing older is offered, and the last row is the oldest message
    await waitUntil(async () => !(await script('return !!document.querySelector("[aria-busy=false] > button");')), 'no more "Load older"');
    await script('const l = document.querySelector("[aria-busy]"); l.scrollTop = l.scrollHeight;');
    await waitUntil(async () => (await script('const r = [...document.querySelectorAll(\'[data-ui="row"]\')].at(-1); return r ? r.textContent : "";')).includes('Test message 0'),
      'the oldest message drawn last');
    const median = [...drawn].sort((a, b) => a - b)[1];
    speed(small !== null && drawn.every((ms) => ms !== null) && median <= 1.5 * small + 10,
      `an older page drawn ${drawn.map((ms) => ms?.toFixed(1)).join(', ')} ms after its reply below 2,000, 2,050 and ` +
      `2,100 rows; ${small?.toFixed(1)} ms below 50 (target: their median at most 1.5 times that, plus 10 ms)`);
  });
});
