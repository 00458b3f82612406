// Single keys of the mail screen, answered anywhere in the window outside text fields.
import { useEffect, useRef } from "react";
import type { BulkAction, MessageDetail } from "../lib/model";
import type { Thread } from "../lib/threads";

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

/** What the key handler needs of the mail screen, as it is now. */
export interface ShortcutContext {
  /** The composer, the settings dialog or the shortcuts overview is open: no key does anything. */
  blocked: boolean;
  threads: readonly Thread[];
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
  /** Absent while the screen has no such function: the key is then swallowed and does nothing. */
  openSettings?: () => void;
  composeNew?: () => void;
  startReply?: (detail: MessageDetail, all: boolean) => void;
  startForward?: (detail: MessageDetail) => void;
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey?: boolean;
  target: EventTarget | null;
  preventDefault(): void;
}

type Command = (ctx: ShortcutContext) => void;

function move(ctx: ShortcutContext, step: number): void {
  const { threads, focusedThread } = ctx;
  if (threads.length === 0) return;
  const at = focusedThread ? threads.findIndex((c) => c.id === focusedThread.id) : -1;
  const to = Math.min(threads.length - 1, Math.max(0, at + step));
  ctx.openThread(threads[to]);
}

const COMMANDS: ReadonlyMap<string, Command> = new Map(Object.entries({
  c: (ctx) => ctx.composeNew?.(),
  r: (ctx) => ctx.latestDetail && ctx.startReply?.(ctx.latestDetail, false),
  a: (ctx) => ctx.latestDetail && ctx.startReply?.(ctx.latestDetail, true),
  f: (ctx) => ctx.latestDetail && ctx.startForward?.(ctx.latestDetail),
  e: (ctx) => ctx.canArchive && ctx.runBulk({ kind: "archive" }),
  Delete: (ctx) => ctx.runBulk({ kind: "delete" }),
  "#": (ctx) => ctx.runBulk({ kind: "delete" }),
  j: (ctx) => move(ctx, 1),
  k: (ctx) => move(ctx, -1),
  "/": (ctx) => ctx.focusSearch(),
  u: (ctx) => {
    const targets = ctx.actionTargets();
    if (targets.length > 0) ctx.runBulk({ kind: "seen", value: targets.some((c) => c.unread > 0) });
  },
  s: (ctx) => {
    const targets = ctx.actionTargets();
    if (targets.length > 0) ctx.runBulk({ kind: "flagged", value: !targets.every((c) => c.flagged) });
  },
  "?": (ctx) => ctx.openOverview(),
  Escape: (ctx) => ctx.clearSelection(),
} satisfies Record<string, Command>));

/** Answers one key press; letters typed with Shift or Caps Lock do nothing, "?" and "#" do. */
export function handleShortcut(e: KeyLike, ctx: ShortcutContext): void {
  if (ctx.blocked) return;
  if ((e.ctrlKey || e.metaKey) && e.key === ",") {
    e.preventDefault();
    ctx.openSettings?.();
    return;
  }
  if (isEditableTarget(e.target)) return;
  // Ctrl+Z outside text fields: the notice's undo, reached without a pointer while the notice stands
  if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.key === "z" || e.key === "Z")) {
    if (ctx.undo?.()) e.preventDefault();
    return;
  }
  if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.key === "a" || e.key === "A")) {
    if (ctx.selectAll) {
      e.preventDefault();
      ctx.selectAll();
    }
    return;
  }
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const key = e.key;
  if (typeof key !== "string" || key === "") return;
  const command = COMMANDS.get(key) ?? COMMANDS.get(key.toLowerCase());
  if (!command) return;
  if (key.length > 1 || key === key.toLowerCase() || key === "?" || key === "#") {
    e.preventDefault();
    command(ctx);
  }
}

/** Listens for key presses on the window while the calling component is shown, always with its latest context. */
export function useShortcuts(ctx: ShortcutContext): void {
  const latest = useRef(ctx);
  latest.current = ctx;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => handleShortcut(e, latest.current);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
