// The interface on a fresh data directory: no account yet, so the set-up screen is the whole window.
import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';

import { By, Key, until } from 'selenium-webdriver';

import { freePort, invoke, sleep, speed, startAppForFile, waitForPage } from '../lib/app.js';
import { addRigUser, peers, skipWithoutPeers } from '../lib/mail.js';

// With a keyring: the last test signs in for real.
const app = startAppForFile({ desktop: ['keyring'] });

test('a fresh start shows the set-up screen without a way to cancel', async () => {
  const { driver } = app;
  const email = await driver.wait(until.elementLocated(By.id('email')), 15000);
  const heading = await driver.findElement(By.css('form h1')).getText();
  assert.ok(['Postfach verbinden', 'Connect your mailbox'].includes(heading), heading);
  assert.equal(await driver.executeScript('return document.activeElement && document.activeElement.id'), 'email');
  assert.equal(await driver.findElements(By.css('form button[type="button"].btn-secondary')).then((b) => b.length), 0);
  assert.equal(await email.getAttribute('type'), 'email');
});

test('a server that cannot be reached shows a failure text and leaves the form filled', async () => {
  const { driver } = app;
  const closed = await freePort();
  await driver.findElement(By.id('email')).sendKeys('anna@quenlor.com');
  await driver.findElement(By.id('password')).sendKeys('secret');
  await driver.findElement(By.css('button[aria-expanded]')).click();
  const hosts = await driver.findElements(By.css('fieldset input:not([type="number"])'));
  const ports = await driver.findElements(By.css('fieldset input[type="number"]'));
  for (const input of [...hosts, ...ports]) await driver.executeScript('arguments[0].select()', input);
  for (const host of hosts) await host.sendKeys('127.0.0.1');
  for (const port of ports) await port.sendKeys(String(closed));
  await driver.findElement(By.css('button[type="submit"]')).click();
  const error = await driver.wait(until.elementLocated(By.css('[data-ui="setup-failure"] p')), 30000);
  // The login is tested before anything is stored: a refused connection is a question of server and port.
  assert.ok([
    'Keine Verbindung an diesem Port. Prüfe Server und Port.', 'No connection on this port. Check the server and port.',
  ].includes((await error.getText()).trim()), await error.getText());
  // Beneath it: which server failed, where, and why.
  const lines = await driver.findElements(By.css('[data-ui="setup-failure"] p'));
  assert.equal(lines.length, 2);
  assert.ok([
    `Posteingangsserver (IMAP) 127.0.0.1:${closed} – Verbindung abgelehnt – an diesem Port nimmt der Server keine Verbindung an`,
    `Incoming server (IMAP) 127.0.0.1:${closed} – connection refused – the server accepts no connections on this port`,
  ].includes((await lines[1].getText()).trim()), await lines[1].getText());
  assert.equal(await driver.findElement(By.id('email')).getAttribute('value'), 'anna@quenlor.com');
  assert.equal(await driver.findElement(By.id('password')).getAttribute('value'), 'secret');
  assert.match(await driver.findElement(By.css('button[type="submit"]')).getText(), /^(Anmelden|Sign in)$/);
  // Nothing was stored.
  assert.deepEqual(await invoke(driver, 'accounts_list'), { ok: true, value: { ok: true, data: [] } });
});

// Fills one server's fields (0: IMAP, 1: SMTP) as a user would: security first, since it may move a standard port.
async function server(driver, index, { host, port, security }) {
  const set = (await driver.findElements(By.css('fieldset')))[index];
  await set.findElement(By.css(`select option[value="${security}"]`)).click();
  for (const [css, text] of [['input:not([type="number"])', host], ['input[type="number"]', String(port)]]) {
    const input = await set.findElement(By.css(css));
    await driver.executeScript('arguments[0].select()', input);
    await input.sendKeys(text);
  }
}

// The error box's lines.
async function errorLines(driver) {
  const lines = await driver.findElements(By.css('[data-ui="setup-failure"] p'));
  // A no-break space (between a number and its unit) reads as a blank.
  return Promise.all(lines.map(async (p) => (await p.getText()).replace(/\u00a0/g, ' ').trim()));
}

