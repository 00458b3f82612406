// The one key map of the mail screen: which key does what, who answers it, and how the overview names it. The
// window's key handler (mail/shortcuts) acts on the rows answered by the window; the overview's rows, the text
// tables' `shortcutList`, are drawn from the listed rows in this order.
import type { BulkAction, MessageDetail } from "./model";
import type { Rows } from "./rows";
import type { Thread } from "./threads";

/** What the key handler needs of the mail screen, as it is now. */
export interface ShortcutContext {
  /** The composer, the settings dialog or the shortcuts overview is open: no key does anything. */
  blocked: boolean;
  threads: Rows<Thread>;
  focusedThread: Thread | undefined;
  /** The loaded detail of the focused conversation's newest message, if loaded. */
  latestDetail: MessageDetail | undefined;
  /** The selected account has an archive folder and the folder shown is not it. */
  canArchive: boolean;
  actionTargets(): Thread[];
  runBulk(action: BulkAction): void;
  openThread(thread: Thread): void;
  focusSearch(): void;
  clearSelection(): void;
  openOverview(): void;
  /** Takes back the newest action whose notice still offers it; false when none does. */
  undo?: () => boolean;
  /** Selects every conversation of the list shown. */
  selectAll?: () => void;
  /**
   * Present while the list has older messages to load: moving down from its last row loads the older page and
   * then opens the conversation after that row.
   */
  loadOlder?: () => void;
  /** Absent while the screen has no such function: the key is then swallowed and does nothing. */
  openSettings?: () => void;
  composeNew?: () => void;
  startReply?: (detail: MessageDetail, all: boolean) => void;
  startForward?: (detail: MessageDetail) => void;
}

/**
 * A window key's action. It returns "pass" when it leaves the key to the page (its default is then not
 * prevented); any other key it answers is swallowed, even when the screen cannot do what it names right now.
 */
export type KeyCommand = (ctx: ShortcutContext) => void | "pass";

/** One key: its key value (a letter in lower case) and whether Ctrl (or Meta) or Shift is held with it. */
export interface Chord {
  key: string;
  ctrl?: boolean;
  shift?: boolean;
  /** The window's action on this key; absent on the keys of a widget (`KeyRow.answeredBy`). */
  run?: KeyCommand;
}

export type ShortcutAction =
  | "compose"
  | "reply"
  | "replyAll"
  | "forward"
  | "archive"
  | "delete"
  | "undo"
  | "nextPrevious"
  | "search"
  | "readUnread"
  | "flag"
  | "extendSelection"
  | "toggleSelection"
  | "selectAll"
  | "send"
  | "settings"
  | "overview"
  | "clearSelection";

export interface KeyRow {
  action: ShortcutAction;
  /** The keys of the row, shown joined by " / ". */
  chords: readonly Chord[];
  /** The window answers the row's keys; the list and the composer answer their own while they have the focus. */
  answeredBy: "window" | "list" | "composer";
  /** Also answered while a text field has the focus. */
  inFields?: boolean;
  /** Left out of the overview. */
  unlisted?: boolean;
}

function move(ctx: ShortcutContext, step: number): void {
  const { threads, focusedThread } = ctx;
  if (threads.length === 0) return;
  const at = focusedThread ? threads.findIndex((c) => c.id === focusedThread.id) : -1;
  if (step > 0 && at === threads.length - 1 && ctx.loadOlder) {
    ctx.loadOlder();
    return;
  }
  const to = Math.min(threads.length - 1, Math.max(0, at + step));
  ctx.openThread(threads.at(to)!);
}

const remove: KeyCommand = (ctx) => ctx.runBulk({ kind: "delete" });

