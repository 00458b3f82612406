// A profile restored from a backup in the real program: a settings file cut short is kept aside with one line
// on standard error and one notice in the window, the settings start from the defaults with launch at login as
// the desktop's entry has it, and the data folder and every file in it become the user's alone, whatever modes
// the backup gave them.
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, readdir, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { freePort, invoke, sleep, startApp, waitForPage } from '../lib/app.js';

const CUT = '{"theme":"dark","conversations":false,"autost';

test('a restored profile: the damaged settings are kept aside, launch at login shows the entry, the files are private', async () => {
  let dataDir;
  const closed = await freePort();
  const files = ['accounts.json', 'contacts.json', path.join('drafts', 'd1.json'), path.join('cache', 'a1', 'folders.json')];
  const app = await startApp({
    prepare: async (home) => {
      dataDir = path.join(home.env.XDG_DATA_HOME, 'com.quenlor.mail');
      await mkdir(path.join(dataDir, 'drafts'), { recursive: true });
      await mkdir(path.join(dataDir, 'cache', 'a1'), { recursive: true });
      await chmod(dataDir, 0o755);
      await writeFile(path.join(dataDir, 'settings.json'), CUT, { mode: 0o644 });
      const server = {
        imapHost: '127.0.0.1', imapPort: closed, imapSecurity: 'tls',
        smtpHost: '127.0.0.1', smtpPort: closed, smtpSecurity: 'tls',
      };
      await writeFile(path.join(dataDir, 'accounts.json'), JSON.stringify([{
        id: 'a1', name: 'Anna', email: 'anna@quenlor.com', server, color: '#2563eb', signature: '', aliases: [], notify: true,
      }]), { mode: 0o644 });
      await writeFile(path.join(dataDir, 'contacts.json'), '{}', { mode: 0o644 });
      await writeFile(path.join(dataDir, 'drafts', 'd1.json'), '{"id":"d1","accountId":"a1"}', { mode: 0o666 });
      await writeFile(path.join(dataDir, 'cache', 'a1', 'folders.json'), '[]', { mode: 0o644 });
      const autostart = path.join(home.env.XDG_CONFIG_HOME, 'autostart');
      await mkdir(autostart, { recursive: true });
      await writeFile(path.join(autostart, 'quenlor-mail.desktop'), '[Desktop Entry]\nType=Application\nName=Quenlor Mail\nExec=quenlor-mail --hidden\n');
    },
  });
  try {
    const { driver } = app;
    await waitForPage(driver);
    const settings = await invoke(driver, 'settings_get');
    assert.deepEqual(settings, { ok: true, value: { theme: 'system', conversations: true, autostart: true, closeToTray: true } });

    const kept = (await readdir(dataDir)).filter((n) => n.startsWith('settings.json.broken-'));
    assert.equal(kept.length, 1, JSON.stringify(await readdir(dataDir)));
    assert.equal(await readFile(path.join(dataDir, kept[0]), 'utf8'), CUT);
    // The window says so, with the kept file's name, in a notice that stays until it is closed.
    const noticeOf = By.xpath('//*[@data-ui="toasts"]/*[contains(., "settings") or contains(., "Einstellungen")]');
    const notice = await driver.wait(until.elementLocated(noticeOf), 30000, 'no notice of the kept settings');
    assert.ok((await notice.getText()).includes(kept[0]), await notice.getText());

    assert.equal((await stat(dataDir)).mode & 0o777, 0o700);
    // The files' modes are mended away from the start's path: within a limit that a busy machine meets.
    const modes = async () => Promise.all(files.map(async (f) => [f, (await stat(path.join(dataDir, f))).mode & 0o777]));
    for (const end = Date.now() + 30000; (await modes()).some(([, m]) => m !== 0o600) && Date.now() < end;) await sleep(100);
    assert.deepEqual(await modes(), files.map((f) => [f, 0o600]));

    // A change of the user's after that writes over nothing unseen, and nothing is told a second time.
    const changed = await invoke(driver, 'settings_set', { patch: { theme: 'light' } });
    assert.equal(changed.ok, true, JSON.stringify(changed));
    assert.equal((await readdir(dataDir)).filter((n) => n.startsWith('settings.json.broken-')).length, 1);
    const told = app.log().split('\n').filter((l) => l.includes('settings.json') && l.startsWith('[store] '));
    assert.equal(told.length, 1, app.log());
    assert.match(told[0], /could not be read \(.*\); kept as settings\.json\.broken-/);
    // Once: a reload of the page (a new page, as after a crash of the web process) is not told again; the
    // notice a reload would bring would show before the mail screen's list has settled (its server is closed).
    await driver.navigate().refresh();
    await waitForPage(driver);
    await driver.wait(until.elementLocated(By.css('[data-ui="main"] [aria-busy="false"]')), 30000);
    assert.deepEqual(await driver.findElements(noticeOf), []);
  } finally {
    await app.stop();
  }
});