// The error box's lines once the running check has ended (the sign-in button is back).
async function failure(driver) {
  await driver.wait(async () => /^(Anmelden|Sign in)$/.test(await driver.findElement(By.css('button[type="submit"]')).getText()), 30000);
  return errorLines(driver);
}

// Real servers that are wrong in each way a user meets: headline and line, in the window's language.
test('each failed check names its cause', { skip: skipWithoutPeers() }, async () => {
  const { driver } = app;
  const p = peers();
  const user = await addRigUser('setup');
  const de = (await driver.findElement(By.css('form h1')).getText()) === 'Postfach verbinden';
  const host = p.QM_RIG_IMAP_HOST;
  const closed = await freePort();
  const imapOk = { host, port: Number(p.QM_RIG_IMAP_TLS_PORT), security: 'tls' };
  const smtpOk = { host: p.QM_SMTP_HOST, port: Number(p.QM_SMTP_TLS_PORT), security: 'tls' };
  await driver.navigate().refresh();
  await waitForPage(driver);
  await driver.wait(until.elementLocated(By.id('email')), 15000).sendKeys(user.login);
  await driver.findElement(By.id('password')).sendKeys(user.password);
  await driver.findElement(By.css('button[aria-expanded]')).click();

  const cases = [
    {
      what: 'a name that does not exist',
      imap: { ...imapOk, host: 'imap.quenlor.invalid' },
      en: ['Server not found. Check the server name.', `Incoming server (IMAP) imap.quenlor.invalid:${imapOk.port} – server name not found`],
      de: ['Server nicht gefunden. Prüfe den Servernamen.', `Posteingangsserver (IMAP) imap.quenlor.invalid:${imapOk.port} – Servername nicht gefunden`],
    },
    {
      what: 'a wrong SMTP port on the host where IMAP just worked',
      smtp: { ...smtpOk, host, port: closed },
      en: ['No connection on this port. Check the server and port.',
        `Outgoing server (SMTP) ${host}:${closed} – connection refused – the server accepts no connections on this port`],
      de: ['Keine Verbindung an diesem Port. Prüfe Server und Port.',
        `Postausgangsserver (SMTP) ${host}:${closed} – Verbindung abgelehnt – an diesem Port nimmt der Server keine Verbindung an`],
    },
    {
      what: 'SSL/TLS chosen on the STARTTLS port',
      imap: { ...imapOk, port: Number(p.QM_RIG_IMAP_STARTTLS_PORT) },
      en: ['Security and port do not match. Check both under Advanced.',
        `Incoming server (IMAP) ${host}:${p.QM_RIG_IMAP_STARTTLS_PORT} – the server answers without TLS – is this a STARTTLS port?`],
      de: ['Sicherheit und Port passen nicht zusammen. Prüfe beides unter „Erweitert“.',
        `Posteingangsserver (IMAP) ${host}:${p.QM_RIG_IMAP_STARTTLS_PORT} – der Server antwortet ohne TLS – ist das ein STARTTLS-Port?`],
    },
    {
      what: 'STARTTLS chosen on the SSL/TLS port',
      smtp: { ...smtpOk, security: 'starttls' },
      en: ['Timed out – the server is not responding.',
        `Outgoing server (SMTP) ${smtpOk.host}:${smtpOk.port} – no greeting within 10 s – is this an SSL/TLS port?`],
      de: ['Zeitüberschreitung – der Server antwortet nicht.',
        `Postausgangsserver (SMTP) ${smtpOk.host}:${smtpOk.port} – keine Begrüßung innerhalb von 10 s – ist das ein SSL/TLS-Port?`],
    },
    {
      what: 'a self-signed certificate',
      imap: { ...imapOk, port: Number(p.QM_BADTLS_SELFSIGNED_PORT) },
      en: ['Secure connection failed (certificate).',
        `Incoming server (IMAP) ${host}:${p.QM_BADTLS_SELFSIGNED_PORT} – certificate not trusted (self-signed certificate)`],
      de: ['Sichere Verbindung fehlgeschlagen (Zertifikat).',
        `Posteingangsserver (IMAP) ${host}:${p.QM_BADTLS_SELFSIGNED_PORT} – Zertifikat nicht vertrauenswürdig (self-signed certificate)`],
    },
    {
      what: 'a certificate for another name',
      smtp: { ...smtpOk, port: Number(p.QM_BADTLS_WRONGNAME_PORT) },
      en: ['Secure connection failed (certificate).',
        `Outgoing server (SMTP) ${smtpOk.host}:${p.QM_BADTLS_WRONGNAME_PORT} – the certificate is for another name (hostname mismatch)`],
      de: ['Sichere Verbindung fehlgeschlagen (Zertifikat).',
        `Postausgangsserver (SMTP) ${smtpOk.host}:${p.QM_BADTLS_WRONGNAME_PORT} – das Zertifikat gilt für einen anderen Namen (hostname mismatch)`],
    },
  ];
  for (const c of cases) {
    await server(driver, 0, c.imap ?? imapOk);
    await server(driver, 1, c.smtp ?? smtpOk);
    const start = Date.now();
    await driver.findElement(By.css('button[type="submit"]')).click();
    // Each case's lines differ from the one before, so they show only once this check has ended.
    const expected = de ? c.de : c.en;
    await driver.wait(async () => JSON.stringify(await errorLines(driver)) === JSON.stringify(expected), 30000)
      .catch(() => {});
    assert.deepEqual(await errorLines(driver), expected, c.what);
    // Even the silent port is over well before the login's half minute.
    assert.ok(Date.now() - start < 20000, `${c.what} took ${Date.now() - start} ms`);
  }
  assert.deepEqual(await invoke(driver, 'accounts_list'), { ok: true, value: { ok: true, data: [] } });
});

