// The page as served from the embedded table under the security policy.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startAppForFile } from '../lib/app.js';

const app = startAppForFile();

test('the page carries the completed policy: script-src gains the bridge hash, style-src is unchanged', async () => {
  const policy = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    fetch('/settings').then((r) => done(r.headers.get('content-security-policy')), (e) => done('failed: ' + e));`);
  const directives = policy.split('; ');
  assert.equal(directives.length, 10, policy);
  assert.deepEqual(directives.map((d) => d.split(' ')[0]), [
    'default-src', 'script-src', 'style-src', 'img-src', 'font-src', 'connect-src', 'frame-src', 'object-src',
    'base-uri', 'form-action',
  ]);
  assert.match(directives[1], /^script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/);
  assert.equal(directives[2], "style-src 'self' 'unsafe-inline'");
  assert.equal(directives[3], 'img-src \'self\' data: https: http:');
  assert.equal(directives[7], "object-src 'none'");
});

test('an inline script is refused and an inline style applies', async () => {
  const result = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    const p = document.createElement('p');
    p.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(p);
    setTimeout(() => done({ ran: window.__inlineRan === true, color: getComputedStyle(p).color }), 100);`);
  assert.deepEqual(result, { ran: false, color: 'rgb(1, 2, 3)' });
});

test('an unknown path such as /settings serves the start page; a file path with a trailing slash serves the file', async () => {
  const { driver } = app;
  const pages = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    Promise.all(['/', '/settings', '/index.html/', '/nothing/here'].map((p) =>
      fetch(p).then(async (r) => ({ status: r.status, type: r.headers.get('content-type'), body: await r.text() }))))
      .then(done, (e) => done(String(e)));`);
  for (const page of pages) {
    assert.equal(page.status, 200);
    assert.equal(page.type, 'text/html');
    assert.equal(page.body, pages[0].body);
  }
  await driver.get('quenlor://localhost/settings');
  assert.equal(await driver.getTitle(), 'Quenlor Mail');
  assert.equal(await driver.executeScript('return typeof window.__QUENLOR__'), 'object');
});
