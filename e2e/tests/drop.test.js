// Files dragged from another program onto the window reach the interface as "file-drop" events.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { test } from 'node:test';

import { sleep, startApp, waitForPage } from '../lib/app.js';

const run = promisify(execFile);
const SOURCE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'lib', 'dragsource.py');

const xdotool = (...args) => run('xdotool', args.map(String));

// The drag source (lib/dragsource.py) with its output lines.
function startSource(bus, uris) {
  const child = spawn('/usr/bin/python3', [SOURCE, ...uris], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus, NO_AT_BRIDGE: '1' },
  });
  const lines = [];
  child.stdout.on('data', (d) => lines.push(...String(d).split('\n').filter(Boolean)));
  const waitFor = async (line, count = 1) => {
    const end = Date.now() + 10000;
    while (lines.filter((l) => l === line).length < count) {
      if (child.exitCode !== null || Date.now() > end) throw new Error(`the drag source did not say "${line}": ${lines}`);
      await sleep(50);
    }
  };
  return { child, waitFor };
}

// Presses on the source, moves until the drag has begun, then in steps to each point, and releases there.
async function drag(source, nth, points) {
  let [x, y] = [40, 30];
  await xdotool('mousemove', x, y);
  await xdotool('mousedown', 1);
  await xdotool('mousemove', x + 20, y);
  await source.waitFor('begin', nth);
  [x, y] = [x + 20, y];
  for (const [tx, ty] of points) {
    for (let i = 1; i <= 8; i++) {
      await xdotool('mousemove', Math.round(x + ((tx - x) * i) / 8), Math.round(y + ((ty - y) * i) / 8));
      await sleep(30);
    }
    [x, y] = [tx, ty];
    await sleep(150);
  }
  await xdotool('mouseup', 1);
  await source.waitFor('end', nth);
}

const drops = (driver) => driver.executeScript('return window.__drops');

test('a drag that enters and leaves, then a drop of a folder and a file: only the file arrives', async () => {
  const app = await startApp();
  let source;
  try {
    const { driver } = app;
    await waitForPage(driver);
    const dir = path.join(app.home.home, 'dropped');
    await mkdir(path.join(dir, 'folder'), { recursive: true });
    await writeFile(path.join(dir, 'report 1.txt'), 'twelve bytes');

    const failure = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__drops = [];
      window.__QUENLOR__.listen('file-drop', (e) => window.__drops.push(e.payload)).then(() => done(null), (e) => done(String(e)));`);
    assert.equal(failure, null);

    source = startSource(app.bus, [pathToFileURL(path.join(dir, 'folder')).href, pathToFileURL(path.join(dir, 'report 1.txt')).href]);
    await source.waitFor('ready');
    const { x, y, width, height } = await driver.manage().window().getRect();
    const centre = [x + Math.round(width / 2), y + Math.round(height / 2)];

    await drag(source, 1, [centre, [60, 30]]); // over the window and back: released on the source itself
    await driver.wait(async () => (await drops(driver)).length >= 2, 5000);
    await drag(source, 2, [centre]);
    await driver.wait(async () => (await drops(driver)).length >= 4, 5000);
    assert.deepEqual(await drops(driver), [
      { phase: 'enter', files: [] },
      { phase: 'leave', files: [] },
      { phase: 'enter', files: [] },
      { phase: 'drop', files: [{ filename: 'report 1.txt', size: 12, path: path.join(dir, 'report 1.txt') }] },
    ]);
    // The web view itself never took the drop: it still shows the interface.
    assert.match(await driver.getCurrentUrl(), /^quenlor:\/\/localhost\//);
  } finally {
    if (source && source.child.exitCode === null) {
      source.child.kill();
      await new Promise((resolve) => source.child.on('exit', resolve));
    }
    await app.stop();
  }
});

test('files dropped while nothing listens are dropped: a later listener does not get them', async () => {
  const app = await startApp();
  let source;
  try {
    const { driver } = app;
    await waitForPage(driver);
    const file = path.join(app.home.home, 'early.txt');
    await writeFile(file, 'dropped before any composer');
    source = startSource(app.bus, [pathToFileURL(file).href]);
    await source.waitFor('ready');
    const { x, y, width, height } = await driver.manage().window().getRect();
    const centre = [x + Math.round(width / 2), y + Math.round(height / 2)];

    // The set-up screen has no composer: nothing listens for dropped files.
    await drag(source, 1, [centre]);
    await sleep(500);
    const failure = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__drops = [];
      window.__QUENLOR__.listen('file-drop', (e) => window.__drops.push(e.payload)).then(() => done(null), (e) => done(String(e)));`);
    assert.equal(failure, null);
    await sleep(800);
    assert.deepEqual(await drops(driver), []);

    // A listener hears the drops made while it listens.
    await drag(source, 2, [centre]);
    await driver.wait(async () => (await drops(driver)).some((d) => d.phase === 'drop'), 5000);
    assert.deepEqual((await drops(driver)).find((d) => d.phase === 'drop').files.map((f) => f.path), [file]);
  } finally {
    if (source && source.child.exitCode === null) {
      source.child.kill();
      await new Promise((resolve) => source.child.on('exit', resolve));
    }
    await app.stop();
  }
});
