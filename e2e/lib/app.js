// Starts the real program for one test: a private session bus, WebKitWebDriver on a free loopback port, and a
// WebDriver session whose browser is the program started with --automation.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, mkdir, readdir, readFile, readlink, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import webdriver from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, '..', '..');
export const PROGRAM = path.resolve(process.env.QUENLOR_E2E_BINARY ?? path.join(ROOT, 'build-test', 'quenlor-mail'));
const SESSION_CONF = path.join(HERE, 'session.conf');
const LAUNCH = path.join(HERE, 'launch');
const DESKTOP = path.join(HERE, 'desktop');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A speed figure: printed in every run, held to its target only in a timing run (bench/e2e-timing sets
// QM_E2E_TIMING=1), so that a loaded machine never fails a functional test.
export function speed(ok, figure) {
  console.log(`[timing] ${figure}`);
  if (process.env.QM_E2E_TIMING === '1') assert.ok(ok, figure);
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// A fresh home for one test: data, config, cache and runtime directories of their own.
// The program's own process of a home (not its launcher or the driver), found by the status file its launcher
// was given.
export async function programPid(home) {
  const want = `QUENLOR_E2E_STATUS_FILE=${path.join(home.home, 'exit-status')}`;
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const environ = await readFile(`/proc/${entry}/environ`, 'latin1').catch(() => '');
    if (!environ.split('\0').includes(want)) continue;
    const exe = await readlink(`/proc/${entry}/exe`).catch(() => '');
    if (exe === PROGRAM) return Number(entry);
  }
  throw new Error('the program is not running');
}

export async function makeHome() {
  const home = await mkdtemp(path.join(os.tmpdir(), 'quenlor-e2e-'));
  const runtime = path.join(home, 'run');
  await mkdir(runtime, { mode: 0o700 });
  return {
    home,
    env: {
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_RUNTIME_DIR: runtime,
      NO_AT_BRIDGE: '1',
      GTK_A11Y: 'none',
      LANG: 'C.UTF-8',
    },
  };
}

// The caller's environment without its desktop session; a bus that is not given explicitly is one that does
// not exist, so nothing autolaunches a shared bus with services of its own.
function baseEnv(extra) {
  const env = { ...process.env };
  delete env.WAYLAND_DISPLAY;
  env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent/quenlor-e2e-bus';
  return { ...env, ...extra };
}

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Runs the program directly (no WebDriver) on a private bus; resolves with its status and output.
export async function runProgram(args, { env = {}, timeoutMs = 20000 } = {}) {
  const home = await makeHome();
  const child = spawn('dbus-run-session', [`--config-file=${SESSION_CONF}`, '--', PROGRAM, ...args], {
    env: baseEnv({ ...home.env, ...env }),
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => killGroup(child, 'SIGKILL'), timeoutMs);
  const status = await new Promise((resolve) => child.on('exit', (code, sig) => resolve(code ?? sig)));
  clearTimeout(timer);
  killGroup(child, 'SIGKILL');
  await rm(home.home, { recursive: true, force: true });
  return { status, stdout, stderr };
}

// Starts the program as a desktop does, without WebKitWebDriver (a driven engine shows no print dialog), on a
// home of an earlier start, in that home as its working folder, with the mocked desktop services named in
// `desktop` and the accessibility bus, so that a test reads it through its accessibility tree (`bus` is the
// session bus's address) and clicks and types through the X server. Returns { bus, log(), stop() }.
export async function startUndriven(options) {
  // A program that could not reach the virtual display (seen in full runs under load, twice in a row in one, with
  // no word from Xlib of why) is started again after a pause, up to three times, with a line that says whether
  // another X client of the rig reached the display then. Any other early end is the test's to report.
  for (let attempt = 1; ; attempt += 1) {
    const app = await startUndrivenOnce(options);
    if (attempt === 3 || !(await app.displayRefused())) return app;
    console.log(`[e2e] the program could not open the display (start ${attempt}; ${await displayReach()}); ` +
      'started once more');
    await app.stop();
    await sleep(2000 * attempt);
  }
}

// Whether another X client, started by the rig, reaches the display at that moment, as a line.
async function displayReach() {
  return promisify(execFile)('xdotool', ['getdisplaygeometry'], { timeout: 10000 })
    .then(({ stdout }) => `the rig's own X client reaches ${process.env.DISPLAY} (${stdout.trim()})`)
    .catch((e) => `the rig's own X client fails too: ${(e.stderr || e.message).trim().replace(/\s*\n\s*/g, '; ')}`);
}

async function startUndrivenOnce({ home, desktop = [], env = {} }) {
  const busFile = path.join(home.home, 'bus-address');
  await rm(busFile, { force: true });
  const childEnv = baseEnv({ ...home.env, ...env });
  delete childEnv.NO_AT_BRIDGE;
  delete childEnv.GTK_A11Y;
  const child = spawn(
    'dbus-run-session',
    [`--config-file=${SESSION_CONF}`, '--', 'bash', '-c', 'echo "$DBUS_SESSION_BUS_ADDRESS" >"$0"; exec "$@"',
      busFile, DESKTOP, ...desktop, 'a11y', '--', PROGRAM],
    { env: childEnv, cwd: home.home, stdio: ['ignore', 'pipe', 'pipe'], detached: true },
  );
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const stop = async () => {
    if (exited(child)) return;
    killGroup(child, 'SIGTERM');
    const deadline = Date.now() + 3000;
    while (!exited(child) && Date.now() < deadline) await sleep(50);
    killGroup(child, 'SIGKILL');
  };
  try {
    const bus = await waitFor(async () => (await readFile(busFile, 'utf8').catch(() => '')).trim(), 'the bus');
    await waitFor(() => new Promise((resolve) => spawn('gdbus', ['wait', '--session', '--timeout', '1', 'org.a11y.Bus'],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, stdio: 'ignore' }).on('exit', (code) => resolve(code === 0))),
    'the accessibility bus');
    // The program either shows its window on the display or ends at once saying it could not open it.
    const windowShown = () => new Promise((resolve) =>
      spawn('xdotool', ['search', '--name', '^Quenlor Mail$'], { stdio: 'ignore' }).on('exit', (code) => resolve(code === 0)));
    const displayRefused = async () => {
      for (const end = Date.now() + 30000; Date.now() < end; await sleep(50)) {
        if (log.includes('cannot open display')) return true;
        if (exited(child) || (await windowShown())) return false;
      }
      return false;
    };
    return { bus, log: () => log, stop, displayRefused };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Starts the program under WebKitWebDriver. Returns { driver, home, env, bus, status(), secondLaunch(args, env), stop() }.
// `desktop` names mocked desktop services started on the test's bus first (see lib/desktop), e.g. ['tray'].
// `home` (from makeHome) starts it on a home of an earlier start; stop() then leaves that home in place.
// `wrap` is a command that runs the whole session, e.g. ['taskset', '-c', '3'] to keep it on one core.
export async function startApp({ args = [], env = {}, prepare, desktop = [], home: given, wrap = [] } = {}) {
  const home = given ?? await makeHome();
  if (prepare) await prepare(home);
  const port = await freePort();
  const busFile = path.join(home.home, 'bus-address');
  const statusFile = path.join(home.home, 'exit-status');
  // On the home of an earlier start these files still hold that start's bus and exit status: a wait for this
  // start's exit would end at once, and the next start would begin while this program still writes its files.
  await rm(busFile, { force: true });
  await rm(statusFile, { force: true });
  const childEnv = baseEnv({
    ...home.env,
    ...env,
    QUENLOR_E2E_PROGRAM: PROGRAM,
    QUENLOR_E2E_STATUS_FILE: statusFile,
  });
  const [command, ...wrapped] = [...wrap, 'dbus-run-session'];
  const child = spawn(
    command,
    [...wrapped, `--config-file=${SESSION_CONF}`, '--', 'bash', '-c',
      'echo "$DBUS_SESSION_BUS_ADDRESS" >"$0"; exec "$2" "${@:3}" -- WebKitWebDriver --host=127.0.0.1 --port="$1"',
      busFile, String(port), DESKTOP, ...desktop],
    { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'], detached: true },
  );
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));

  const stop = async () => {
    // On a SIGTERM the program ends in order and writes its files (geometry, start screen, picture), and may
    // outlive the session's other processes: on a home that a later start uses again, the stop waits for it
    // (within a limit a busy machine meets), so that nothing of it lands in that start's files.
    const pid = given ? await programPid(home).catch(() => null) : null;
    if (!exited(child)) {
      killGroup(child, 'SIGTERM');
      const deadline = Date.now() + 3000;
      while (!exited(child) && Date.now() < deadline) await sleep(50);
      killGroup(child, 'SIGKILL');
    }
    if (pid) {
      const running = async () => (await readFile(`/proc/${pid}/environ`, 'latin1').catch(() => ''))
        .split('\0').includes(`QUENLOR_E2E_STATUS_FILE=${statusFile}`);
      for (const end = Date.now() + 30000; await running() && Date.now() < end;) await sleep(50);
      if (await running()) process.kill(pid, 'SIGKILL');
    }
    if (!given) await rm(home.home, { recursive: true, force: true });
  };

  try {
    // The desktop's services (Orca among them) start first, each within a limit of its own that fails the start
    // with its word: on a busy machine together they can take a minute or more.
    await waitFor(() => {
      if (exited(child)) throw new Error('the desktop services or WebKitWebDriver ended before WebKitWebDriver listened');
      return portOpen(port);
    }, 'WebKitWebDriver', 150000);
    const bus = (await waitFor(async () => (await readFile(busFile, 'utf8').catch(() => '')).trim(), 'the bus'));
    const executor = new http.Executor(new http.HttpClient(`http://127.0.0.1:${port}`));
    const caps = new webdriver.Capabilities({
      'webkitgtk:browserOptions': { binary: LAUNCH, args: ['--automation', ...args] },
    });
    // A program that never comes up (it could not start, or ended before it reached WebKitWebDriver) leaves
    // the session's creation waiting for good: the start fails after a limit that a busy machine meets.
    const driver = webdriver.WebDriver.createSession(executor, caps);
    const created = driver.getSession();
    created.catch(() => {}); // a late failure after the limit below is reported by the limit
    let limit;
    await Promise.race([
      created,
      new Promise((resolve, reject) => {
        limit = setTimeout(() => reject(new Error('the program did not come up under WebKitWebDriver within 180 s')), 180000);
      }),
    ]).finally(() => clearTimeout(limit));
    await driver.manage().setTimeouts({ script: 15000 });

    return {
      driver,
      home,
      bus,
      log: () => log,
      // The program's exit status once it has ended, else null.
      status: async () => {
        const text = await readFile(statusFile, 'utf8').catch(() => '');
        return text.trim() === '' ? null : Number(text.trim());
      },
      waitForExit: (timeoutMs = 20000) =>
        waitFor(async () => {
          const text = await readFile(statusFile, 'utf8').catch(() => '');
          return text.trim() === '' ? null : { status: Number(text.trim()) };
        }, 'the program to exit', timeoutMs),
      // A second launch of the program on the same bus, as a desktop would start it.
      secondLaunch: (extraArgs, extraEnv = {}) =>
        new Promise((resolve) => {
          const second = spawn(PROGRAM, extraArgs, {
            env: baseEnv({ ...home.env, ...env, ...extraEnv, DBUS_SESSION_BUS_ADDRESS: bus }),
            stdio: ['ignore', 'pipe', 'pipe'],
          });
          let out = '';
          second.stderr.on('data', (d) => (out += d));
          const timer = setTimeout(() => second.kill('SIGKILL'), 15000);
          second.on('exit', (code, sig) => {
            clearTimeout(timer);
            resolve({ status: code ?? sig, stderr: out });
          });
        }),
      stop: async () => {
        await Promise.race([driver.quit().catch(() => {}), sleep(3000)]);
        await stop();
      },
    };
  } catch (e) {
    await stop();
    e.message += `\n--- WebKitWebDriver and program output ---\n${log}`;
    throw e;
  }
}

// One program for all tests of a file: started, with its page loaded, before the first test and stopped after the
// last. Returns at once an object that receives startApp's members (driver, home, stop, ...) when it has started.
// `options` are startApp's, or a function that gives them (called when the program starts).
export function startAppForFile(options = {}) {
  const app = {};
  before(async () => {
    Object.assign(app, await startApp(typeof options === 'function' ? await options() : options));
    await waitForPage(app.driver);
  });
  after(async () => {
    await app.stop?.();
  });
  return app;
}

// Calls the bridge from the page and returns {ok, value} or {ok: false, error} without throwing.
export async function invoke(driver, command, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const [command, args] = [arguments[0], arguments[1]];
     if (!window.__QUENLOR__) { done({ ok: false, error: 'no bridge' }); return; }
     window.__QUENLOR__.invoke(command, args === null ? undefined : args).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error: typeof error === 'string' ? error : 'not a text: ' + String(error) }));`,
    command,
    args === undefined ? null : args,
  );
}

// Waits until the start page has loaded in the window.
export async function waitForPage(driver) {
  await driver.wait(async () => (await driver.executeScript('return document.readyState')) === 'complete', 15000);
}

// The web view takes its language from the process's locale, which must exist: the locales named (as
// "de_DE.UTF-8") are compiled into a directory of the test file's own (LOCPATH), so the machine needs no
// generated locales. Registers the hooks that make and remove it; the function returned gives its path.
export function compiledLocales(envs) {
  let dir;
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'quenlor-e2e-locales-'));
    for (const env of envs) {
      const [name] = env.split('.');
      await promisify(execFile)('localedef', ['-i', name, '-f', 'UTF-8', path.join(dir, env)]);
    }
  });
  after(async () => {
    if (dir) await rm(dir, { recursive: true, force: true });
  });
  return () => dir;
}
