// The first frame of a start: the picture of the last screen, kept at exit, shown by the real program from the
// window's first frame until the page has drawn its live list, with no frame between that shows neither. A
// row clicked on the picture opens its message. A first start, and a changed theme, window size, language or
// text size, start without the picture; a hidden start stays hidden; removing an account removes the picture.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFile, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';

import { invoke, makeHome, ROOT, sleep, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, skipWithoutPeers, unique } from '../lib/mail.js';
import { trayCall, trayItem, windowVisible } from '../lib/tray.js';

const FRAMES = path.join(ROOT, 'e2e', 'lib', 'frames.py');
// The list column of a drawn list shows at least a text band per row.
const ROWS = 4;

const marks = (driver, name) => driver.executeScript(
  'return performance.getEntriesByName(arguments[0]).map((m) => m.detail);', name);

// Starts the program on `home` while the X server's view of its window is watched: its first frame at the
// mapping, then every 50 ms; `whenShown` is called once the window shows anything.
async function watchedStart(home, picture, { env = {}, whenShown } = {}) {
  const out = path.join(home.home, `frames-${unique('w')}.jsonl`);
  const watcher = spawn('/usr/bin/python3', [FRAMES, picture, out], { stdio: 'ignore' });
  const lines = async () => (await readFile(out, 'utf8').catch(() => '')).split('\n').filter(Boolean);
  const looks = async () => (await lines()).filter((l) => l !== 'ready').map((l) => JSON.parse(l));
  // The watcher listens for the mapping before the program starts.
  for (let i = 0; i < 500 && !(await lines()).includes('ready'); i++) await sleep(20);
  let clicked;
  const app = await Promise.all([
    startApp({ home, env, desktop: ['keyring'] }),
    whenShown && (async () => {
      // Within a limit that a busy machine meets: the click lands on the picture or, once it gave way, on the
      // live list at the same place.
      for (const end = Date.now() + 60000; !clicked && Date.now() < end;) {
        if ((await looks()).some((l) => l.shown && !l.black)) clicked = await whenShown();
        else await sleep(20);
      }
    })(),
  ]).then(([a]) => a);
  const { driver } = app;
  await waitForPage(driver);
  return {
    app,
    clicked,
    // The looks from the first start to a few looks after the page has drawn its live list.
    finish: async () => {
      await driver.wait(async () => (await marks(driver, 'start-screen-released')).length > 0, 30000);
      const live = Date.now();
      await driver.wait(async () => (await looks()).filter((l) => l.t > live).length >= 3, 10000);
      watcher.kill('SIGTERM');
      await new Promise((r) => watcher.on('exit', r));
      return (await looks()).filter((l) => l.shown);
    },
  };
}

// A click of the pointer at a point of the window's content, as the X server delivers it.
async function clickAt([x, y]) {
  const run = (args) => new Promise((r) => execFile('xdotool', args, (e, out) => r(out)));
  const id = (await run(['search', '--onlyvisible', '--class', 'quenlor-mail'])).split('\n')[0];
  const geo = Object.fromEntries((await run(['getwindowgeometry', '--shell', id])).split('\n').filter(Boolean).map((l) => l.split('=')));
  await run(['mousemove', '--sync', String(Number(geo.X) + x), String(Number(geo.Y) + y), 'click', '1']);
  return true;
}

