// The shell's bridge object, as the page finds it when the script loads.
//
// The native shell's bootstrap script installs `window.__QUENLOR__` before the page's own script runs.
// Without it (the page opened in an ordinary browser) every call is rejected and nothing is subscribed.

export interface ShellEvent<T = unknown> {
  event: string;
  id?: number;
  payload: T;
}

export type Unlisten = () => void | Promise<void>;

export interface ShellBridge {
  /** Invokes a named command; resolves with its JSON reply, rejects with the error text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to one event name; resolves once the shell has registered the listener. */
  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten>;
}

declare global {
  // eslint-disable-next-line no-var
  var __QUENLOR__: ShellBridge | undefined;
}

const BRIDGE: ShellBridge | undefined = globalThis.__QUENLOR__ ?? undefined;

/** Fixed once: whether the page runs inside the shell. */
export const HAS_SHELL: boolean = BRIDGE != null;

const NO_SHELL = "Quenlor Mail läuft ohne Desktop-Anwendung";

/** Arguments travel as JSON: keys whose value is undefined are left out. */
function toJson(args: Record<string, unknown>): Record<string, unknown> {
  return JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!BRIDGE) return Promise.reject(NO_SHELL);
  try {
    return Promise.resolve(BRIDGE.invoke(command, toJson(args))) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten> {
  if (!BRIDGE) return Promise.reject(NO_SHELL);
  try {
    return Promise.resolve(BRIDGE.listen(event, handler));
  } catch (e) {
    return Promise.reject(e);
  }
}