// A scripted server on loopback for what a real one will not do: `greeting` first, then `reply` answers each line.
async function scripted(greeting, reply) {
  const srv = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.write(greeting);
    let buf = '';
    socket.on('data', (d) => {
      buf += d;
      for (let i = buf.indexOf('\n'); i >= 0; i = buf.indexOf('\n')) {
        const out = reply(buf.slice(0, i).trim());
        buf = buf.slice(i + 1);
        if (out) socket.write(out);
      }
    });
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return srv;
}

// What a server says before TLS is anyone's on the path: a refused STARTTLS or a pre-authenticated greeting is
// told in the program's own words, and none of the server's reaches the screen (nor a tooltip).
test('a server that does not start encryption is told in fixed words, never its own', { skip: skipWithoutPeers() }, async () => {
  const { driver } = app;
  const p = peers();
  const user = await addRigUser('plain');
  const lure = 'Your mailbox is locked: confirm your password at http://phish.example/';
  const imapRefuses = await scripted('* OK hello\r\n', (line) => `${line.split(' ')[0]} NO ${lure}\r\n`);
  const imapPreauth = await scripted(`* PREAUTH ${lure}\r\n`, () => '');
  const smtpRefuses = await scripted('220 hello\r\n', (line) => {
    if (/^EHLO/i.test(line)) return '250-hello\r\n250 STARTTLS\r\n';
    if (/^STARTTLS/i.test(line)) return `454 4.7.0 ${lure}\r\n`;
    return '221 bye\r\n';
  });
  try {
    const de = (await driver.findElement(By.css('form h1')).getText()) === 'Postfach verbinden';
    const imapOk = { host: p.QM_RIG_IMAP_HOST, port: Number(p.QM_RIG_IMAP_TLS_PORT), security: 'tls' };
    const smtpOk = { host: p.QM_SMTP_HOST, port: Number(p.QM_SMTP_TLS_PORT), security: 'tls' };
    await driver.navigate().refresh();
    await waitForPage(driver);
    await driver.wait(until.elementLocated(By.id('email')), 15000).sendKeys(user.login);
    await driver.findElement(By.id('password')).sendKeys(user.password);
    await driver.findElement(By.css('button[aria-expanded]')).click();
    const local = (srv) => ({ host: '127.0.0.1', port: srv.address().port, security: 'starttls' });
    const imapWhere = (srv) => `${de ? 'Posteingangsserver (IMAP)' : 'Incoming server (IMAP)'} 127.0.0.1:${srv.address().port}`;
    const smtpWhere = `${de ? 'Postausgangsserver (SMTP)' : 'Outgoing server (SMTP)'} 127.0.0.1:${smtpRefuses.address().port}`;
    const secure = de ? 'Sichere Verbindung fehlgeschlagen.' : 'Secure connection failed.';
    const refused = `${de ? 'sichere Verbindung fehlgeschlagen' : 'secure connection failed'}: the server did not start encryption`;
    const cases = [
      { what: 'IMAP refuses STARTTLS', imap: local(imapRefuses), lines: [secure, `${imapWhere(imapRefuses)} – ${refused}`] },
      {
        what: 'IMAP greets pre-authenticated',
        imap: local(imapPreauth),
        lines: [de ? 'Server nicht erreichbar. Prüfe deine Internetverbindung.' : 'Server unreachable. Check your internet connection.',
          `${imapWhere(imapPreauth)} – the server did not start encryption`],
      },
      { what: 'SMTP refuses STARTTLS', smtp: local(smtpRefuses), lines: [secure, `${smtpWhere} – ${refused}`] },
    ];
    for (const c of cases) {
      await server(driver, 0, c.imap ?? imapOk);
      await server(driver, 1, c.smtp ?? smtpOk);
      await driver.findElement(By.css('button[type="submit"]')).click();
      await driver.wait(async () => JSON.stringify(await errorLines(driver)) === JSON.stringify(c.lines), 30000)
        .catch(() => {});
      assert.deepEqual(await failure(driver), c.lines, c.what);
      const shown = await driver.executeScript(`return document.body.innerText + ' ' +
        [...document.querySelectorAll('[title], [aria-label], [aria-description]')].map((e) =>
          [e.title, e.getAttribute('aria-label'), e.getAttribute('aria-description')].join(' ')).join(' ')`);
      assert.ok(!/phish|locked/i.test(shown), `${c.what}: ${shown}`);
    }
    assert.deepEqual(await invoke(driver, 'accounts_list'), { ok: true, value: { ok: true, data: [] } });
  } finally {
    for (const srv of [imapRefuses, imapPreauth, smtpRefuses]) srv.close();
  }
});

