// The reader's frame takes its message's height when the message is opened right after a start on a slow
// machine: the program, its engine and the driver share one core with two busy loops. Each start opens a tall
// and a short HTML message; the frame must reach each one's content height within 2 s of its document having
// loaded. QM_E2E_FRAME_STARTS sets the number of starts (2 by default; 20 for the full run).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import os from 'node:os';
import { rm } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { makeHome, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, skipWithoutPeers, unique } from '../lib/mail.js';

const STARTS = Number(process.env.QM_E2E_FRAME_STARTS ?? 2);
const CORE = String(os.availableParallelism() - 1);
const WITHIN_MS = 2000;

describe('the message frame right after a start', { skip: skipWithoutPeers() }, () => {
  let home;
  const load = [];
  const messages = [
    { name: 'tall', body: Array.from({ length: 12 }, (_, i) => `<p>Absatz ${i + 1} des langen Briefs.</p>`).join('') },
    { name: 'short', body: '<p>Kurz.</p>' },
  ];

  before(async () => {
    const user = await addRigUser('e2e-height');
    for (const m of messages) {
      m.subject = unique(`height-${m.name}`);
      await deliver(user.login, 'INBOX', `From: Sender <sender@example.org>\nTo: ${user.login}\nSubject: ${m.subject}\n` +
        'Date: Tue, 05 Mar 2024 10:20:00 +0100\nMIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n' +
        `<html><body>${m.body}<p>Ende</p></body></html>\n`);
    }
    home = await makeHome();
    const app = await startApp({ home, desktop: ['keyring'] });
    try {
      await waitForPage(app.driver);
      await addAccount(app.driver, user);
    } finally {
      await app.stop();
    }
    for (let i = 0; i < 2; i++) {
      load.push(spawn('taskset', ['-c', CORE, process.execPath, '-e', 'for (;;);'], { stdio: 'ignore' }));
    }
  });
  after(async () => {
    for (const busy of load) busy.kill('SIGKILL');
    if (home) await rm(home.home, { recursive: true, force: true });
  });

  // Opens the message and resolves to [the height its content needs, the frame's height 2 s after its
  // document had loaded, the milliseconds it took to get there].
  async function open(driver, subject) {
    const row = await driver.wait(until.elementLocated(By.xpath(`//*[@data-ui="row"][contains(., "${subject}")]`)), 60000);
    await row.click();
    const frame = await driver.wait(until.elementLocated(By.css(`iframe[title="${subject}"]`)), 30000);
    let needed;
    await driver.wait(async () => {
      await driver.switchTo().frame(frame);
      try {
        // what the frame's content needs: its own height, never less than the frame's least height
        needed = await driver.executeScript('return document.readyState === "complete" && document.body?.textContent.includes("Ende") ' +
          '? Math.max(120, Math.ceil(document.documentElement.getBoundingClientRect().height)) : 0;');
      } finally {
        await driver.switchTo().defaultContent();
      }
      return needed > 0;
    }, 30000);
    const [height, ms] = await driver.executeAsyncScript(`
      const [frame, want, within, done] = arguments;
      const began = performance.now();
      const height = () => parseFloat(frame.style.height);
      const check = () => {
        if (height() === want || performance.now() - began > within) done([height(), Math.round(performance.now() - began)]);
        else requestAnimationFrame(check);
      };
      check();`, frame, needed, WITHIN_MS);
    return [needed, height, ms];
  }

  test(`reaches its content's height within 2 s in ${STARTS} starts on one busy core`, async () => {
    const slowest = {};
    for (let start = 1; start <= STARTS; start++) {
      const app = await startApp({ home, desktop: ['keyring'], wrap: ['taskset', '-c', CORE] });
      try {
        const { driver } = app;
        await driver.manage().setTimeouts({ script: 30000 });
        await waitForPage(driver);
        for (const m of start % 2 ? messages : [...messages].reverse()) {
          const [needed, height, ms] = await open(driver, m.subject);
          assert.equal(height, needed, `start ${start}, ${m.name} message: the frame stayed at ${height} px`);
          assert.ok(ms <= WITHIN_MS, `start ${start}, ${m.name} message: ${ms} ms`);
          slowest[m.name] = Math.max(slowest[m.name] ?? 0, ms);
        }
      } finally {
        await app.stop();
      }
    }
    console.log(`[frame-height] ${STARTS} starts, slowest fit after load: ${JSON.stringify(slowest)} ms`);
  });
});
