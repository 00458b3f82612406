// Received HTML in the reader's frame, in the real program against a real account: no element of a message
// connects anywhere (or looks up a name) before the user allows remote content, and afterwards only its
// images load; a click on a link hands the address to the desktop without connecting to it first; script run
// inside the message frame cannot use the bridge.
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { sleep, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, skipWithoutPeers, unique } from '../lib/mail.js';

const PNG_3X2 = 'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==';
const GIF = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');

// A listener on loopback (IPv4 and IPv6) that counts connections; with `images` an HTTP server that answers
// every request with a GIF and records each request's path and the connection it came on.
async function countingServer({ images }) {
  const sockets = [];
  const requests = [];
  const server = images
    ? http.createServer((req, res) => {
      requests.push(req.url);
      req.socket.requests = (req.socket.requests ?? 0) + 1;
      res.writeHead(200, { 'content-type': 'image/gif', 'cache-control': 'no-store' });
      res.end(GIF);
    })
    : net.createServer((socket) => socket.destroy());
  server.on('connection', (socket) => sockets.push(socket));
  await new Promise((resolve) => server.listen(0, '::', resolve));
  return {
    port: server.address().port,
    sockets,
    requests,
    reset() {
      sockets.length = 0;
      requests.length = 0;
    },
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
}

describe('the message frame', { skip: skipWithoutPeers() }, () => {
  let app;
  let web; // plain HTTP with images
  let tls; // stands for an https server: any connection counts
  let opened; // where the desktop's browser notes the addresses it was asked to open
  const cases = [];
  const inline = {};

  before(async () => {
    web = await countingServer({ images: true });
    tls = await countingServer({ images: false });
    const H = web.port;
    const T = tls.port;
    const heads = {
      'preconnect over http': `<link rel="preconnect" href="http://127.0.0.1:${H}/">`,
      'preconnect over https': `<link rel="preconnect" href="https://127.0.0.1:${T}/" crossorigin>`,
      'preconnect and dns-prefetch to a named host':
        `<link rel="preconnect" href="http://localhost:${H}/"><link rel="dns-prefetch" href="//localhost:${T}">`,
      'prefetch and preload': `<link rel="prefetch" href="http://127.0.0.1:${H}/prefetched">` +
        `<link rel="preload" as="image" href="http://localhost:${H}/preloaded.gif">` +
        `<link rel="stylesheet" href="https://127.0.0.1:${T}/sheet.css">`,
      'meta refresh': `<meta http-equiv="refresh" content="0;url=http://127.0.0.1:${H}/refreshed">`,
      'base address': `<base href="http://localhost:${H}/based/">`,
    };
    const user = await addRigUser('e2e-frame');
    let n = 0;
    for (const [name, head] of Object.entries(heads)) {
      const subject = unique(`frame-${++n}`);
      const image = `/img/${n}.gif`;
      cases.push({ name, subject, image });
      const html = `<html><head>${head}</head><body><p>Fall ${n}: ${name}</p>` +
        `<img src="http://127.0.0.1:${H}${image}" alt="" width="1" height="1"><img src="relative.gif" alt="">` +
        `<p><a id="out" href="http://localhost:${H}/clicked">weiter</a></p></body></html>`;
      await deliver(user.login, 'INBOX', `From: Sender <sender@example.org>\nTo: ${user.login}\nSubject: ${subject}\n` +
        `Date: Tue, 05 Mar 2024 10:20:3${n} +0100\nMIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n${html}\n`);
    }

    // An image carried in the message itself ("cid:"), 3 x 2 pixels: shown without asking, as it loads nothing.
    inline.subject = unique('frame-inline');
    await deliver(user.login, 'INBOX', `From: Sender <sender@example.org>\nTo: ${user.login}\nSubject: ${inline.subject}\n` +
      'Date: Tue, 05 Mar 2024 10:21:00 +0100\nMIME-Version: 1.0\nContent-Type: multipart/related; boundary="r"\n\n' +
      '--r\nContent-Type: text/html; charset=utf-8\n\n<p>Fall eingebettet</p><img id="inline" src="cid:pic.1@example.org" alt="">\n' +
      '--r\nContent-Type: image/png\nContent-ID: <pic.1@example.org>\nContent-Transfer-Encoding: base64\n\n' +
      `${PNG_3X2}\n--r--\n`);

    app = await startApp({
      desktop: ['keyring'],
      prepare: async ({ home, env }) => {
        // The desktop's browser: notes each address it is asked to open, and connects nowhere.
        opened = path.join(home, 'opened.log');
        const browser = path.join(home, 'browser');
        await writeFile(browser, '#!/bin/sh\nprintf "%s\\n" "$1" >>"$HOME/opened.log"\n');
        await chmod(browser, 0o755);
        const apps = path.join(env.XDG_DATA_HOME, 'applications');
        await mkdir(apps, { recursive: true });
        await mkdir(env.XDG_CONFIG_HOME, { recursive: true });
        await writeFile(path.join(apps, 'e2e-browser.desktop'), '[Desktop Entry]\nType=Application\nName=E2E Browser\n' +
          `Exec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`);
        await writeFile(path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
          '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n');
      },
    });
    await waitForPage(app.driver);
    await addAccount(app.driver, user);
    // The interface shows the account after a new start of the page.
    await app.driver.get('quenlor://localhost/');
    await waitForPage(app.driver);
  });
  after(async () => {
    await app?.stop();
    await web?.close();
    await tls?.close();
  });

  // Opens the message in the reader; resolves to the frame element once its document has loaded.
  async function open(subject) {
    const { driver } = app;
    const row = await driver.wait(until.elementLocated(By.xpath(`//*[@role="option"][contains(., "${subject}")]`)), 30000);
    await row.click();
    const frame = await driver.wait(until.elementLocated(By.css(`iframe[title="${subject}"]`)), 20000);
    await driver.wait(() => inFrame(frame,
      'return document.readyState === "complete" && !!document.body && document.body.textContent.includes("Fall");'), 10000);
    return frame;
  }

  // Runs script inside the frame: the page itself cannot reach the frame's document.
  async function inFrame(frame, script) {
    await app.driver.switchTo().frame(frame);
    try {
      return await app.driver.executeScript(script);
    } finally {
      await app.driver.switchTo().defaultContent();
    }
  }

  // The elements of the frame's document that could load or navigate by themselves.
  const activeElements = (frame) => inFrame(frame,
    'return [...document.querySelectorAll("link, meta, base, [srcdoc], [ping]")].map((e) => e.outerHTML);');

  const OWN = [
    '<meta charset="utf-8">',
    /^<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'none'; /,
    '<meta http-equiv="x-dns-prefetch-control" content="off">',
    '<base target="_blank">',
  ];

  function assertOwn(found) {
    assert.equal(found.length, OWN.length, found.join('\n'));
    OWN.forEach((want, i) => (typeof want === 'string' ? assert.equal(found[i], want) : assert.match(found[i], want)));
  }

  test('no connection before remote content is allowed, then only the image', async () => {
    const { driver } = app;
    for (const c of cases) {
      web.reset();
      tls.reset();
      const frame = await open(c.subject);
      assertOwn(await activeElements(frame));
      await sleep(1500);
      assert.equal(web.sockets.length + tls.sockets.length, 0, `${c.name}: connections before allowing`);

      const allow = await driver.findElement(
        By.xpath('//button[normalize-space()="Externe Inhalte laden" or normalize-space()="Load remote content"]'));
      await allow.click();
      await driver.wait(() => web.requests.includes(c.image), 10000, `${c.name}: the image was not requested`);
      await sleep(1500);
      assert.deepEqual([...new Set(web.requests)], [c.image], `${c.name}: requests after allowing`);
      assert.equal(tls.sockets.length, 0, `${c.name}: connections to the https port`);
      assert.ok(web.sockets.every((s) => s.requests > 0), `${c.name}: a connection without a request`);
      assertOwn(await activeElements(await driver.findElement(By.css(`iframe[title="${c.subject}"]`))));
    }
  });

  test('an image carried in the message shows at once and connects nowhere', async () => {
    web.reset();
    tls.reset();
    const frame = await open(inline.subject);
    await app.driver.wait(() => inFrame(frame,
      'const i = document.getElementById("inline"); return !!i && i.complete && i.naturalWidth > 0;'), 10000);
    assert.deepEqual(await inFrame(frame, 'const i = document.getElementById("inline"); return [i.naturalWidth, i.naturalHeight];'), [3, 2]);
    assert.equal(web.sockets.length + tls.sockets.length, 0);
  });

  test('a click on a link hands the address to the browser without connecting to it', async () => {
    const { driver } = app;
    web.reset();
    const frame = await open(cases[0].subject);
    await driver.switchTo().frame(frame);
    try {
      await driver.findElement(By.id('out')).click();
    } finally {
      await driver.switchTo().defaultContent();
    }
    const want = `http://localhost:${web.port}/clicked`;
    await driver.wait(async () => (await readFile(opened, 'utf8').catch(() => '')).includes(want), 10000);
    await sleep(1000);
    assert.equal(web.sockets.length, 0);
    assert.deepEqual(web.requests, []);
  });

  test('script run inside the message frame is refused by the bridge', async () => {
    const { driver } = app;
    const frame = await open(cases[1].subject);
    await driver.switchTo().frame(frame);
    let replies;
    try {
      replies = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quenlor;
        if (!channel) { done('no channel'); return; }
        const post = (cmd, args) => channel.postMessage(JSON.stringify({ cmd, args })).then(
          (v) => 'answered ' + v, (e) => typeof e === 'string' ? e : e.message);
        Promise.all([post('accounts_list', {}), post('open_external', { url: 'https://example.org/' }),
          post('plugin:app|version', {})]).then(done);`);
    } finally {
      await driver.switchTo().defaultContent();
    }
    assert.notEqual(replies, 'no channel');
    assert.deepEqual(replies, ['Command accounts_list not allowed', 'Command open_external not allowed',
      'Command plugin:app|version not allowed']);
  });
});