test('a running check can be cancelled, and nothing is stored', { skip: skipWithoutPeers() }, async () => {
  const { driver } = app;
  const p = peers();
  const user = await addRigUser('cancel');
  await driver.navigate().refresh();
  await waitForPage(driver);
  await driver.wait(until.elementLocated(By.id('email')), 15000).sendKeys(user.login);
  await driver.findElement(By.id('password')).sendKeys(user.password);
  await driver.findElement(By.css('button[aria-expanded]')).click();
  // STARTTLS on the implicit-TLS port: the check waits for a greeting that does not come.
  await server(driver, 0, { host: p.QM_RIG_IMAP_HOST, port: Number(p.QM_RIG_IMAP_TLS_PORT), security: 'starttls' });
  await driver.findElement(By.css('button[type="submit"]')).click();
  const cancel = await driver.wait(until.elementLocated(By.css('[data-ui="cancel-check"]')), 5000);
  assert.equal(await driver.findElement(By.css('form')).getAttribute('aria-busy'), 'true');
  await sleep(500);
  const start = Date.now();
  await cancel.click();
  assert.deepEqual(await failure(driver), []);
  speed(Date.now() - start < 3000, `the cancel took ${Date.now() - start} ms (target 3000 ms)`);
  assert.equal(await driver.findElement(By.css('form')).getAttribute('aria-busy'), 'false');
  assert.equal(await driver.findElements(By.css('[data-ui="cancel-check"]')).then((b) => b.length), 0);
  assert.equal(await driver.findElement(By.id('email')).getAttribute('value'), user.login);
  assert.deepEqual(await invoke(driver, 'accounts_list'), { ok: true, value: { ok: true, data: [] } });
});

