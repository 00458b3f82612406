// The loaded details of the messages opened, by message key: loaded once, kept while the screen lives.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../lib/api";
import type { MessageDetail, MessageRef, MessageSummary } from "../lib/model";
import { mailFailureText, type Texts } from "../lib/texts";
import { messageKey } from "../lib/threads";
import { newId } from "../shared/notices";
import { isMessageDetail, type DetailsEntry } from "../shared/widgets";

/** The three keys that every command naming a message receives. */
export function toMessageRef(m: MessageRef): MessageRef {
  return { accountId: m.accountId, folder: m.folder, uid: m.uid };
}

/**
 * `details`; `loadDetail`(summary), which asks for a message at most once (also while it is loading) and, when
 * an unread message has loaded, calls `onSeen`; and `cancelLoads`(keep), which calls off the loads of every
 * message not in `keep` (a message closed before it came: the core stops reading it, and opening it again asks
 * anew).
 */
export function useDetails(
  t: Texts,
  onSeen: (summary: MessageSummary, key: string) => void,
): {
  details: Record<string, DetailsEntry>;
  loadDetail(summary: MessageSummary): Promise<void>;
  cancelLoads(keep: ReadonlySet<string>): void;
} {
  const [details, setDetails] = useState<Record<string, DetailsEntry>>({});
  // the entries as they are now, also between a change and the drawing that shows it
  const current = useRef(details);
  // the loads under way, by message key: the id that cancels each
  const loading = useRef(new Map<string, string>());
  const latest = useRef({ t, onSeen });
  latest.current = { t, onSeen };
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const loadDetail = useCallback(async (summary: MessageSummary) => {
    const key = messageKey(summary);
    const entry = current.current[key];
    if (entry && (isMessageDetail(entry) || "loading" in entry)) return;
    const mark = { loading: true } as const;
    current.current = { ...current.current, [key]: mark };
    setDetails((d) => ({ ...d, [key]: mark }));
    const op = newId();
    loading.current.set(key, op);
    const r = await api.mail.get(toMessageRef(summary), op);
    if (loading.current.get(key) === op) loading.current.delete(key);
    // called off meanwhile: its entry is gone, or a later load's stands
    if (!mounted.current || current.current[key] !== mark) return;
    const stored: DetailsEntry = r.ok ? (r.data as MessageDetail) : { error: mailFailureText(latest.current.t, r.error, r.detail) };
    current.current = { ...current.current, [key]: stored };
    setDetails((d) => ({ ...d, [key]: stored }));
    if (r.ok && !summary.seen) latest.current.onSeen(summary, key);
  }, []);

  const cancelLoads = useCallback((keep: ReadonlySet<string>) => {
    const gone = [...loading.current.keys()].filter((key) => !keep.has(key));
    if (gone.length === 0) return;
    const next = { ...current.current };
    for (const key of gone) {
      void api.mail.undo(loading.current.get(key) ?? "");
      loading.current.delete(key);
      delete next[key];
    }
    current.current = next;
    setDetails((d) => {
      const left = { ...d };
      for (const key of gone) delete left[key];
      return left;
    });
  }, []);

  return { details, loadDetail, cancelLoads };
}
