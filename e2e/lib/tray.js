// The program's tray as a tray host sees it over D-Bus (lib/tray.py), and the window as the X server sees it.
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const HERE = path.dirname(fileURLToPath(import.meta.url));
const TRAY = path.join(HERE, 'tray.py');

async function tray(bus, ...args) {
  const { stdout } = await run('/usr/bin/python3', [TRAY, ...args], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
    timeout: 10000,
  });
  return stdout.trim() === '' ? null : JSON.parse(stdout);
}

// The registered item's properties ({} when none is registered): Id, Title, Status, IconName, Menu, ...
export const trayItem = (bus) => tray(bus, 'item');
// The menu's entries: [{ id, label, type, visible, enabled }].
export const trayMenu = (bus) => tray(bus, 'menu');
// Clicks the entry with that label.
export const trayClick = (bus, label) => tray(bus, 'click', label);
// Calls a method of the item as a tray host does for a click: Activate (left), SecondaryActivate (middle),
// ContextMenu (right) or Scroll.
export const trayCall = (bus, method) => tray(bus, 'call', method);

// Whether the program's window is mapped on the display.
export async function windowVisible() {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Quenlor Mail$']);
    return stdout.trim() !== '';
  } catch {
    return false; // xdotool exits 1 when nothing matches
  }
}

// Presses the window's close button, as a window manager does (WM_DELETE_WINDOW).
export async function pressCloseButton() {
  await run('/usr/bin/python3', [path.join(HERE, 'wmclose.py')], { timeout: 10000 });
}

// Watches the launcher badge updates on the bus: { updates: [{ app, count, 'count-visible' }], stop() }.
export async function watchBadges(bus) {
  const child = spawn('/usr/bin/python3', [TRAY, 'badges'], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const updates = [];
  let buffered = '';
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      buffered += d;
      const lines = buffered.split('\n');
      buffered = lines.pop();
      for (const line of lines) {
        if (line === 'ready') resolve();
        else if (line) updates.push(JSON.parse(line));
      }
    });
    child.on('exit', () => reject(new Error('the badge watcher ended')));
  });
  return {
    updates,
    stop: async () => {
      if (child.exitCode !== null) return;
      child.kill();
      await new Promise((resolve) => child.on('exit', resolve));
    },
  };
}
