// The window's key handler of the mail screen: the keys of the key map (lib/keymap) answered anywhere in the
// window outside text fields.
import { useEffect, useRef } from "react";
import { isEditableTarget, windowKey, type KeyEventLike, type ShortcutContext } from "../lib/keymap";

export type { ShortcutContext } from "../lib/keymap";

export interface KeyLike extends KeyEventLike {
  target: EventTarget | null;
  preventDefault(): void;
}

/** Answers one key press with the key map's window rows; nothing answers while a dialog or the composer is open. */
export function handleShortcut(e: KeyLike, ctx: ShortcutContext): void {
  if (ctx.blocked) return;
  const found = windowKey(e);
  if (!found || !found.chord.run) return;
  if (!found.row.inFields && isEditableTarget(e.target)) return;
  if (found.chord.run(ctx) !== "pass") e.preventDefault();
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
