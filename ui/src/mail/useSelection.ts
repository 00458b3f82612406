// Which conversation has the focus (the reader shows it) and which are selected; both start afresh with every
// new view of the list. A message that an event asks to open gets the focus as soon as the list holds it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { MessageRef } from "../lib/model";
import { indexNear, type Rows } from "../lib/rows";
import { messageKey, type Thread } from "../lib/threads";
import type { MailView } from "./useMailView";

export interface Selection {
  /** The key of a message of the focused conversation. */
  focusedKey: string | undefined;
  setFocusedKey(key: string | undefined): void;
  focusedThread: Thread | undefined;
  selection: ReadonlySet<string>;
  setSelection(selection: ReadonlySet<string>): void;
  /** Focuses the conversation holding this message once the list holds it. */
  focusWhenListed(ref: MessageRef): void;
}

export function useSelection(threads: Rows<Thread>, view: MailView): Selection {
  const [focusedKey, setFocusedKey] = useState<string | undefined>();
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const pendingOpen = useRef<MessageRef | undefined>(undefined);

  // Only a new view starts afresh: a row opened before the screen's effects ran (a click on the start screen's
  // drawing, handed over with the first drawing) stays open.
  const shownView = useRef(view);
  useEffect(() => {
    if (shownView.current === view) return;
    shownView.current = view;
    setSelection(new Set());
    setFocusedKey(undefined);
  }, [view]);

  // Where the focused conversation stood in the list before: an older page leaves it there.
  const [focusedAt] = useState({ index: -1 });
  const focusedThread = useMemo(() => {
    if (focusedKey === undefined) return undefined;
    const i = indexNear(threads, (c) => c.messages.some((m) => messageKey(m) === focusedKey), focusedAt.index);
    if (i < 0) return undefined;
    focusedAt.index = i;
    return threads.at(i);
  }, [threads, focusedKey, focusedAt]);

  useEffect(() => {
    const ref = pendingOpen.current;
    if (!ref) return;
    const hit = threads.find((c) =>
      c.messages.some((m) => m.accountId === ref.accountId && m.uid === ref.uid && m.folder === ref.folder),
    );
    if (!hit) return;
    pendingOpen.current = undefined;
    setFocusedKey(messageKey(hit.latest));
  }, [threads]);

  const focusWhenListed = useCallback((ref: MessageRef) => {
    pendingOpen.current = ref;
  }, []);

  return { focusedKey, setFocusedKey, focusedThread, selection, setSelection, focusWhenListed };
}
