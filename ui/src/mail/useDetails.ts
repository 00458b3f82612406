// The loaded details of the messages opened, by message key: loaded once, kept while the screen lives.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../lib/api";
import type { MessageDetail, MessageRef, MessageSummary } from "../lib/model";
import type { Texts } from "../lib/texts";
import { messageKey } from "../lib/threads";
import { isMessageDetail, type DetailsEntry } from "../shared/widgets";

/** The three keys that every command naming a message receives. */
export function toMessageRef(m: MessageRef): MessageRef {
  return { accountId: m.accountId, folder: m.folder, uid: m.uid };
}

/**
 * `details` and `loadDetail`(summary), which asks for a message at most once (also while it is loading) and, when
 * an unread message has loaded, calls `onSeen`.
 */
export function useDetails(
  t: Texts,
  onSeen: (summary: MessageSummary, key: string) => void,
): { details: Record<string, DetailsEntry>; loadDetail(summary: MessageSummary): Promise<void> } {
  const [details, setDetails] = useState<Record<string, DetailsEntry>>({});
  // the entries as they are now, also between a change and the drawing that shows it
  const current = useRef(details);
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
    const r = await api.mail.get(toMessageRef(summary));
    if (!mounted.current) return;
    const stored: DetailsEntry = r.ok ? (r.data as MessageDetail) : { error: latest.current.t.errors[r.error] };
    current.current = { ...current.current, [key]: stored };
    setDetails((d) => ({ ...d, [key]: stored }));
    if (r.ok && !summary.seen) latest.current.onSeen(summary, key);
  }, []);

  return { details, loadDetail };
}