export const KEY_MAP: readonly KeyRow[] = [
  { action: "compose", answeredBy: "window", chords: [{ key: "c", run: (ctx) => ctx.composeNew?.() }] },
  {
    action: "reply",
    answeredBy: "window",
    chords: [{ key: "r", run: (ctx) => void (ctx.latestDetail && ctx.startReply?.(ctx.latestDetail, false)) }],
  },
  {
    action: "replyAll",
    answeredBy: "window",
    chords: [{ key: "a", run: (ctx) => void (ctx.latestDetail && ctx.startReply?.(ctx.latestDetail, true)) }],
  },
  {
    action: "forward",
    answeredBy: "window",
    chords: [{ key: "f", run: (ctx) => void (ctx.latestDetail && ctx.startForward?.(ctx.latestDetail)) }],
  },
  {
    action: "archive",
    answeredBy: "window",
    chords: [{ key: "e", run: (ctx) => void (ctx.canArchive && ctx.runBulk({ kind: "archive" })) }],
  },
  {
    action: "delete",
    answeredBy: "window",
    chords: [
      { key: "Delete", run: remove },
      { key: "#", run: remove },
    ],
  },
  {
    // outside text fields: the notice's undo, reached without a pointer while the notice stands
    action: "undo",
    answeredBy: "window",
    chords: [{ key: "z", ctrl: true, run: (ctx) => (ctx.undo?.() ? undefined : "pass") }],
  },
  {
    action: "nextPrevious",
    answeredBy: "window",
    chords: [
      { key: "j", run: (ctx) => move(ctx, 1) },
      { key: "k", run: (ctx) => move(ctx, -1) },
    ],
  },
  { action: "search", answeredBy: "window", chords: [{ key: "/", run: (ctx) => ctx.focusSearch() }] },
  {
    action: "readUnread",
    answeredBy: "window",
    chords: [
      {
        key: "u",
        run: (ctx) => {
          const targets = ctx.actionTargets();
          if (targets.length > 0) ctx.runBulk({ kind: "seen", value: targets.some((c) => c.unread > 0) });
        },
      },
    ],
  },
  {
    action: "flag",
    answeredBy: "window",
    chords: [
      {
        key: "s",
        run: (ctx) => {
          const targets = ctx.actionTargets();
          if (targets.length > 0) ctx.runBulk({ kind: "flagged", value: !targets.every((c) => c.flagged) });
        },
      },
    ],
  },
  {
    action: "extendSelection",
    answeredBy: "list",
    chords: [
      { key: "ArrowUp", shift: true },
      { key: "ArrowDown", shift: true },
    ],
  },
  { action: "toggleSelection", answeredBy: "list", chords: [{ key: " ", ctrl: true }] },
  {
    action: "selectAll",
    answeredBy: "window",
    chords: [
      {
        key: "a",
        ctrl: true,
        run: (ctx) => {
          if (!ctx.selectAll) return "pass";
          ctx.selectAll();
        },
      },
    ],
  },
  { action: "send", answeredBy: "composer", chords: [{ key: "Enter", ctrl: true }] },
  {
    action: "settings",
    answeredBy: "window",
    inFields: true,
    chords: [{ key: ",", ctrl: true, run: (ctx) => ctx.openSettings?.() }],
  },
  { action: "overview", answeredBy: "window", chords: [{ key: "?", run: (ctx) => ctx.openOverview() }] },
  {
    action: "clearSelection",
    answeredBy: "window",
    unlisted: true,
    chords: [{ key: "Escape", run: (ctx) => ctx.clearSelection() }],
  },
];

/** The parts of a key event that the key map reads. */
export interface KeyEventLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey?: boolean;
}

const isLetter = (key: string) => /^[a-z]$/i.test(key);

/**
 * Whether a window key event is this chord. Without Ctrl, Meta and Alt the key value must be the chord's own, so
 * a letter typed with Shift or Caps Lock (upper case) is none, while "?" and "#", which need Shift on many
 * layouts, are. With Ctrl or Meta a letter is taken in either case but not with Shift or Alt; Ctrl+, is taken
 * with any other modifier.
 */
export function chordMatches(chord: Chord, e: KeyEventLike): boolean {
  if (typeof e.key !== "string" || e.key === "") return false;
  if (!chord.ctrl) return !e.ctrlKey && !e.metaKey && !e.altKey && e.key === chord.key;
  if (!e.ctrlKey && !e.metaKey) return false;
  if (!isLetter(chord.key)) return e.key === chord.key;
  return !e.altKey && !e.shiftKey && e.key.toLowerCase() === chord.key;
}

/** The window's row and chord for a key event, if the window answers it. */
export function windowKey(e: KeyEventLike): { row: KeyRow; chord: Chord } | undefined {
  for (const row of KEY_MAP) {
    if (row.answeredBy !== "window") continue;
    const chord = row.chords.find((c) => chordMatches(c, e));
    if (chord) return { row, chord };
  }
  return undefined;
}

/** A language's names of the modifiers and of the keys whose value is not what their cap shows. */
export interface KeyNames {
  ctrl: string;
  shift: string;
  keys: Readonly<Record<string, string>>;
}

const ARROWS: Readonly<Record<string, string>> = { ArrowUp: "↑", ArrowDown: "↓" };

/** A chord as its key cap reads: "Strg+Z", "Umschalt+↑", "Entf", "?". */
export function chordLabel(chord: Chord, names: KeyNames): string {
  const key = names.keys[chord.key] ?? ARROWS[chord.key] ?? (isLetter(chord.key) ? chord.key.toUpperCase() : chord.key);
  return `${chord.ctrl ? `${names.ctrl}+` : ""}${chord.shift ? `${names.shift}+` : ""}${key}`;
}

/** The overview's rows in one language: (keys, action) for every listed row of the key map, in its order. */
export function shortcutRows(
  names: KeyNames,
  actions: Readonly<Record<Exclude<ShortcutAction, "clearSelection">, string>>,
): ReadonlyArray<readonly [string, string]> {
  return KEY_MAP.filter((row) => !row.unlisted).map(
    (row) =>
      [row.chords.map((c) => chordLabel(c, names)).join(" / "), actions[row.action as keyof typeof actions]] as const,
  );
}

/** Whether key presses on this element type text: inputs, text areas, selects and edited content. */
export function isEditableTarget(target: EventTarget | null | undefined): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const el = target as HTMLElement;
  const tag = el.tagName.toLowerCase();
  if (tag === "input" || tag === "textarea" || tag === "select") return true;
  if (typeof el.isContentEditable === "boolean") return el.isContentEditable;
  // where isContentEditable is missing, the attribute on the element or an ancestor tells
  return el.closest?.('[contenteditable=""], [contenteditable="true" i], [contenteditable="plaintext-only" i]') != null;
}
