// The interface's update flow against the real updater: a local https release feed (tests/peers/update_feed.py
// with the test CA) and a package signed by the real minisign. The check at start finds the running version and
// lets the program start; the settings' manual check then finds a newer one, and "Install now" downloads it,
// carries out the queue, installs it over the AppImage and restarts the program.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { access, chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { ROOT, freePort, sleep, startApp, waitForPage } from '../lib/app.js';

const PEERS = path.join(ROOT, 'tests', 'peers');
let dir, root, feed, base, app, pkg, signature, installed;

async function startFeed(certs) {
  const portFile = path.join(dir, 'port');
  const child = spawn('/usr/bin/python3', [path.join(PEERS, 'update_feed.py'), '--root', root,
    '--cert', path.join(certs, 'server.pem'), '--key', path.join(certs, 'server.key'), '--port-file', portFile],
  { stdio: 'ignore' });
  for (let i = 0; i < 500; i++) {
    const port = await readFile(portFile, 'utf8').catch(() => '');
    if (port) return { child, base: `https://127.0.0.1:${port}` };
    await sleep(10);
  }
  child.kill('SIGKILL');
  throw new Error('the release feed did not start');
}

function offer(version) {
  return writeFile(path.join(root, 'latest.json'), JSON.stringify({
    version,
    platforms: { 'linux-x86_64': { url: `${base}/quenlor-mail.AppImage`, signature } },
  }));
}

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), 'quenlor-e2e-update-flow-'));
  root = path.join(dir, 'root');
  await mkdir(root);
  let certs = process.env.QM_CERT_DIR;
  let bundle = process.env.SSL_CERT_FILE;
  if (!certs || !(await access(path.join(certs, 'server.pem')).then(() => true, () => false))) {
    certs = path.join(dir, 'ca');
    execFileSync(path.join(PEERS, 'ca'), [certs]);
    bundle = path.join(certs, 'bundle.pem');
  }
  ({ child: feed, base } = await startFeed(certs));

  execFileSync('minisign', ['-G', '-W', '-p', path.join(dir, 'release.pub'), '-s', path.join(dir, 'release.key')]);
  const pubkey = (await readFile(path.join(dir, 'release.pub'))).toString('base64');
  pkg = randomBytes(300 * 1024);
  await writeFile(path.join(root, 'quenlor-mail.AppImage'), pkg);
  execFileSync('minisign', ['-S', '-s', path.join(dir, 'release.key'), '-m', path.join(root, 'quenlor-mail.AppImage'),
    '-t', 'quenlor-mail 1.0.0']);
  signature = (await readFile(path.join(root, 'quenlor-mail.AppImage.minisig'))).toString('base64');

  await offer('1.0.0-beta.7');
  installed = path.join(dir, 'Quenlor-Mail.AppImage');
  await writeFile(installed, 'the installed version');
  await chmod(installed, 0o755);
  const closed = await freePort();
  app = await startApp({
    env: {
      APPIMAGE: installed,
      QUENLOR_TEST_UPDATE_ENDPOINT: `${base}/latest.json`,
      QUENLOR_TEST_UPDATE_PUBKEY: pubkey,
      SSL_CERT_FILE: bundle,
    },
    prepare: async (home) => {
      const data = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail');
      await mkdir(data, { recursive: true });
      const server = {
        imapHost: '127.0.0.1', imapPort: closed, imapSecurity: 'tls',
        smtpHost: '127.0.0.1', smtpPort: closed, smtpSecurity: 'tls',
      };
      await writeFile(path.join(data, 'accounts.json'), JSON.stringify([{
        id: 'a1', name: 'Anna', email: 'anna@quenlor.com', server, color: '#2563eb', signature: '', aliases: [],
        notify: true,
      }]), { mode: 0o600 });
    },
  });
  await waitForPage(app.driver);
});

after(async () => {
  await app?.stop();
  feed?.kill('SIGKILL');
  if (dir) await rm(dir, { recursive: true, force: true });
});

test('nothing newer at start; a newer version found in the settings is installed over the AppImage', async () => {
  const { driver } = app;
  // the start check asked the feed, found the running version and let the program start
  await driver.wait(until.elementLocated(By.css('[data-ui="main"]')), 20000);
  assert.equal((await driver.findElements(By.css('[data-ui="update-overlay"]'))).length, 0);

  await offer('1.0.0');
  await driver.findElement(By.css('aside button[aria-label="Settings"], aside button[aria-label="Einstellungen"]')).click();
  const dialog = await driver.wait(until.elementLocated(By.css('dialog[data-ui="settings"]')), 5000);
  await dialog.findElement(By.xpath('.//button[.="Check for updates" or .="Nach Updates suchen"]')).click();
  const install = await driver.wait(
    until.elementLocated(By.xpath('//dialog[@data-ui="settings"]//button[.="Install now" or .="Jetzt installieren"]')),
    15000,
  );
  const status = await dialog.findElement(By.xpath('.//p[@role="status"][contains(., "1.0.0 ")]')).getAttribute('textContent');
  assert.ok(['Version 1.0.0 is available', 'Version 1.0.0 ist verfügbar'].includes(status), status);
  await install.click();

  let replaced = false;
  for (let i = 0; i < 2000 && !replaced; i++) {
    replaced = (await readFile(installed).catch(() => Buffer.alloc(0))).equals(pkg);
    if (!replaced) await sleep(10);
  }
  // the restarted program finds the running version again and stays
  await offer('1.0.0-beta.7');
  assert.ok(replaced, 'the AppImage was not replaced by the signed package');
});
