// Conversations built from the summaries at hand: reply links, then subject links to an anchor.
import { hasSubjectPrefix, threadSubject } from "./mailtext";
import type { MessageRef, MessageSummary } from "./model";

const SEP = "\u0001";

/** The identity of a message across the interface. */
export function messageKey(m: MessageRef): string {
  return `${m.accountId}${SEP}${m.folder}${SEP}${m.uid}`;
}

export interface Thread {
  /** The message key of the newest message. */
  id: string;
  /** Oldest first. */
  messages: MessageSummary[];
  latest: MessageSummary;
  unread: number;
  flagged: boolean;
  hasAttachments: boolean;
}

export function normalizeMessageId(id: string | undefined | null): string | undefined {
  if (id == null) return undefined;
  let s = id.trim();
  if (s.startsWith("<")) s = s.slice(1);
  if (s.endsWith(">")) s = s.slice(0, -1);
  s = s.toLowerCase();
  return s === "" ? undefined : s;
}

const collator = new Intl.Collator();

function toThread(messages: MessageSummary[]): Thread {
  const latest = messages[messages.length - 1];
  let unread = 0;
  let flagged = false;
  let hasAttachments = false;
  for (const m of messages) {
    if (!m.seen) unread++;
    if (m.flagged) flagged = true;
    if (m.hasAttachments) hasAttachments = true;
  }
  return { id: messageKey(latest), messages, latest, unread, flagged, hasAttachments };
}

export function buildThreads(summaries: readonly MessageSummary[]): Thread[] {
  const n = summaries.length;
  const parent = new Int32Array(n);
  for (let i = 0; i < n; i++) parent[i] = i;
  const find = (i: number): number => {
    let root = i;
    while (parent[root] !== root) root = parent[root];
    while (parent[i] !== root) {
      const next = parent[i];
      parent[i] = root;
      i = next;
    }
    return root;
  };
  const union = (a: number, b: number) => {
    const ra = find(a);
    const rb = find(b);
    if (ra !== rb) parent[ra] = rb;
  };

  const byId = new Map<string, number>();
  for (let i = 0; i < n; i++) {
    const id = normalizeMessageId(summaries[i].messageId);
    if (id !== undefined) byId.set(summaries[i].accountId + SEP + id, i);
  }

  for (let i = 0; i < n; i++) {
    const m = summaries[i];
    const link = (raw: string | undefined) => {
      const id = normalizeMessageId(raw);
      if (id === undefined) return;
      const j = byId.get(m.accountId + SEP + id);
      if (j !== undefined) union(i, j);
    };
    link(m.inReplyTo);
    for (const r of m.references ?? []) link(r);
  }

  const anchors = new Map<string, number>();
  for (let i = 0; i < n; i++) {
    const subject = threadSubject(summaries[i].subject);
    if (subject === "") continue;
    const key = summaries[i].accountId + SEP + subject;
    const anchor = anchors.get(key);
    if (anchor === undefined) {
      anchors.set(key, i);
    } else if (hasSubjectPrefix(summaries[i].subject) || hasSubjectPrefix(summaries[anchor].subject)) {
      union(i, anchor);
    }
  }

  const groups = new Map<number, MessageSummary[]>();
  for (let i = 0; i < n; i++) {
    const root = find(i);
    const group = groups.get(root);
    if (group) group.push(summaries[i]);
    else groups.set(root, [summaries[i]]);
  }

  const threads: Thread[] = [];
  for (const group of groups.values()) {
    group.sort((a, b) => collator.compare(a.date, b.date) || a.uid - b.uid);
    threads.push(toThread(group));
  }
  threads.sort((a, b) => collator.compare(b.latest.date, a.latest.date));
  return threads;
}

export function singleThreads(summaries: readonly MessageSummary[]): Thread[] {
  return [...summaries]
    .sort((a, b) => collator.compare(b.date, a.date))
    .map((m) => ({
      id: messageKey(m),
      messages: [m],
      latest: m,
      unread: m.seen ? 0 : 1,
      flagged: m.flagged,
      hasAttachments: m.hasAttachments,
    }));
}
