// Printing a message through the GTK print dialog, as a user does: the program runs without the driver (a
// driven engine opens no print dialog) and is read through its accessibility tree, clicked at and typed at
// through the X server. In the dark theme the dialog's "Print to File" writes dark text on a white page;
// after the dialog, cancelled or printed, R opens a reply without a click into the window.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { makeHome, ROOT, startApp, startUndriven, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, skipWithoutPeers, unique } from '../lib/mail.js';

const run = promisify(execFile);
const ACCESSIBLE = path.join(ROOT, 'e2e', 'lib', 'accessible.py');

// The pixels of a PPM file (P6, 8 bits) as [r, g, b] triples.
function ppmPixels(data) {
  const header = data.toString('latin1', 0, 64).match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  assert.ok(header, 'not a P6 picture');
  const pixels = [];
  for (let i = header[0].length; i + 2 < data.length; i += 3) pixels.push([data[i], data[i + 1], data[i + 2]]);
  return pixels;
}

describe('printing', { skip: skipWithoutPeers() }, () => {
  let home;
  let app;
  const subject = unique('print');

  before(async () => {
    const user = await addRigUser('e2e-print');
    await deliver(user.login, 'INBOX', `From: Sender <sender@example.org>\nTo: ${user.login}\nSubject: ${subject}\n` +
      'Date: Tue, 05 Mar 2024 10:20:00 +0100\nMIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n' +
      '<p>Gedruckter Brief</p><table><tr><td>Zelle A</td><td>Zelle B</td></tr></table>\n');
    home = await makeHome();
    const dir = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail');
    await mkdir(dir, { recursive: true });
    await writeFile(path.join(dir, 'settings.json'), JSON.stringify({ theme: 'dark' }));
    const driven = await startApp({ home, desktop: ['keyring'] });
    try {
      await waitForPage(driven.driver);
      await addAccount(driven.driver, user);
    } finally {
      await driven.stop();
    }
    app = await startUndriven({ home, desktop: ['keyring'] });
  });
  after(async () => {
    await app?.stop();
    if (home) await rm(home.home, { recursive: true, force: true });
  });

  // The middle of an element on the screen once it shows ([] for "-": once no such window shows).
  async function find(windowRole, role, name, seconds = 20) {
    const { stdout } = await run('/usr/bin/python3', [ACCESSIBLE, 'quenlor-mail', String(seconds), windowRole, role, name],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: app.bus } }).catch((e) => {
      throw new Error(`${e.stderr}\n--- program output ---\n${app.log()}`);
    });
    return JSON.parse(stdout);
  }
  // (no --sync: it waits for a move, and there is none when the pointer is there already)
  const click = async ([x, y]) => run('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
  const key = (name) => run('xdotool', ['key', name]);

  // Opens the print dialog from the reader's toolbar and resolves once it shows.
  async function printDialog() {
    await click(await find('frame', 'push button', 'Print'));
    await find('dialog', 'push button', 'Cancel');
  }

  // R opens a reply to the message; Escape closes it again.
  async function replyByKey() {
    await key('r');
    await find('frame', 'heading', `Re: ${subject}`, 10);
    await key('Escape');
    await find('frame', 'push button', 'Print');
  }

  test('after the print dialog is cancelled, R opens a reply without a click', async () => {
    await click(await find('frame', 'list item', subject, 60));
    await printDialog();
    await key('Escape');
    await find('dialog', '', '-');
    await replyByKey();
  });

  test('in the dark theme "Print to File" writes dark text on a white page; R answers afterwards', async () => {
    const pdf = path.join(home.home, 'output.pdf');
    await rm(pdf, { force: true });
    await printDialog();
    await click(await find('dialog', 'table cell', 'Print to File'));
    await click(await find('dialog', 'push button', 'Print'));
    await find('dialog', '', '-');
    // the file is complete once its text can be read
    let text = '';
    for (const end = Date.now() + 20000; !text.includes('Zelle B') && Date.now() < end;) {
      if ((await stat(pdf).catch(() => null))?.size) text = (await run('pdftotext', [pdf, '-']).catch(() => ({ stdout: '' }))).stdout;
      else await new Promise((r) => setTimeout(r, 100));
    }
    text = text.normalize('NFKC'); // the font's ligatures ("ff") back into letters
    for (const part of [subject, 'From', 'Sender <sender@example.org>', 'Gedruckter Brief', 'Zelle A', 'Zelle B']) {
      assert.ok(text.includes(part), `the print lacks "${part}":\n${text}`);
    }

    const picture = path.join(home.home, 'page');
    await run('pdftoppm', ['-r', '36', '-f', '1', '-l', '1', '-singlefile', pdf, picture]);
    const pixels = ppmPixels(await readFile(`${picture}.ppm`));
    const light = (p) => p.every((c) => c >= 235);
    const dark = (p) => p.every((c) => c <= 110);
    // a white page: its corners and nearly all of it
    const share = pixels.filter(light).length / pixels.length;
    assert.ok(share > 0.9, `only ${(share * 100).toFixed(1)} % of the page is white; first pixel ${pixels[0]}`);
    assert.ok(light(pixels[0]) && light(pixels.at(-1)), `the page's corners are ${pixels[0]} and ${pixels.at(-1)}`);
    // with dark text on it
    assert.ok(pixels.some(dark), 'no dark text on the page');

    await replyByKey();
  });
});
