// The program's native windows (its dialogs) seen and typed into through the X server, as a user would.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { sleep } from './app.js';

const run = promisify(execFile);

// The visible windows of the program, oldest first.
export const windows = async () =>
  (await run('xdotool', ['search', '--onlyvisible', '--class', 'quenlor-mail']).catch(() => ({ stdout: '' })))
    .stdout.split('\n').filter(Boolean);

// The newest visible window of the program other than those already known: the dialog that just opened.
export async function dialogWindow(known, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const ids = (await windows()).filter((id) => !known.includes(id));
    if (ids.length) return ids[ids.length - 1];
    await sleep(50);
  }
  throw new Error('no dialog appeared');
}

// Waits until the window is no longer visible.
export async function gone(id, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (!(await windows()).includes(id)) return;
    await sleep(50);
  }
  throw new Error(`window ${id} stayed open`);
}

export async function focus(id) {
  await run('xdotool', ['windowfocus', '--sync', id]);
}

// Keys ('Return', 'ctrl+l') and texts ({ type: '...' }) in order, into the focused window.
export async function keys(...list) {
  for (const k of list) {
    if (typeof k === 'string') await run('xdotool', ['key', '--clearmodifiers', k]);
    else await run('xdotool', ['type', '--delay', '20', k.type]);
    await sleep(300);
  }
}
