// The short notices at the bottom of the mail screen: at most three stand, the oldest go first, and each
// may carry one action button (most often "Undo"). The queue belongs to the mail screen and dies with it.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";

export interface NoticeAction {
  label: string;
  run: () => void;
  /** The action takes back what the user just did: Ctrl+Z runs it while the notice stands. */
  undo?: boolean;
}

export interface Notice {
  id: string;
  text: string;
  /** "error": exclamation mark in the accent colour; "pending": a turning loader; absent: a check mark. */
  kind?: "error" | "pending";
  action?: NoticeAction;
  /** A second line: the specifics of a failure (which server, what it answered). */
  detail?: string;
  /**
   * A notice that counts down to a moment (milliseconds since the epoch): its text is this function of the
   * whole seconds left, drawn anew every second, and `text` is what assistive technology is told once.
   */
  countdown?: { until: number; text: (seconds: number) => string };
}

export type NoticeInput = Omit<Notice, "id">;

/** How long a notice stands unless the caller says otherwise. */
export const NOTICE_DURATION_MS = 4000;
/** How many notices stand at once. */
export const NOTICE_LIMIT = 3;

/** A random UUID where the web view offers one, else the decimal text of a random number. */
export function newId(): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  return typeof c?.randomUUID === "function" ? c.randomUUID() : String(Math.random());
}

export interface Notices {
  /** Adds a notice and returns its new id; it goes after `durationMs` (0: it stays until dismissed). */
  showNotice(notice: NoticeInput, durationMs?: number): string;
  /** Adds a notice under an id of the caller's (e.g. a send's operation id), with no time-out. */
  putNotice(id: string, notice: NoticeInput): void;
  /** Changes a standing notice in place; a key given as undefined (e.g. `action`) is removed. Absent: nothing. */
  updateNotice(id: string, changes: Partial<NoticeInput>): void;
  /** Removes the notice with that id, if it still stands. */
  dismissNotice(id: string): void;
}

/** The new list after adding one notice: its last two predecessors followed by it. */
export function pushNotice(list: readonly Notice[], notice: Notice): Notice[] {
  const others = list.filter((n) => n.id !== notice.id);
  return [...others.slice(Math.max(0, others.length - (NOTICE_LIMIT - 1))), notice];
}

/**
 * The mail screen's notice queue: the standing notices (oldest first) and the functions that change them,
 * which keep their identity for the screen's whole life. Pending time-outs are cancelled when it goes.
 */
export function useNoticeQueue(): { list: Notice[]; notices: Notices } {
  const [list, setNotices] = useState<Notice[]>([]);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const pending = timers.current;
    return () => {
      alive.current = false;
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  const dismissNotice = useCallback((id: string) => {
    setNotices((l) => (l.some((n) => n.id === id) ? l.filter((n) => n.id !== id) : l));
  }, []);

  const putNotice = useCallback((id: string, notice: NoticeInput) => {
    setNotices((l) => pushNotice(l, { ...notice, id }));
  }, []);

  const showNotice = useCallback(
    (notice: NoticeInput, durationMs: number = NOTICE_DURATION_MS) => {
      const id = newId();
      setNotices((l) => pushNotice(l, { ...notice, id }));
      if (durationMs !== 0 && alive.current) {
        const timer = setTimeout(() => {
          timers.current.delete(timer);
          dismissNotice(id);
        }, durationMs);
        timers.current.add(timer);
      }
      return id;
    },
    [dismissNotice],
  );

  const updateNotice = useCallback((id: string, changes: Partial<NoticeInput>) => {
    setNotices((l) => (l.some((n) => n.id === id) ? l.map((n) => (n.id === id ? { ...n, ...changes, id } : n)) : l));
  }, []);

  const notices = useMemo(
    () => ({ showNotice, putNotice, updateNotice, dismissNotice }),
    [showNotice, putNotice, updateNotice, dismissNotice],
  );
  return { list, notices };
}

const ignore: Notices = {
  showNotice: () => "",
  putNotice: () => undefined,
  updateNotice: () => undefined,
  dismissNotice: () => undefined,
};

/** The newest standing notice whose action takes something back, if any. */
export function latestUndo(list: readonly Notice[]): Notice | undefined {
  for (let i = list.length - 1; i >= 0; i--) if (list[i].action?.undo) return list[i];
  return undefined;
}

/** The mail screen's queue for the components drawn inside it. Outside the mail screen notices go nowhere. */
export const NoticesContext = createContext<Notices>(ignore);

export function useNotices(): Notices {
  return useContext(NoticesContext);
}
