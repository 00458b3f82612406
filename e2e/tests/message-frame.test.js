// Received HTML in the reader's frame, in the real program against a real account: no element of a message
// connects anywhere (or looks up a name) before the user allows remote content, and afterwards only its
// images load; a click on a link hands the address to the desktop without connecting to it first; script run
// inside the message frame cannot use the bridge; the right-click menu and links of any kind neither fetch,
// save nor take the frame off its message.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmod, mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { promisify } from 'node:util';

import { sleep, startApp, waitForPage } from '../lib/app.js';
import { addAccount, addRigUser, deliver, skipWithoutPeers, unique } from '../lib/mail.js';

const PNG_3X2 = 'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==';
const GIF = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
const run = promisify(execFile);

// Addresses a message's links must not take the frame to, and the kinds of link that carry them.
const ELSEWHERE = ['about:blank#cover', 'quenlor://localhost/', 'file:///etc/passwd', 'data:text/html,<p>data</p>',
  'javascript:void(0)'];
const LINK_KINDS = {
  html: (href, id) => `<a id="${id}" href="${href}">${id}</a>`,
  mathml: (href, id) => `<math><mtext id="${id}" href="${href}">${id}</mtext></math>`,
  'mathml in svg': (href, id) => `<svg width="160" height="22"><foreignObject width="160" height="22">` +
    `<math><mrow id="${id}" href="${href}"><mtext>${id}</mtext></mrow></math></foreignObject></svg>`,
  svg: (href, id) => `<svg width="160" height="22"><a href="${href}"><text id="${id}" x="0" y="16">${id}</text></a></svg>`,
};
const escapeAttribute = (text) => text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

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
  const menu = {};
  const links = {};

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

    // A link, a remote image and an about: link for the right-click menu.
    menu.subject = unique('frame-menu');
    await deliver(user.login, 'INBOX', `From: Sender <sender@example.org>\nTo: ${user.login}\nSubject: ${menu.subject}\n` +
      'Date: Tue, 05 Mar 2024 10:21:30 +0100\nMIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n' +
      `<p>Fall Menü</p><p><a id="web" href="http://localhost:${H}/menu-link.desktop">Verknüpfung</a></p>` +
      `<p><img id="remote" src="http://127.0.0.1:${H}/menu-image.gif" width="40" height="40" alt=""></p>` +
      '<p><a id="about" href="about:blank">Leer</a></p>\n');

    // Links of every kind to every address that is no web link, and one web link at the end.
    links.subject = unique('frame-links');
    links.ids = [];
    let body = '<p>Fall Verweise</p>';
    for (const [kind, link] of Object.entries(LINK_KINDS)) {
      ELSEWHERE.forEach((href, i) => {
        const id = `${kind.replace(/ /g, '-')}-${i}`;
        links.ids.push({ id, kind, href });
        body += `<div>${link(escapeAttribute(href), id)}</div>`;
      });
    }
    body += `<p><a id="sentinel" href="http://localhost:${H}/sentinel">weiter</a></p>`;
    await deliver(user.login, 'INBOX', `From: Sender <sender@example.org>\nTo: ${user.login}\nSubject: ${links.subject}\n` +
      `Date: Tue, 05 Mar 2024 10:22:00 +0100\nMIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n${body}\n`);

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
    const row = await driver.wait(until.elementLocated(By.xpath(`//*[@data-ui="row"][contains(., "${subject}")]`)), 30000);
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
    assert.equal(web.sockets.length, 0);
    // The message's own image, allowed after the click, is a later request of the same engine to the same
    // server: once it is in, a connection the click would have made is in too.
    await driver.findElement(
      By.xpath('//button[normalize-space()="Externe Inhalte laden" or normalize-space()="Load remote content"]')).click();
    await driver.wait(() => web.requests.includes(cases[0].image), 10000, 'the image was not requested');
    assert.deepEqual([...new Set(web.requests)], [cases[0].image]);
    assert.ok(web.sockets.every((s) => s.requests > 0), 'a connection without a request');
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
  // Where the frame is, looked at from inside it: its address and whether it still shows the message.
  const frameAt = (frame, marker) => inFrame(frame, `return [location.href, document.body.textContent.includes(${JSON.stringify(marker)})];`);

  // Every file in the home folder's top level and in its download folder: where the engine saves by itself.
  async function savedFiles() {
    const { home } = app.home;
    const top = (await readdir(home, { withFileTypes: true })).filter((e) => e.isFile()).map((e) => e.name);
    const downloads = await readdir(path.join(home, 'Downloads'), { recursive: true }).catch(() => []);
    return [...top, ...downloads.map((n) => `Downloads/${n}`)].sort();
  }

  test('the right-click menu on a link, a remote image and an about: link fetches, saves and navigates nothing', async () => {
    const { driver } = app;
    web.reset();
    tls.reset();
    const frame = await open(menu.subject);
    const files = await savedFiles();
    const visible = async () => (await run('xdotool', ['search', '--onlyvisible', '--class', 'quenlor-mail'])
      .catch(() => ({ stdout: '' }))).stdout.split('\n').filter(Boolean);
    const [main] = await visible();
    const geometry = (await run('xdotool', ['getwindowgeometry', main])).stdout;
    const [, left, top] = /Position: (-?\d+),(-?\d+)/.exec(geometry).map(Number);
    const menus = async () => (await visible()).filter((id) => id !== main);
    // A right-click as the user makes it, through the X server: the engine's menu is a native one.
    async function rightClick(id) {
      const [x, y] = await inFrame(frame, `const e = document.getElementById("${id}"); e.scrollIntoView({ block: "center" });` +
        'const b = e.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];');
      const f = await driver.executeScript('const b = arguments[0].getBoundingClientRect(); return [b.left, b.top];', frame);
      await run('xdotool', ['mousemove', String(Math.round(left + f[0] + x)), String(Math.round(top + f[1] + y)), 'click', '3']);
      return shown(true, 1500);
    }
    // Whether a menu is open, once it is (or is not, with `want` false) or the time is up.
    async function shown(want, ms) {
      for (const end = Date.now() + ms; ; await sleep(50)) {
        const open = (await menus()).length > 0;
        if (open === want || Date.now() > end) return open;
      }
    }
    const offered = {};
    for (const id of ['web', 'remote', 'about']) {
      // Whatever the menu offers, each of its first items is chosen once (the engine's own menu had four
      // items on a link: open, open in a new window, download, copy).
      offered[id] = await rightClick(id);
      for (let item = 1; offered[id] && item <= 4; item++) {
        if (item > 1) assert.ok(await rightClick(id), `${id}: the menu came once but not again`);
        await run('xdotool', ['key', ...Array(item).fill('Down'), 'Return']);
        assert.equal(await shown(false, 5000), false, `${id}: the menu stayed open`);
      }
      if (!offered[id]) await run('xdotool', ['key', 'Escape']);
      assert.deepEqual(await frameAt(frame, 'Fall Menü'), ['about:srcdoc', true], `${id}: the frame left its message`);
    }
    // a link and an about: link have a menu, a blocked image none
    assert.deepEqual(offered, { web: true, remote: false, about: true });
    // "Open Link" handed the web link to the browser, which alone would connect
    const want = `http://localhost:${web.port}/menu-link.desktop`;
    await driver.wait(async () => (await readFile(opened, 'utf8').catch(() => '')).includes(want), 10000);
    assert.equal(web.sockets.length + tls.sockets.length, 0, `requests: ${web.requests.join(', ')}`);
    assert.deepEqual(await savedFiles(), files);
    assert.equal(await driver.executeScript('return location.href'), 'quenlor://localhost/');
  });

  test('links of every kind to about:, quenlor:, file:, data: and javascript: leave the frame on its message', async () => {
    const { driver } = app;
    const frame = await open(links.subject);
    const sentinels = async () => (await readFile(opened, 'utf8').catch(() => '')).split('\n')
      .filter((l) => l.endsWith('/sentinel')).length;
    const click = async (id, what) => {
      await driver.switchTo().frame(frame);
      try {
        const found = await driver.findElements(By.id(id));
        assert.equal(found.length, 1, `${what}: the frame no longer shows its message`);
        await found[0].click();
      } finally {
        await driver.switchTo().defaultContent();
      }
    };
    for (const { id, kind, href } of links.ids) {
      await click(id, `${kind} link to ${href}`);
      // The web link after it goes the same way through the engine and the program to the browser: once it
      // has arrived, the link before it has been dealt with.
      const before = await sentinels();
      await click('sentinel', `after the ${kind} link to ${href}`);
      await driver.wait(async () => (await sentinels()) > before, 10000, `${kind} link to ${href}: the web link after it`);
      assert.deepEqual(await frameAt(frame, 'Fall Verweise'), ['about:srcdoc', true], `${kind} link to ${href}`);
    }
    assert.equal(await driver.executeScript('return location.href'), 'quenlor://localhost/');
  });
});
