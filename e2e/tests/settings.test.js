// The settings dialog in the real program: changes reach settings.json and accounts.json, the theme applies at
// once, the version comes from the shell, and the program registers itself as the mail handler.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By, Key, until } from 'selenium-webdriver';

import { freePort, startApp, waitForPage } from '../lib/app.js';

let app;
let dataDir;
before(async () => {
  const closed = await freePort();
  app = await startApp({
    prepare: async (home) => {
      dataDir = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail');
      await mkdir(dataDir, { recursive: true });
      const server = {
        imapHost: '127.0.0.1', imapPort: closed, imapSecurity: 'tls',
        smtpHost: '127.0.0.1', smtpPort: closed, smtpSecurity: 'tls',
      };
      const account = {
        id: 'a1', name: 'Anna', email: 'anna@quenlor.com', server, color: '#2563eb', signature: '', aliases: [],
        notify: true,
      };
      await writeFile(path.join(dataDir, 'accounts.json'), JSON.stringify([account]), { mode: 0o600 });
    },
  });
  await waitForPage(app.driver);
});
after(async () => {
  await app?.stop();
});

const stored = async (name) => JSON.parse(await readFile(path.join(dataDir, name), 'utf8').catch(() => 'null'));
const settingsDialog = () => app.driver.findElement(By.css('dialog[data-ui="settings"]'));
async function waitUntil(fn, what) {
  await app.driver.wait(async () => (await fn()) || false, 10000, what);
}

test('the dialog opens from the sidebar and a theme change is stored and applied', async () => {
  const { driver } = app;
  await driver.wait(until.elementLocated(By.css('[data-ui="main"]')), 15000);
  await driver.findElement(By.css('aside button[aria-label="Settings"], aside button[aria-label="Einstellungen"]')).click();
  const dialog = await driver.wait(until.elementLocated(By.css('dialog[data-ui="settings"]')), 5000);
  assert.equal(await dialog.getAttribute('open'), 'true');

  const radios = await dialog.findElements(By.css('[role="radio"]'));
  assert.equal(radios.length, 3);
  await radios[2].click();
  await waitUntil(async () => (await stored('settings.json'))?.theme === 'dark', 'settings.json with the dark theme');
  await waitUntil(async () => (await driver.executeScript('return document.documentElement.dataset.theme')) === 'dark',
    'the dark theme on the page');
  assert.equal(await radios[2].getAttribute('aria-checked'), 'true');

  // the version line comes from the shell's application service (it may lie below the dialog's visible part)
  const version = await dialog.findElement(By.xpath('.//p[contains(., "1.0.0-beta.7")]')).getAttribute('textContent');
  assert.ok(['Version 1.0.0-beta.7 is installed. The app installs new versions on start.',
    'Installiert ist Version 1.0.0-beta.7. Neue Versionen installiert die App beim Start von selbst.'].includes(version), version);
});

test('the program becomes the mail handler on request', async () => {
  const dialog = await settingsDialog();
  const make = await dialog.findElement(By.xpath('.//button[.="Make default" or .="Als Standard festlegen"]'));
  await make.click();
  await app.driver.wait(
    until.elementLocated(By.xpath('//dialog[@data-ui="settings"]//p[contains(., "Is default") or contains(., "Ist Standard")]')),
    15000,
  );
});

test('a changed sender name is stored when the field is left, and Escape closes the dialog', async () => {
  const { driver } = app;
  const dialog = await settingsDialog();
  await dialog.findElement(By.xpath('.//nav/button[.="Accounts" or .="Konten"]')).click();
  const name = await dialog.findElement(By.css('input[aria-label="Sender name"], input[aria-label="Absendername"]'));
  await name.sendKeys(' B.');
  await dialog.findElement(By.css('textarea')).click();
  await waitUntil(async () => (await stored('accounts.json'))?.[0]?.name === 'Anna B.', 'accounts.json with the new name');
  await driver.wait(until.elementLocated(By.xpath('//p[@role="status" and (.="Saved" or .="Gespeichert")]')), 5000);

  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await driver.wait(async () => (await driver.findElements(By.css('dialog[data-ui="settings"]'))).length === 0, 5000,
    'the dialog to close');
});
