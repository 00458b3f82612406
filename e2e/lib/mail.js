// Mail accounts for end-to-end tests: a fresh account on the test peers (Dovecot and the SMTP peer of
// tests/peers/start, whose environment scripts/test exports), mail delivered and looked up with doveadm, and the
// SMTP peer's spool. An account needs the secret service on the program's bus: startApp({ desktop: ['keyring'] }).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { appendFile, readdir, readFile } from 'node:fs/promises';
import path from 'node:path';

import { By, until } from 'selenium-webdriver';

import { invoke, sleep } from './app.js';

// The peers' environment, or null when the tests run without them (then a test skips, unless
// QM_REQUIRE_PEERS=1 makes a missing peer a failure).
export function peers() {
  const e = process.env;
  const names = ['QM_RIG_IMAP_HOST', 'QM_RIG_IMAP_TLS_PORT', 'QM_SMTP_HOST', 'QM_SMTP_TLS_PORT', 'QM_SMTP_SPOOL',
    'QM_DOVECOT_CONF', 'QM_USERS_FILE', 'QM_MAIL_DOMAIN'];
  const missing = names.filter((n) => !e[n]);
  if (missing.length === 0) return e;
  if (e.QM_REQUIRE_PEERS === '1') throw new Error(`no test peers: ${missing.join(', ')} unset`);
  return null;
}

// Why a test that needs the peers is skipped (false: it runs).
export const skipWithoutPeers = () => (peers() ? false : 'no test peers: source the env file of tests/peers/start');

// A new user of the rig's Dovecot and SMTP peer, known to both from the next second on.
export async function addRigUser(prefix) {
  const p = peers();
  const login = `${prefix}-${randomBytes(4).toString('hex')}@${p.QM_MAIL_DOMAIN}`;
  const password = randomBytes(9).toString('hex');
  const written = Math.floor(Date.now() / 1000);
  await appendFile(p.QM_USERS_FILE, `${login}:{PLAIN}${password}::::::\n`);
  while (Math.floor(Date.now() / 1000) <= written) await sleep(20);
  return { login, password };
}

// Adds the user as an account through the bridge (the servers' login is tested first); returns the account.
export async function addAccount(driver, user) {
  const p = peers();
  const input = {
    name: 'E2E',
    email: user.login,
    password: user.password,
    server: {
      imapHost: p.QM_RIG_IMAP_HOST, imapPort: Number(p.QM_RIG_IMAP_TLS_PORT), imapSecurity: 'tls',
      smtpHost: p.QM_SMTP_HOST, smtpPort: Number(p.QM_SMTP_TLS_PORT), smtpSecurity: 'tls',
    },
  };
  const r = await invoke(driver, 'accounts_add', { input });
  if (!r.ok) throw new Error(`accounts_add rejected: ${r.error}`);
  const reply = r.value;
  if (!reply.ok) throw new Error(`accounts_add failed: ${JSON.stringify(reply)}`);
  return reply.data;
}

// Fills the set-up screen as a user does, without sending it: the user's address and password, then under
// Advanced the rig's servers with TLS.
export async function fillSignIn(driver, user) {
  const p = peers();
  await driver.wait(until.elementLocated(By.id('email')), 15000).sendKeys(user.login);
  await driver.findElement(By.id('password')).sendKeys(user.password);
  await driver.findElement(By.css('button[aria-expanded]')).click();
  const sets = await driver.findElements(By.css('fieldset'));
  const servers = [[p.QM_RIG_IMAP_HOST, p.QM_RIG_IMAP_TLS_PORT], [p.QM_SMTP_HOST, p.QM_SMTP_TLS_PORT]];
  for (const [i, [host, port]] of servers.entries()) {
    await sets[i].findElement(By.css('select option[value="tls"]')).click();
    for (const [css, text] of [['input:not([type="number"])', host], ['input[type="number"]', String(port)]]) {
      const input = await sets[i].findElement(By.css(css));
      await driver.executeScript('arguments[0].select()', input);
      await input.sendKeys(text);
    }
  }
}

// Calls a command with an envelope reply and returns the envelope.
export async function envelope(driver, command, args) {
  const r = await invoke(driver, command, args);
  if (!r.ok) throw new Error(`${command} rejected: ${r.error}`);
  return r.value;
}

export async function doveadm(args, input) {
  const p = peers();
  return new Promise((resolve, reject) => {
    const child = spawn('doveadm', ['-c', p.QM_DOVECOT_CONF, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`doveadm ${args.join(' ')}: ${err}`))));
    // A command that reads no input may have ended before its input pipe is closed (a busy machine): the
    // pipe's EPIPE is no failure of its own, the exit status tells how the command went.
    child.stdin.on('error', (e) => {
      if (e.code !== 'EPIPE') reject(e);
    });
    if (input === undefined) child.stdin.end();
    else child.stdin.end(input);
  });
}

// Stores a message (CRLF line ends) in the user's folder.
export async function deliver(login, folder, message) {
  await doveadm(['save', '-u', login, '-m', folder], message.replace(/\r?\n/g, '\r\n'));
}

// The UIDs of the folder's messages whose subject holds the text.
export async function uidsWithSubject(login, folder, subject) {
  const out = await doveadm(['search', '-u', login, 'mailbox', folder, 'header', 'subject', subject]);
  return out.split('\n').filter(Boolean).map((line) => Number(line.trim().split(/\s+/)[1]));
}

// The raw messages the SMTP peer accepted whose bytes hold the text.
export async function spooled(text) {
  const dir = peers().QM_SMTP_SPOOL;
  const found = [];
  for (const name of await readdir(dir)) {
    if (!name.endsWith('.json')) continue;
    const eml = await readFile(path.join(dir, name.replace(/\.json$/, '.eml')), 'latin1').catch(() => '');
    if (eml.includes(text)) found.push({ eml, meta: JSON.parse(await readFile(path.join(dir, name), 'utf8')) });
  }
  return found;
}

export const unique = (prefix) => `${prefix}-${randomBytes(6).toString('hex')}`;