// What differs between the kept start screen and what the page shows now where a late change moves it (the
// columns' widths, the rows, the folders' counts, the subtitle); '' when nothing does. A picture taken at exit
// is kept only when it shows the screen the page reported last: on a busy machine the list may still be
// settling when a test would exit.
async function screenDiff(driver, file) {
  const kept = JSON.parse(await readFile(file, 'utf8').catch(() => 'null'));
  const shown = await driver.executeScript(`
    const main = document.querySelector('#root [data-ui="main"]');
    const aside = main && main.querySelector(':scope > aside');
    const list = main && main.querySelector(':scope > section');
    // What the page is like where it shows no sidebar or list, for the message of a test that waits for them.
    if (!aside || !list) return { missing: { main: Boolean(main), aside: Boolean(aside), list: Boolean(list),
      page: [innerWidth, innerHeight, devicePixelRatio, outerWidth], sections: main ? main.children.length : 0,
      widths: main ? Array.from(main.children).map((c) => c.tagName + ':' + Math.round(c.getBoundingClientRect().width)) : [] } };
    const text = (el) => (el ? el.textContent : '').trim();
    const width = (el) => Math.round(parseFloat(el.style.width) || el.getBoundingClientRect().width);
    return {
      sidebar: width(aside),
      list: width(list),
      subtitle: text(list.querySelector(':scope > header p')),
      folders: Array.from(aside.querySelectorAll('nav button')).map((b) => [text(b.querySelector('.truncate')), text(b.querySelector('.tnum'))]),
      rows: Array.from(list.querySelectorAll('[data-ui="rows"] [data-ui="row"]')).map((r) => r.dataset.id),
    };`);
  if (!shown || shown.missing) return `the page shows ${JSON.stringify(shown)}`;
  if (!kept) return 'nothing kept';
  const keptView = {
    sidebar: kept.sidebar,
    list: kept.list,
    subtitle: kept.subtitle,
    folders: kept.folders.map((f) => [f.label, f.count]),
    rows: kept.rows.map((r) => r.id),
  };
  if (keptView.rows.length === 0) return 'no rows kept';
  shown.rows = shown.rows.slice(0, keptView.rows.length);
  const differ = Object.keys(keptView).filter((k) => JSON.stringify(keptView[k]) !== JSON.stringify(shown[k]));
  return differ.map((k) => `${k}: kept ${JSON.stringify(keptView[k])}, shown ${JSON.stringify(shown[k])}`).join('; ');
}

// Waits until the kept start screen says what the page shows (and `also` holds); a failure says what differs.
async function waitForScreenKept(driver, file, also = async () => true) {
  let last = '';
  try {
    await driver.wait(async () => {
      last = await screenDiff(driver, file);
      return last === '' && await also();
    }, 20000);
  } catch (e) {
    throw new Error(`the start screen was never kept: ${last || 'it did not change'}`, { cause: e });
  }
}

async function exitOrderly(app) {
  await app.driver.close().catch(() => {});
  await app.waitForExit();
  await app.stop();
}

