// A local https release feed for the updater's tests: tests/peers/update_feed.py with the test CA, a minisign key
// pair made for the run, one package signed by the real minisign, and an "installed" AppImage for the install to
// replace.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { access, chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { ROOT, sleep } from './app.js';

const PEERS = path.join(ROOT, 'tests', 'peers');

async function serve(dir, root, certs) {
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

// Starts the feed with "quenlor-mail.AppImage" of `size` random bytes signed with the trusted comment `comment`.
// Returns { dir, root, base, pkg, signature, installed, env (for startApp), stop() }.
export async function startSignedFeed(prefix, { size, comment }) {
  const dir = await mkdtemp(path.join(os.tmpdir(), prefix));
  const root = path.join(dir, 'root');
  await mkdir(root);
  let certs = process.env.QM_CERT_DIR;
  let bundle = process.env.SSL_CERT_FILE;
  if (!certs || !(await access(path.join(certs, 'server.pem')).then(() => true, () => false))) {
    certs = path.join(dir, 'ca');
    execFileSync(path.join(PEERS, 'ca'), [certs]);
    bundle = path.join(certs, 'bundle.pem');
  }
  const { child, base } = await serve(dir, root, certs);

  execFileSync('minisign', ['-G', '-W', '-p', path.join(dir, 'release.pub'), '-s', path.join(dir, 'release.key')]);
  const pubkey = (await readFile(path.join(dir, 'release.pub'))).toString('base64');
  const pkg = randomBytes(size);
  await writeFile(path.join(root, 'quenlor-mail.AppImage'), pkg);
  execFileSync('minisign', ['-S', '-s', path.join(dir, 'release.key'), '-m', path.join(root, 'quenlor-mail.AppImage'),
    '-t', comment]);
  const signature = (await readFile(path.join(root, 'quenlor-mail.AppImage.minisig'))).toString('base64');

  const installed = path.join(dir, 'Quenlor-Mail.AppImage');
  await writeFile(installed, 'the installed version');
  await chmod(installed, 0o755);
  return {
    dir,
    root,
    base,
    pkg,
    signature,
    installed,
    env: {
      APPIMAGE: installed,
      QUENLOR_TEST_UPDATE_ENDPOINT: `${base}/latest.json`,
      QUENLOR_TEST_UPDATE_PUBKEY: pubkey,
      SSL_CERT_FILE: bundle,
    },
    stop: async () => {
      child.kill('SIGKILL');
      await rm(dir, { recursive: true, force: true });
    },
  };
}
