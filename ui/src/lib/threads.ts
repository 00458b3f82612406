// Conversations built from the summaries at hand: reply links, then subject links to an anchor.
import { hasSubjectPrefix, threadSubject } from "./mailtext";
import type { MessageRef, MessageSummary } from "./model";
import { RowList, type Rows } from "./rows";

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

/**
 * The conversations of a list together with what building them learned, so that a list that grows at its end
 * (older pages) is threaded by its new messages alone: `threadsOf`(longer list, conversations, previous) costs
 * what the added messages cost, not what the list holds.
 */
export interface Conversations {
  /** Newest conversation first. */
  readonly threads: RowList<Thread>;
  /** Internal: what the next call extends. */
  readonly state: ThreadState;
}

interface ThreadState {
  conversations: boolean;
  /** The summaries indexed so far (the list's first and last ones tell that a longer list continues it). */
  count: number;
  first: MessageSummary | undefined;
  last: MessageSummary | undefined;
  /** Set once a later call has extended this state (its tables belong to that call now). */
  spent: boolean;
  parent: number[];
  summaries: MessageSummary[];
  /** Message-ID (with the account) to the last message holding it. */
  byId: Map<string, number>;
  /** Message-ID (with the account) to the messages that refer to it. */
  referrers: Map<string, number[]>;
  /** Thread subject (with the account) to the first message holding it. */
  anchors: Map<string, number>;
  /** Each conversation's root and its first message in list order. */
  rootOf: Map<Thread, number>;
  firstOf: Map<Thread, number>;
  threadOf: Map<number, Thread>;
}

/** Conversations newest first, ties in list order; built afresh or, for a list that continues `previous`, extended. */
export function threadsOf(summaries: Rows<MessageSummary>, conversations: boolean, previous?: Conversations): Conversations {
  const prev = previous?.state;
  const continues =
    prev !== undefined &&
    !prev.spent &&
    prev.conversations === conversations &&
    prev.count > 0 &&
    summaries.length > prev.count &&
    summaries.at(0) === prev.first &&
    summaries.at(prev.count - 1) === prev.last;
  let state: ThreadState;
  let threads: RowList<Thread>;
  if (continues) {
    prev.spent = true;
    state = { ...prev, spent: false };
    threads = previous!.threads;
  } else {
    state = {
      conversations,
      count: 0,
      first: undefined,
      last: undefined,
      spent: false,
      parent: [],
      summaries: [],
      byId: new Map(),
      referrers: new Map(),
      anchors: new Map(),
      rootOf: new Map(),
      firstOf: new Map(),
      threadOf: new Map(),
    };
    threads = RowList.empty();
  }
  return { threads: add(state, threads, summaries), state };
}