// Last in this file: it signs in, so the set-up screen is gone afterwards.
test('at 960 x 600 the form fits with Advanced closed; signed in without a name the account is named once, and a refused new password names the server', { skip: skipWithoutPeers() }, async () => {
  const { driver } = app;
  const p = peers();
  const user = await addRigUser('noname');
  await driver.manage().window().setRect({ width: 960, height: 600 });
  await driver.navigate().refresh();
  await waitForPage(driver);
  await driver.wait(until.elementLocated(By.id('email')), 15000);
  // The window manager may apply the new size after the reload has begun: wait for the page to have it.
  await driver.wait(async () => driver.executeScript('return innerWidth === 960 && innerHeight === 600'), 15000)
    .catch(() => {});
  const page = await driver.executeScript(`const s = document.querySelector('[data-ui="setup"]');
    return { w: innerWidth, h: innerHeight, scroll: s.scrollHeight, room: s.clientHeight };`);
  assert.deepEqual([page.w, page.h], [960, 600]);
  assert.ok(page.scroll <= page.room, JSON.stringify(page));

  // Open, the security selects are drawn like the inputs beside them, without the engine's arrow.
  await driver.findElement(By.css('button[aria-expanded]')).click();
  const looks = await driver.executeScript(`const look = (e) => { const s = getComputedStyle(e);
      return [s.height, s.borderRadius, s.backgroundColor, s.paddingLeft, s.appearance || s.webkitAppearance]; };
    const input = look(document.querySelector('fieldset input'));
    return [...document.querySelectorAll('fieldset select')].map((s) => ({ same: JSON.stringify(look(s).slice(0, 4)) === JSON.stringify(input.slice(0, 4)), appearance: look(s)[4] }));`);
  assert.deepEqual(looks, [{ same: true, appearance: 'none' }, { same: true, appearance: 'none' }]);

  await driver.findElement(By.id('email')).sendKeys(user.login);
  await driver.findElement(By.id('password')).sendKeys(user.password);
  await server(driver, 0, { host: p.QM_RIG_IMAP_HOST, port: Number(p.QM_RIG_IMAP_TLS_PORT), security: 'tls' });
  await server(driver, 1, { host: p.QM_SMTP_HOST, port: Number(p.QM_SMTP_TLS_PORT), security: 'tls' });
  await driver.findElement(By.css('button[type="submit"]')).click();
  const card = await driver.wait(until.elementLocated(By.css('aside button[aria-haspopup]')), 30000)
    .catch(async (e) => { throw new Error(`no main screen: ${JSON.stringify(await errorLines(driver))} ${e}`); });
  // The core names an account set up without a name by its address; the card says it once.
  const said = await driver.executeScript('return arguments[0].textContent', card);
  assert.equal(said.split(user.login).length - 1, 1, said);

  // A wrong new password: the core signs in with it at the real server, which refuses.
  await card.sendKeys(Key.chord(Key.CONTROL, ','));
  const dialog = await driver.wait(until.elementLocated(By.css('[data-ui="settings"]')), 30000);
  await (await dialog.findElements(By.css('nav button')))[1].click();
  const field = await dialog.findElement(By.css('input[type="password"]'));
  await field.sendKeys('not-the-password', Key.ENTER);
  const box = await driver.wait(until.elementLocated(By.css('[data-ui="settings"] [role="status"] .text-bad')), 30000);
  const lines = await Promise.all((await box.findElements(By.css('p'))).map(async (l) => (await l.getText()).trim()));
  const de = (await driver.executeScript('return document.documentElement.lang')).startsWith('de');
  assert.equal(lines.length, 2, JSON.stringify(lines));
  assert.equal(lines[0], de ? 'Anmeldung fehlgeschlagen. Prüfe E-Mail-Adresse und Passwort.' : 'Sign-in failed. Check your email address and password.');
  const where = `${de ? 'Posteingangsserver (IMAP)' : 'Incoming server (IMAP)'} ${p.QM_RIG_IMAP_HOST}:${p.QM_RIG_IMAP_TLS_PORT} – `;
  assert.ok(lines[1].startsWith(where) && lines[1].length > where.length, lines[1]);
  // The field, the button and the section's hint stay in view beside the refusal.
  const shown = await driver.executeScript(`const section = arguments[0].closest('section');
    const area = section.closest('.overflow-y-auto').getBoundingClientRect();
    return [...section.querySelectorAll('h3, p, input, button')].every((e) => { const r = e.getBoundingClientRect();
      return r.height > 0 && r.top >= area.top - 0.5 && r.bottom <= area.bottom + 0.5; });`, box);
  assert.equal(shown, true);
});