describe('the first frame', { skip: skipWithoutPeers() }, () => {
  let home;
  let picture;
  let dataDir;
  let row; // the third row as the picture shows it: its id, subject and middle on the screen
  // The picture and the start screen kept at the first exit. A start whose rows change (a message opened and
  // so read) takes the picture away: cases that start with the picture put these back first.
  let baseline;
  const restoreBaseline = async () => {
    await writeFile(picture, baseline.picture, { mode: 0o600 });
    await writeFile(path.join(dataDir, 'cache', 'start-screen.json'), baseline.screen, { mode: 0o600 });
  };
  const subjects = [];

  before(async () => {
    const user = await addRigUser('e2e-frame');
    for (let n = 1; n <= 4; n++) {
      const subject = unique(`frame-${n}`);
      subjects.unshift(subject);
      await deliver(user.login, 'INBOX', `From: Anna <anna@example.org>\nTo: ${user.login}\nSubject: ${subject}\n` +
        `Date: Tue, 05 Mar 2024 10:2${n}:00 +0100\nMessage-ID: <${unique('m')}@example.org>\n\nText ${n}\n`);
    }
    home = await makeHome();
    // The shell's word on each picture taken or dropped, for the message of a test that finds none.
    home.env.G_MESSAGES_DEBUG = 'quenlor';
    dataDir = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail');
    picture = path.join(dataDir, 'cache', 'start-frame.bin');
    const app = await startApp({ home, desktop: ['keyring'] });
    const { driver } = app;
    await waitForPage(driver);
    // A first start has no picture to open with.
    await driver.wait(async () => (await marks(driver, 'start-frame')).length > 0, 30000);
    assert.deepEqual(await marks(driver, 'start-frame'), [{ picture: false }]);
    await addAccount(driver, user);
    await driver.get('quenlor://localhost/');
    await driver.navigate().refresh();
    await waitForPage(driver);
    const option = await driver.wait(until.elementLocated(By.xpath(`//*[@data-ui="row"][contains(., "${subjects[2]}")]`)), 30000);
    // The start screen is kept a moment after the list settled; the picture is taken at exit.
    await waitForScreenKept(driver, path.join(dataDir, 'cache', 'start-screen.json'));
    const box = await driver.executeScript('const r = arguments[0].getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];', option);
    row = { id: await option.getAttribute('data-id'), subject: subjects[2], box };
    await exitOrderly(app);
    assert.ok(await stat(picture).catch(() => null), `no picture kept at the exit:\n${app.log()}`);
    baseline = { picture: await readFile(picture), screen: await readFile(path.join(dataDir, 'cache', 'start-screen.json')) };
  });
  after(async () => {
    if (home) await rm(home.home, { recursive: true, force: true });
  });

  test('kept at exit for the cache, private to the user', async () => {
    const kept = await stat(picture);
    assert.equal(kept.mode & 0o777, 0o600);
  });

  test('a second start shows the picture in its first frame, then the live list, never neither; a row clicked on the picture opens', async () => {
    const start = await watchedStart(home, picture, {
      whenShown: () => clickAt(row.box),
    });
    const { driver } = start.app;
    try {
      assert.ok(start.clicked, 'the window never showed');
      await driver.wait(async () => (await marks(driver, 'start-frame')).length > 0, 30000);
      assert.deepEqual(await marks(driver, 'start-frame'), [{ picture: true }]);
      const looks = await start.finish();
      // The first frame the window shows, taken at its mapping, is the picture, line for line: nothing shows
      // before it.
      assert.ok(looks.length > 0);
      assert.equal(looks[0].first, true, 'the mapping was not seen');
      assert.ok(!looks[0].black && looks[0].same >= 0.95, JSON.stringify(looks[0]));
      const drawn = looks.filter((l) => !l.black);
      // From then on every frame shows the list: the picture, the page's drawing of it or the live list.
      const bare = drawn.filter((l) => l.bands < ROWS);
      assert.deepEqual(bare, [], 'a frame without the list');
      // The click on the picture's third row opened that message once the page was live.
      const selected = await driver.wait(until.elementLocated(By.css('[data-ui="row"][data-current="true"]')), 30000);
      assert.equal(await selected.getAttribute('data-id'), row.id);
      await driver.wait(until.elementLocated(By.xpath(`//section[@aria-label="${row.subject}"]`)), 30000);
    } finally {
      await start.app.stop();
    }
  });

  const settingsFile = () => path.join(dataDir, 'settings.json');
  const screenFile = () => path.join(dataDir, 'cache', 'start-screen.json');
  const rowOf = (subject) => By.xpath(`//*[@data-ui="row"][contains(., "${subject}")]`);
  const stateFile = () => path.join(home.env.XDG_CONFIG_HOME, 'com.quenlor.mail', 'window-state.json');
  const changes = [
    ['a changed theme', async () => {
      const before = await readFile(settingsFile(), 'utf8').catch(() => '{}');
      await writeFile(settingsFile(), JSON.stringify({ ...JSON.parse(before), theme: 'dark' }));
      return { restore: () => writeFile(settingsFile(), before) };
    }],
    ['a changed window size', async () => {
      const before = await readFile(stateFile(), 'utf8');
      const state = JSON.parse(before);
      state.main.width += 40;
      await writeFile(stateFile(), JSON.stringify(state));
      return { restore: () => writeFile(stateFile(), before) };
    }],
    ['a changed language', async () => ({ env: { LANG: 'en_US.UTF-8', LANGUAGE: 'en_US' }, restore: async () => {} })],
    ['a changed text size', async () => ({ env: { GDK_DPI_SCALE: '1.5' }, restore: async () => {} })],
  ];
  for (const [name, change] of changes) {
    test(`${name} starts without the picture`, async () => {
      await restoreBaseline();
      const { env, restore } = await change();
      const start = await startApp({ home, env, desktop: ['keyring'] });
      try {
        const { driver } = start;
        await waitForPage(driver);
        await driver.wait(async () => (await marks(driver, 'start-frame')).length > 0, 30000);
        assert.deepEqual(await marks(driver, 'start-frame'), [{ picture: false }]);
      } finally {
        // An orderly exit keeps a picture for what was changed: the next case starts from the first one
        // again, so that only its own change differs.
        await exitOrderly(start);
        await restore();
      }
    });
  }

  test('a hidden start stays hidden until the tray opens the window, which shows the live list', async () => {
    const app = await startApp({ home, args: ['--hidden'], desktop: ['keyring', 'tray'] });
    try {
      const { driver, bus } = app;
      await waitForPage(driver);
      await driver.wait(until.elementLocated(By.xpath(`//*[@data-ui="row"][contains(., "${row.subject}")]`)), 30000);
      await driver.wait(async () => (await trayItem(bus)).Id, 10000, 'the tray item to register');
      // A window shown by mistake would have been asked for by the page's load at the latest, long before its
      // live list; a round trip through the program's main loop has sent that request to the display.
      await invoke(driver, 'plugin:app|version');
      assert.equal(await windowVisible(), false);
      await trayCall(bus, 'Activate');
      await driver.wait(windowVisible, 10000, 'the window to show');
      await clickAt(row.box);
      await driver.wait(until.elementLocated(By.xpath(`//section[@aria-label="${row.subject}"]`)), 30000);
    } finally {
      await app.stop();
    }
  });

  // Larger text zooms the page: the window is 1360 pixels wide, the page 907, narrower than the layout with a
  // sidebar (960). The start screen kept at the normal size is drawn folded from the page's first paint, and
  // gives way as soon as the live (folded) list is there, not at its time limit.
  test('larger text draws the kept start screen in the narrow layout from the first paint', async () => {
    const start = await startApp({ home, env: { GDK_DPI_SCALE: '1.5' }, desktop: ['keyring'] });
    try {
      const { driver } = start;
      await waitForPage(driver);
      await driver.wait(async () => (await marks(driver, 'start-screen-released')).length > 0, 30000);
      const [drawn] = await marks(driver, 'start-screen-drawn');
      assert.equal(drawn.folders, false, 'the drawing showed the sidebar');
      assert.ok(drawn.rows.some((r) => r.id === row.id));
      const [released] = await marks(driver, 'start-screen-released');
      assert.equal(released.limit, false, 'the drawing stayed until its time limit');
      assert.equal(await driver.executeScript('return document.querySelector(\'[data-ui="main"] aside nav\') === null'), true);
    } finally {
      await start.stop();
    }
  });

  // With larger text and a window wide enough for the sidebar, a picture is kept; a click on its third row
  // opens the third message, though the page's pixels are 1.5 of the window's.
  test('under larger text a row clicked on the picture opens that row', async () => {
    await restoreBaseline();
    const keptScreen = await readFile(screenFile());
    const keptState = await readFile(stateFile(), 'utf8');
    const state = JSON.parse(keptState);
    state.main.width = 1500;
    await writeFile(stateFile(), JSON.stringify(state));
    const env = { GDK_DPI_SCALE: '1.5' };
    try {
      let box;
      let firstLog = '';
      const first = await startApp({ home, env, desktop: ['keyring'] });
      try {
        const { driver } = first;
        await waitForPage(driver);
        const option = await driver.wait(until.elementLocated(rowOf(row.subject)), 30000);
        // Kept with the columns as this width draws them, then the picture at exit.
        await waitForScreenKept(driver, screenFile(), async () => !(await readFile(screenFile())).equals(keptScreen));
        box = await driver.executeScript(`const r = arguments[0].getBoundingClientRect();
          const zoom = arguments[1] / innerWidth;
          return [(r.x + r.width / 2) * zoom, (r.y + r.height / 2) * zoom];`, option, state.main.width);
        await exitOrderly(first);
        firstLog = first.log();
      } catch (e) {
        await first.stop();
        throw e;
      }
      const second = await watchedStart(home, picture, { env, whenShown: () => clickAt(box) });
      const { driver } = second.app;
      try {
        assert.ok(second.clicked, 'the window never showed');
        await driver.wait(async () => (await marks(driver, 'start-frame')).length > 0, 30000);
        assert.deepEqual(await marks(driver, 'start-frame'), [{ picture: true }],
          `the first start said:\n${firstLog}\nthe second start said:\n${second.app.log()}`);
        const selected = await driver.wait(until.elementLocated(By.css('[data-ui="row"][data-current="true"]')), 30000);
        assert.equal(await selected.getAttribute('data-id'), row.id);
      } finally {
        await second.finish();
        await second.app.stop();
      }
    } finally {
      await writeFile(stateFile(), keptState);
    }
  });

  // The picture shows the rows of the start screen it was taken with: a conversation deleted right before
  // leaving the inbox is reported all the same, and the old picture goes with it.
  test('a conversation deleted before leaving the inbox is in no picture of the next start', async () => {
    const gone = subjects[0];
    await restoreBaseline();
    const app = await startApp({ home, desktop: ['keyring'] });
    let id;
    try {
      const { driver } = app;
      await waitForPage(driver);
      await driver.wait(async () => (await marks(driver, 'start-frame')).length > 0, 30000);
      assert.deepEqual(await marks(driver, 'start-frame'), [{ picture: true }]);
      const option = await driver.wait(until.elementLocated(rowOf(gone)), 30000);
      id = await option.getAttribute('data-id');
      await option.click();
      await driver.wait(until.elementLocated(By.css('[data-ui="row"][data-current="true"]')), 30000);
      await driver.actions().sendKeys(Key.DELETE).perform();
      await driver.wait(async () => (await driver.findElements(rowOf(gone))).length === 0, 10000, 'the row stayed');
      const other = await driver.findElement(By.xpath('//*[@data-ui="main"]/aside//nav//button[not(@aria-current)]'));
      await other.click();
      await driver.wait(async () => !(await readFile(screenFile(), 'utf8')).includes(gone), 10000, 'the start screen kept the deleted row');
      await exitOrderly(app);
    } catch (e) {
      await app.stop();
      throw e;
    }
    await assert.rejects(stat(picture), 'the picture with the deleted row was kept');
    const next = await startApp({ home, desktop: ['keyring'] });
    try {
      const { driver } = next;
      await waitForPage(driver);
      await driver.wait(async () => (await marks(driver, 'start-frame')).length > 0, 30000);
      assert.deepEqual(await marks(driver, 'start-frame'), [{ picture: false }]);
      const [drawn] = await marks(driver, 'start-screen-drawn');
      assert.ok(drawn.rows.length > 0 && !drawn.rows.some((r) => r.id === id), JSON.stringify(drawn.rows));
      await driver.wait(until.elementLocated(rowOf(row.subject)), 30000);
    } finally {
      await next.stop();
    }
  });

  test('removing an account removes the picture and the start screen', async () => {
    await restoreBaseline();
    const app = await startApp({ home, desktop: ['keyring'] });
    try {
      await waitForPage(app.driver);
      // Earlier cases read and deleted rows, so the live list reports a start screen of its own, which drops the
      // picture; once that screen is kept, a picture is put back, so that the removal has both to remove.
      await waitForScreenKept(app.driver, screenFile());
      await writeFile(picture, baseline.picture, { mode: 0o600 });
      await stat(screenFile());
      const [account] = JSON.parse(await readFile(path.join(dataDir, 'accounts.json'), 'utf8'));
      const removed = await invoke(app.driver, 'accounts_remove', { id: account.id });
      assert.equal(removed.ok && removed.value.ok, true, JSON.stringify(removed));
      // The core removes both with the account; a report of the page still on its way to the disk lands before
      // that or not at all. Wait for the removal, with room for a busy machine.
      for (const file of [picture, screenFile()]) {
        const end = Date.now() + 30000;
        while (await stat(file).then(() => true, () => false)) {
          assert.ok(Date.now() < end, `${file} is still there 30 s after the removal`);
          await sleep(50);
        }
      }
    } finally {
      await app.stop();
    }
  });
});