/** Indexes the summaries after the state's count; the conversations, a new list (`shown` stays as it is). */
function add(st: ThreadState, shown: RowList<Thread>, list: Rows<MessageSummary>): RowList<Thread> {
  const from = st.count;
  const n = list.length;
  const { parent } = st;
  for (const m of list.slice(from)) {
    parent.push(parent.length);
    st.summaries.push(m);
  }
  // Read from here on: the same rows as the list, in an array indexed alike.
  const summaries = st.summaries;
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
  // The conversations of earlier messages that a new one joins: taken out, rebuilt with it below.
  const touched = new Set<Thread>();
  const union = (a: number, b: number) => {
    for (const x of [a, b]) {
      if (x < from) {
        const t = st.threadOf.get(find(x));
        if (t) touched.add(t);
      }
    }
    const ra = find(a);
    const rb = find(b);
    if (ra !== rb) parent[ra] = rb;
  };

  if (st.conversations) {
    const idKey = (m: MessageSummary, raw: string | undefined | null) => {
      const id = normalizeMessageId(raw);
      return id === undefined ? undefined : m.accountId + SEP + id;
    };
    for (let i = from; i < n; i++) {
      const key = idKey(summaries[i], summaries[i].messageId);
      if (key !== undefined) st.byId.set(key, i);
    }
    for (let i = from; i < n; i++) {
      const m = summaries[i];
      const link = (raw: string | undefined) => {
        const key = idKey(m, raw);
        if (key === undefined) return;
        const refs = st.referrers.get(key);
        if (refs) refs.push(i);
        else st.referrers.set(key, [i]);
        const j = st.byId.get(key);
        if (j !== undefined) union(i, j);
      };
      link(m.inReplyTo);
      for (const r of m.references ?? []) link(r);
    }
    // Earlier messages that refer to a new one.
    for (let j = from; j < n; j++) {
      const key = idKey(summaries[j], summaries[j].messageId);
      if (key === undefined || st.byId.get(key) !== j) continue;
      for (const i of st.referrers.get(key) ?? []) if (i < from) union(i, j);
    }
    for (let i = from; i < n; i++) {
      const subject = threadSubject(summaries[i].subject);
      if (subject === "") continue;
      const key = summaries[i].accountId + SEP + subject;
      const anchor = st.anchors.get(key);
      if (anchor === undefined) {
        st.anchors.set(key, i);
      } else if (hasSubjectPrefix(summaries[i].subject) || hasSubjectPrefix(st.summaries[anchor].subject)) {
        union(i, anchor);
      }
    }
  }

  // New groups: the touched conversations' messages and the new messages, by root. The largest touched
  // conversation's messages are already in order: the rest are put into them.
  const groups = new Map<number, { first: number; base: MessageSummary[]; extra: MessageSummary[] }>();
  let threads = shown;
  for (const t of touched) {
    const root = find(st.rootOf.get(t)!);
    const first = st.firstOf.get(t)!;
    const g = groups.get(root);
    if (!g) groups.set(root, { first, base: t.messages, extra: [] });
    else {
      g.first = Math.min(g.first, first);
      const [big, small] = t.messages.length > g.base.length ? [t.messages, g.base] : [g.base, t.messages];
      g.base = big;
      g.extra.push(...small);
    }
    threads = remove(st, threads, t);
  }
  for (let i = from; i < n; i++) {
    const root = find(i);
    const g = groups.get(root);
    if (g) g.extra.push(summaries[i]);
    else groups.set(root, { first: i, base: [], extra: [summaries[i]] });
  }

  const fresh: Thread[] = [];
  for (const [root, g] of groups) {
    const t = toThread(inOrder(g.base, g.extra));
    st.rootOf.set(t, root);
    st.firstOf.set(t, g.first);
    st.threadOf.set(root, t);
    fresh.push(t);
  }
  fresh.sort((a, b) => order(st, a, b));
  let out: RowList<Thread>;
  if (threads.length === 0 || order(st, threads.at(-1)!, fresh[0]) < 0) {
    // A whole list, or a page whose conversations all come after those shown (as older pages mostly do).
    out = threads.concat(fresh);
  } else {
    out = threads;
    for (const t of fresh) out = out.insert(position(st, out, t), t);
  }
  st.count = n;
  st.first = summaries[0];
  st.last = summaries[n - 1];
  return out;
}

const oldestFirst = (a: MessageSummary, b: MessageSummary) => collator.compare(a.date, b.date) || a.uid - b.uid;

/** A conversation's messages oldest first (uid on equal dates): `extra` put into `sorted`, a new array. */
function inOrder(sorted: MessageSummary[], extra: MessageSummary[]): MessageSummary[] {
  if (extra.length > 32 || sorted.length === 0) return [...sorted, ...extra].sort(oldestFirst);
  const out = sorted.slice();
  for (const m of extra) {
    let lo = 0;
    let hi = out.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (oldestFirst(out[mid], m) < 0) lo = mid + 1;
      else hi = mid;
    }
    out.splice(lo, 0, m);
  }
  return out;
}

/** Newest first; of equal dates the one whose first message comes first in the list. */
function order(st: ThreadState, a: Thread, b: Thread): number {
  return collator.compare(b.latest.date, a.latest.date) || st.firstOf.get(a)! - st.firstOf.get(b)!;
}

/** Where `t` belongs in the sorted list (binary search). */
function position(st: ThreadState, threads: RowList<Thread>, t: Thread): number {
  let lo = 0;
  let hi = threads.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (order(st, threads.at(mid)!, t) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The list without `t`. */
function remove(st: ThreadState, threads: RowList<Thread>, t: Thread): RowList<Thread> {
  const at = position(st, threads, t);
  const out = threads.remove(threads.at(at) === t ? at : threads.findIndex((x) => x === t));
  st.threadOf.delete(st.rootOf.get(t)!);
  st.rootOf.delete(t);
  st.firstOf.delete(t);
  return out;
}

export function buildThreads(summaries: Rows<MessageSummary>): Thread[] {
  return threadsOf(summaries, true).threads.slice();
}

export function singleThreads(summaries: Rows<MessageSummary>): Thread[] {
  return threadsOf(summaries, false).threads.slice();
}
