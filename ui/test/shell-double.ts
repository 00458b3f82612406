// A stand-in for the native shell's bridge object. Every invoke stays pending until the test releases it,
// one by one and in any order, so that tests can replay races between overlapping requests honestly.
//
//   const call = shell.next("mail_list");      // the oldest unsettled call of that command
//   call.resolve({ ok: true, data: page });     // or call.reject("text")
//   await settle();                             // let the interface react
//
// Commands can also be answered automatically with `shell.answer(command, fn)`; `shell.hold(command)` undoes
// that. Listeners are confirmed at once unless `shell.holdListens = true`, in which case
// `shell.nextListen(event).confirm()` does it.
import type { ShellBridge, ShellEvent, Unlisten } from "../src/lib/bridge";

export interface PendingCall {
  command: string;
  args: Record<string, unknown>;
  settled: boolean;
  resolve(value?: unknown): void;
  reject(reason: unknown): void;
}

export interface PendingListen {
  event: string;
  id: number;
  confirmed: boolean;
  confirm(): void;
  fail(reason?: unknown): void;
}

interface Listener {
  event: string;
  id: number;
  handler: (event: ShellEvent) => void;
}

export class ShellDouble implements ShellBridge {
  /** Every invoke in call order, settled or not. */
  calls: PendingCall[] = [];
  listens: PendingListen[] = [];
  /** Listener ids that the page has dropped, in order. */
  unlistened: number[] = [];
  holdListens = false;
  private listeners: Listener[] = [];
  private answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  private nextId = 1;

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: PendingCall = {
        command,
        args,
        settled: false,
        resolve: (value?: unknown) => {
          if (call.settled) throw new Error(`${command} already settled`);
          call.settled = true;
          resolve(value);
        },
        reject: (reason: unknown) => {
          if (call.settled) throw new Error(`${command} already settled`);
          call.settled = true;
          reject(reason);
        },
      };
      this.calls.push(call);
      const answer = this.answers.get(command);
      if (answer) {
        try {
          call.resolve(answer(args));
        } catch (e) {
          if (!call.settled) call.reject(e instanceof Error ? e.message : e);
        }
      }
    });
  }

  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const pending: PendingListen = {
        event,
        id,
        confirmed: false,
        confirm: () => {
          pending.confirmed = true;
          this.listeners.push({ event, id, handler });
          resolve(() => {
            this.listeners = this.listeners.filter((l) => l.id !== id);
            this.unlistened.push(id);
          });
        },
        fail: (reason?: unknown) => reject(reason ?? "listen refused"),
      };
      this.listens.push(pending);
      if (!this.holdListens) pending.confirm();
    });
  }

  /** Answers every future call of a command at once (a thrown error rejects it with its message). */
  answer(command: string, fn: (args: Record<string, unknown>) => unknown): void {
    this.answers.set(command, fn);
  }

  /** Leaves future calls of a command pending again (undoes `answer`). */
  hold(command: string): void {
    this.answers.delete(command);
  }

  /** Delivers an event to every confirmed listener of that name. */
  emit(event: string, payload: unknown): void {
    for (const l of [...this.listeners]) if (l.event === event) l.handler({ event, id: l.id, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.filter((l) => l.event === event).length;
  }

  /** Unsettled calls, optionally of one command, oldest first. */
  pending(command?: string): PendingCall[] {
    return this.calls.filter((c) => !c.settled && (command === undefined || c.command === command));
  }

  /** The oldest unsettled call (of one command); fails the test when there is none. */
  next(command?: string): PendingCall {
    const call = this.pending(command)[0];
    if (!call) throw new Error(`no pending call${command ? ` of ${command}` : ""}`);
    return call;
  }

  nextListen(event?: string): PendingListen {
    const l = this.listens.find((x) => !x.confirmed && (event === undefined || x.event === event));
    if (!l) throw new Error(`no pending listen${event ? ` for ${event}` : ""}`);
    return l;
  }

  reset(): void {
    this.calls = [];
    this.listens = [];
    this.unlistened = [];
    this.listeners = [];
    this.answers.clear();
    this.holdListens = false;
  }
}

/** The one double of a test file; `test/setup.ts` installs it before the interface's modules load. */
export const shell = new ShellDouble();

export function installShell(): ShellDouble {
  globalThis.__QUENLOR__ = shell;
  return shell;
}

/** Lets pending promise reactions and zero-delay timers run. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
