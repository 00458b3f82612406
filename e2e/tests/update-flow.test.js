// The interface's update flow against the real updater: a local https release feed (tests/peers/update_feed.py
// with the test CA) and a package signed by the real minisign. The check at start finds the running version and
// lets the program start; the settings' manual check then finds a newer one, and "Install now" downloads it,
// carries out the queue, installs it over the AppImage and restarts the program.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { freePort, sleep, startApp, waitForPage } from '../lib/app.js';
import { startSignedFeed } from '../lib/feed.js';

let feed, app, pkg, installed;

function offer(version) {
  return writeFile(path.join(feed.root, 'latest.json'), JSON.stringify({
    version,
    platforms: { 'linux-x86_64': { url: `${feed.base}/quenlor-mail.AppImage`, signature: feed.signature } },
  }));
}

before(async () => {
  feed = await startSignedFeed('quenlor-e2e-update-flow-', { size: 300 * 1024, comment: 'quenlor-mail 1.0.0' });
  ({ pkg, installed } = feed);
  await offer('1.0.0-beta.7');
  const closed = await freePort();
  app = await startApp({
    env: feed.env,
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
  await feed?.stop();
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
