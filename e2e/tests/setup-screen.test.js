// The interface on a fresh data directory: no account yet, so the set-up screen is the whole window.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { freePort, invoke, startApp, waitForPage } from '../lib/app.js';

let app;
before(async () => {
  app = await startApp();
  await waitForPage(app.driver);
});
after(async () => {
  await app?.stop();
});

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
  const error = await driver.wait(until.elementLocated(By.css('[aria-live="polite"] p')), 30000);
  // The login is tested before anything is stored: a refused connection is an unreachable server.
  assert.ok([
    'Server nicht erreichbar. Prüfe deine Internetverbindung.', 'Server unreachable. Check your internet connection.',
  ].includes((await error.getText()).trim()), await error.getText());
  // Beneath it: which server failed, where, and why.
  const lines = await driver.findElements(By.css('[aria-live="polite"] p'));
  assert.equal(lines.length, 2);
  assert.ok([
    `Posteingangsserver (IMAP) 127.0.0.1:${closed} – Verbindung abgelehnt`,
    `Incoming server (IMAP) 127.0.0.1:${closed} – connection refused`,
  ].includes((await lines[1].getText()).trim()), await lines[1].getText());
  assert.equal(await driver.findElement(By.id('email')).getAttribute('value'), 'anna@quenlor.com');
  assert.equal(await driver.findElement(By.id('password')).getAttribute('value'), 'secret');
  assert.match(await driver.findElement(By.css('button[type="submit"]')).getText(), /^(Anmelden|Sign in)$/);
  // Nothing was stored.
  assert.deepEqual(await invoke(driver, 'accounts_list'), { ok: true, value: { ok: true, data: [] } });
});
