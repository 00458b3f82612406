// The tray on a desktop with a tray host (a mocked StatusNotifierWatcher): its item and menu as the host reads
// them over D-Bus, its entries, the unread count in its tooltip, and the close button that hides to the tray.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { describe, test } from 'node:test';

import { invoke, sleep, startApp, waitForPage } from '../lib/app.js';
import { pressCloseButton, trayCall, trayClick, trayItem, trayMenu, watchBadges, windowVisible } from '../lib/tray.js';

const GERMAN = { LC_ALL: '', LC_MESSAGES: 'de_DE.UTF-8' };

async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const registered = (bus) => until(async () => (await trayItem(bus)).Id, 'the tray item to register');

const withSettings = (settings) => async (home) => {
  const dir = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail');
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, 'settings.json'), typeof settings === 'string' ? settings : JSON.stringify(settings));
};

// Collects "mail-event" payloads in window.__mailEvents.
async function listenMailEvents(driver) {
  const failure = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__mailEvents = [];
    window.__QUENLOR__.listen('mail-event', (e) => window.__mailEvents.push(e.payload)).then(() => done(null), (e) => done(String(e)));`);
  assert.equal(failure, null);
}

describe('with a tray host', () => {
  test('the item, its German menu, the tooltip, hiding to the tray, open, compose and quit', async () => {
    const app = await startApp({ desktop: ['tray'], env: GERMAN });
    try {
      const { driver, bus } = app;
      await waitForPage(driver);
      await registered(bus);
      const item = await trayItem(bus);
      assert.equal(item.Id, 'quenlor-mail');
      assert.equal(item.Title, 'Quenlor Mail');
      assert.equal(item.Status, 'Active');
      assert.equal(item.IconName, 'quenlor-mail-tray');
      const menu = await trayMenu(bus);
      assert.deepEqual(
        menu.filter((e) => e.visible).map((e) => (e.type === 'separator' ? '-' : e.label)),
        ['Öffnen', 'Verfassen', '-', 'Beenden'],
      );

      // The unread count in the tooltip and on the launcher badge; below 1 the plain name and no badge; a
      // repeated count changes nothing.
      const badges = await watchBadges(bus);
      try {
        const title = async () => (await trayItem(bus)).Title;
        const steps = [[12, 'Quenlor Mail – 12 ungelesen'], [0, 'Quenlor Mail'], [7, 'Quenlor Mail – 7 ungelesen'],
          [7, 'Quenlor Mail – 7 ungelesen'], [-3, 'Quenlor Mail']];
        for (const [count, expected] of steps) {
          assert.deepEqual(await invoke(driver, 'set_unread', { count }), { ok: true, value: null });
          await until(async () => (await title()) === expected, `the tooltip "${expected}"`);
        }
        // One more count, different from the last, is the sign that every update before it has come.
        assert.deepEqual(await invoke(driver, 'set_unread', { count: 5 }), { ok: true, value: null });
        await until(() => badges.updates.some((u) => u.count === 5), 'the badge update for 5');
        assert.deepEqual(badges.updates.map((u) => [u.count, u['count-visible']]),
          [[12, true], [0, false], [7, true], [0, false], [5, true]]);
        assert.equal(badges.updates[0].app, 'application://quenlor-mail.desktop');
      } finally {
        await badges.stop();
      }

      // No settings file: the close button hides the window and the program keeps running.
      assert.equal(await windowVisible(), true);
      await pressCloseButton();
      await until(async () => !(await windowVisible()), 'the window to hide');
      await sleep(300);
      assert.equal(await app.status(), null);

      await trayClick(bus, 'Öffnen');
      await until(windowVisible, 'the window to show');

      // Compose from the tray while hidden: the window comes back and the interface is asked for a composer.
      await pressCloseButton();
      await until(async () => !(await windowVisible()), 'the window to hide');
      await listenMailEvents(driver);
      await trayClick(bus, 'Verfassen');
      await until(windowVisible, 'the window to show');
      await until(async () => (await driver.executeScript('return window.__mailEvents.length')) > 0, 'the compose event');
      assert.deepEqual(await driver.executeScript('return window.__mailEvents'), [{ type: 'command', command: 'compose' }]);

      await trayClick(bus, 'Beenden');
      assert.equal((await app.waitForExit()).status, 0);
    } finally {
      await app.stop();
    }
  });

  test('"Compose" chosen while nothing listens (the set-up screen) is dropped, not carried out later', async () => {
    const app = await startApp({ desktop: ['tray'], env: GERMAN });
    try {
      const { driver, bus } = app;
      await waitForPage(driver);
      await registered(bus);
      await trayClick(bus, 'Verfassen');
      await listenMailEvents(driver);
      // A second "Compose", now heard, comes alone: the first was not kept for a later listener.
      await trayClick(bus, 'Verfassen');
      await until(async () => (await driver.executeScript('return window.__mailEvents.length')) > 0, 'the compose event');
      assert.deepEqual(await driver.executeScript('return window.__mailEvents'), [{ type: 'command', command: 'compose' }]);
    } finally {
      await app.stop();
    }
  });

  test('closeToTray false: the close button runs the exit sequence', async () => {
    const app = await startApp({ desktop: ['tray'], prepare: withSettings({ closeToTray: false }) });
    try {
      await waitForPage(app.driver);
      await registered(app.bus);
      await pressCloseButton();
      assert.equal((await app.waitForExit()).status, 0);
    } finally {
      await app.stop();
    }
  });

  test('a start with --hidden stays hidden until the tray opens the window; English labels; a broken settings file hides', async () => {
    const app = await startApp({ desktop: ['tray'], args: ['--hidden'], prepare: withSettings('{"closeToTray": fal') });
    try {
      await waitForPage(app.driver);
      await registered(app.bus);
      const menu = await trayMenu(app.bus);
      assert.deepEqual(menu.filter((e) => e.type !== 'separator').map((e) => e.label), ['Open', 'Compose', 'Quit']);
      await sleep(3500); // longer than the wait for a tray host
      assert.equal(await windowVisible(), false);
      await trayClick(app.bus, 'Open');
      await until(windowVisible, 'the window to show');
      await pressCloseButton();
      await until(async () => !(await windowVisible()), 'the window to hide');
      await sleep(300);
      assert.equal(await app.status(), null);
    } finally {
      await app.stop();
    }
  });
  test('a left click on the icon shows the hidden window and chooses no menu entry; other clicks and scrolling do nothing', async () => {
    const app = await startApp({ desktop: ['tray'], args: ['--hidden'] });
    try {
      const { driver, bus } = app;
      await waitForPage(driver);
      await registered(bus);
      const item = await trayItem(bus);
      assert.equal(item.Category, 'Communications');
      assert.equal(item.ItemIsMenu, false); // the host opens the menu on a right click, not on a left one
      assert.deepEqual(item.IconPixmap.map(([w, h, argb]) => [w, h, argb.length]), [[64, 64, 64 * 64 * 4]]);
      assert.equal((await trayMenu(bus)).filter((e) => e.type !== 'separator').length, 3);
      await listenMailEvents(driver);

      for (const method of ['SecondaryActivate', 'ContextMenu', 'Scroll']) await trayCall(bus, method);
      await sleep(500);
      assert.equal(await windowVisible(), false);

      await trayCall(bus, 'Activate');
      await until(windowVisible, 'the window to show');
      await trayCall(bus, 'Activate'); // already shown: stays shown
      await sleep(300);
      assert.equal(await windowVisible(), true);
      assert.deepEqual(await driver.executeScript('return window.__mailEvents'), []);
      assert.equal(await app.status(), null);
    } finally {
      await app.stop();
    }
  });
});

// A tray host's watcher started on the bus by the test itself, so that it can end it: { stop() }.
async function startWatcher(bus) {
  const template = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'lib', 'mocks', 'sni_watcher.py');
  const child = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--session', '-t', template], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await promisify(execFile)('gdbus', ['wait', '--session', '--timeout', '10', 'org.kde.StatusNotifierWatcher'], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
  });
  await registered(bus);
  return {
    stop: async () => {
      child.kill();
      await exited;
      await sleep(500); // the program hears that the watcher's name has gone
    },
  };
}

test('a tray host that appears later gets the item, and again after it restarts; without one the close button ends the program', async () => {
  const app = await startApp({ prepare: withSettings({ closeToTray: true }) });
  try {
    await waitForPage(app.driver);
    assert.deepEqual(await trayItem(app.bus).catch(() => ({})), {});
    let watcher = await startWatcher(app.bus);
    assert.equal((await trayItem(app.bus)).Id, 'quenlor-mail');
    await pressCloseButton();
    await until(async () => !(await windowVisible()), 'the window to hide');
    await trayCall(app.bus, 'Activate');
    await until(windowVisible, 'the window to show');

    await watcher.stop();
    watcher = await startWatcher(app.bus); // registered again with the new watcher
    await pressCloseButton();
    await until(async () => !(await windowVisible()), 'the window to hide');
    await sleep(300);
    assert.equal(await app.status(), null);
    await trayCall(app.bus, 'Activate');
    await until(windowVisible, 'the window to show');

    await watcher.stop();
    await pressCloseButton();
    assert.equal((await app.waitForExit()).status, 0);
  } finally {
    await app.stop();
  }
});

test('without a tray host a start with --hidden shows the window, and the close button ends the program', async () => {
  const app = await startApp({ args: ['--hidden'], prepare: withSettings({ closeToTray: true }) });
  try {
    await waitForPage(app.driver);
    await until(windowVisible, 'the window to show');
    await pressCloseButton();
    assert.equal((await app.waitForExit()).status, 0);
  } finally {
    await app.stop();
  }
});
