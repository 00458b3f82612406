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

// The drag source (lib/dragsource.py) with its output lines. A line counts once it has ended: output may
// arrive in pieces that cut a line anywhere.
function startSource(bus, uris) {
  const child = spawn('/usr/bin/python3', [SOURCE, ...uris], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus, NO_AT_BRIDGE: '1' },
  });
  const lines = [];
  let partial = '';
  child.stdout.on('data', (d) => {
    const parts = (partial + String(d)).split('\n');
    partial = parts.pop();
    lines.push(...parts.filter(Boolean));
  });
  const said = (line) => lines.filter((l) => l === line).length;
  // Waits until the source has said the line `count` times; the limit is for a source that never will.
  const waitFor = async (line, count = 1, limitMs = 60000) => {
    const end = Date.now() + limitMs;
    while (said(line) < count) {
      if (child.exitCode !== null || Date.now() > end) throw new Error(`the drag source did not say "${line}" ${count} time(s): ${lines}`);
      await sleep(50);
    }
  };
  return { child, waitFor, said };
}

// Presses on the source and moves until the drag has begun, then in steps to each point, and releases there.
// A press that a busy source takes while it still ends the drag before starts nothing: the source never says
// "begin" for it, so the button is let go and pressed again.
async function drag(source, nth, points) {
  let [x, y] = [40, 30];
  for (let attempt = 1; source.said('begin') < nth; attempt++) {
    await xdotool('mousemove', x, y);
    await xdotool('mousedown', 1);
    for (let i = 1; i <= 10 && source.said('begin') < nth; i++) {
      await xdotool('mousemove', x + 2 * i, y);
      await sleep(50);
    }
    const begun = await source.waitFor('begin', nth, 15000).then(() => true, (e) => {
      if (attempt === 3) throw e;
      return false;
    });
    if (!begun) await xdotool('mouseup', 1);
  }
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
    await driver.wait(async () => (await drops(driver)).length >= 2, 60000);
    await drag(source, 2, [centre]);
    await driver.wait(async () => (await drops(driver)).length >= 4, 60000);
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

    // A listener hears the drops made while it listens, and only those: events reach the page in order, so
    // an earlier drop handed over late would stand before this drag's.
    await drag(source, 2, [centre]);
    await driver.wait(async () => (await drops(driver)).some((d) => d.phase === 'drop'), 60000);
    assert.deepEqual((await drops(driver)).map((d) => d.phase), ['enter', 'drop']);
    assert.deepEqual((await drops(driver)).find((d) => d.phase === 'drop').files.map((f) => f.path), [file]);
  } finally {
    if (source && source.child.exitCode === null) {
      source.child.kill();
      await new Promise((resolve) => source.child.on('exit', resolve));
    }
    await app.stop();
  }
});
