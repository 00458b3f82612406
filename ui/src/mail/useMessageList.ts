// The messages the list shows and their loading: cached first, then the server's; a newer load makes every
// earlier one stale (a request counter), and so does a change the page made to the list itself (a removal or
// its undo); an older page is added only while its folder is still shown.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { api, CommandError, errorCodeOf, unwrapReply } from "../lib/api";
import { earlyPage, takeEarlyList } from "../lib/early";
import type { ErrorCode, MessagePage, MessageSummary, Reply } from "../lib/model";
import { RowList, type Rows } from "../lib/rows";
import { isConnectionLimit, type Texts } from "../lib/texts";
import { messageKey } from "../lib/threads";
import { newId, type Notices } from "../shared/notices";
import type { MailView } from "./useMailView";

export interface ListState {
  messages: Rows<MessageSummary>;
  total: number;
  hasMore: boolean;
  loading: boolean;
  offline: boolean;
  /** The accounts whose list could not be loaded (their saved messages stay), when the last load had any. */
  offlineAccounts?: string[];
  error?: string;
}

/** The details the core gives a connection that the server closed in the middle of a command. */
const CLOSED_DETAILS = new Set(["connection closed", "server closed the connection"]);

/**
 * The text of a list that could not be loaded. A connection the server closed has its own: the core tries that
 * list again by itself and announces it as changed once it came.
 */
export function listError(texts: Texts, code: ErrorCode, detail?: string): string {
  if (isConnectionLimit(code, detail)) return texts.tooManyConnections;
  return code === "unreachable" && detail !== undefined && CLOSED_DETAILS.has(detail) ? texts.connectionClosed : texts.errors[code];
}

const EMPTY_LIST: ListState = { messages: [], total: 0, hasMore: false, loading: true, offline: false };

export interface MessageList {
  list: ListState;
  setList: Dispatch<SetStateAction<ListState>>;
  /** Loads the view's messages; `silent` keeps the list as it is until the server answers (no cached step). */
  loadMessages(options?: { silent?: boolean }): Promise<void>;
  /** Adds the next older page of the folder shown. */
  loadMore(): Promise<void>;
  /** The message is read now. */
  markSeen(key: string): void;
  /**
   * Makes every load in flight stale: the page changed the list itself, and a reply asked for before that may
   * still hold the old state. True when a load was in flight (the caller loads again once the core knows the
   * change).
   */
  abandonLoads(): boolean;
}

/** The lowest uid of each account in a list: learned once per list, and carried over to the list an older page extends. */
const lowestOf = new WeakMap<Rows<MessageSummary>, ReadonlyMap<string, number>>();

function lowestUids(list: Rows<MessageSummary>): ReadonlyMap<string, number> {
  let lowest = lowestOf.get(list);
  if (!lowest) {
    const found = new Map<string, number>();
    for (const m of list) if (m.uid < (found.get(m.accountId) ?? Infinity)) found.set(m.accountId, m.uid);
    lowestOf.set(list, found);
    lowest = found;
  }
  return lowest;
}

/** The messages of `list` older than every message of the same account in `shown` (all of them when it has none). */
function olderThan(list: readonly MessageSummary[], shown: Rows<MessageSummary>): MessageSummary[] {
  const lowest = lowestUids(shown);
  return list.filter((m) => m.uid < (lowest.get(m.accountId) ?? Infinity));
}

/**
 * The list with an older page below it (what a refresh meanwhile put there stays). It costs what the page's rows
 * cost: the list shares its rows with the one before, and what is known of its lowest uids is carried over.
 */
export function withOlderPage(shown: Rows<MessageSummary>, page: readonly MessageSummary[]): Rows<MessageSummary> {
  const added = olderThan(page, shown);
  const next = RowList.from(shown).concat(added);
  const lowest = new Map(lowestUids(shown));
  for (const m of added) if (m.uid < (lowest.get(m.accountId) ?? Infinity)) lowest.set(m.accountId, m.uid);
  lowestOf.set(next, lowest);
  return next;
}

/** The lowest uid of the account's messages in the list. */
export function lowestUid(list: Rows<MessageSummary>, accountId: string): number | undefined {
  return lowestUids(list).get(accountId);
}

/** A user-timing mark (true when set; a page without user timing runs the same). */
function mark(name: string): boolean {
  try {
    performance.mark(name);
    return true;
  } catch {
    return false;
  }
}

/** The list a view starts with: the cached page asked for while the script started, when it is this view's. */
function firstList(view: MailView): ListState {
  const page = view.folder !== undefined && view.query === "" ? earlyPage(view.account.id, view.folder) : undefined;
  if (!page) return EMPTY_LIST;
  return { messages: RowList.from(page.messages), total: page.total, hasMore: page.hasMore, loading: false, offline: false };
}

export function useMessageList(view: MailView, notices: Notices): MessageList {
  const [list, setList] = useState<ListState>(() => firstList(view));
  // The first drawing showed the early cached page: the first load only asks the server.
  const shownEarly = useRef(list !== EMPTY_LIST);
  const latest = useRef(view);
  latest.current = view;
  const request = useRef(0);
  // the newest load has not finished yet
  const inFlight = useRef(false);
  // each account's total as its last page gave it: counted for the accounts still to answer a load
  const totals = useRef(new Map<string, number>());
  const mounted = useRef(true);
  // the search still running on the server, by the id that cancels it
  const searching = useRef<string | undefined>(undefined);
  const cancelSearch = useCallback(() => {
    const op = searching.current;
    searching.current = undefined;
    if (op !== undefined) void api.mail.undo(op);
  }, []);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      // whatever is still loading belongs to no list shown
      request.current++;
      cancelSearch();
    };
  }, [cancelSearch]);

  const loadMessages = useCallback(async (options: { silent?: boolean } = {}) => {
    // a search that no list will show any more is called off on the server
    cancelSearch();
    const mine = ++request.current;
    const stale = () => request.current !== mine;
    inFlight.current = true;
    const { accounts: all, account: acc, folder: path, query: q, t: texts } = latest.current;
    const targets = path === undefined ? all.map((a) => ({ accountId: a.id, folder: "INBOX" })) : [{ accountId: acc.id, folder: path }];
    const single = path !== undefined;
    setList((s) => ({ ...s, loading: options.silent ? s.loading : true, error: undefined }));
    try {
      if (q !== "") {
        const op = newId();
        searching.current = op;
        const reply = api.mail.search(acc.id, path ?? "INBOX", q, op);
        const page = await unwrapReply(reply.finally(() => {
          if (searching.current === op) searching.current = undefined;
        }));
        if (stale()) return;
        setList((s) => ({ ...s, messages: RowList.from(page.messages), total: page.total, hasMore: false, offline: false, offlineAccounts: undefined }));
      } else {
        if (!options.silent) {
          const cached = await Promise.all(
            targets.map((x) => takeEarlyList(x.accountId, x.folder) ?? api.mail.list(x.accountId, x.folder, { cachedOnly: true })),
          );
          if (stale()) return;
          cached.forEach((r, i) => {
            if (r.ok) totals.current.set(targets[i].accountId, r.data.total);
          });
          const pages = cached.filter((r): r is { ok: true; data: MessagePage } => r.ok).map((r) => r.data);
          if (pages.some((p) => p.messages.length > 0)) {
            setList((s) => ({
              ...s,
              messages: RowList.from(pages.flatMap((p) => p.messages)),
              total: pages.reduce((n, p) => n + p.total, 0),
              hasMore: single ? pages[0].hasMore : false,
              loading: false,
            }));
          }
        }
        // Each account's answer is shown as it comes: a server that keeps silent holds back no other account.
        const replies: (Reply<MessagePage> | undefined)[] = targets.map(() => undefined);
        const merge = (done: boolean) =>
          setList((s) => {
            const waiting = new Set<string>();
            const failedAccounts: string[] = [];
            let firstFailure: Reply<MessagePage> | undefined;
            const pages: MessagePage[] = [];
            replies.forEach((r, i) => {
              if (r === undefined) waiting.add(targets[i].accountId);
              else if (r.ok) pages.push(r.data);
              else {
                failedAccounts.push(targets[i].accountId);
                firstFailure ??= r;
              }
            });
            const next = { ...s };
            if (pages.length > 0) {
              const kept = new Set([...failedAccounts, ...waiting]);
              const messages = [...s.messages.filter((m) => kept.has(m.accountId)), ...pages.flatMap((p) => p.messages)];
              // Older pages loaded beyond what the folder's cache keeps stay below the refreshed list.
              if (single && pages[0].hasMore && pages[0].messages.length > 0) messages.push(...olderThan(s.messages.slice(), pages[0].messages));
              next.messages = RowList.from(messages);
              // While accounts are still to answer, their count stays as it stood.
              const answeredTotal = pages.reduce((n, p) => n + p.total, 0);
              let waitingTotal = 0;
              for (const id of waiting) waitingTotal += totals.current.get(id) ?? 0;
              next.total = answeredTotal + waitingTotal;
              next.hasMore = single ? pages[0].hasMore : false;
            }
            if (done || failedAccounts.length > 0) {
              next.offline = firstFailure !== undefined;
              next.offlineAccounts = failedAccounts.length > 0 ? failedAccounts : undefined;
            }
            if (done && firstFailure && !firstFailure.ok && pages.length === 0 && next.messages.length === 0) {
              next.error = listError(texts, firstFailure.error, firstFailure.detail);
            }
            return next;
          });
        await Promise.all(
          targets.map(async (x, i) => {
            const r = await api.mail.list(x.accountId, x.folder);
            if (stale()) return;
            replies[i] = r;
            if (r.ok) totals.current.set(x.accountId, r.data.total);
            if (!single) merge(false);
          }),
        );
        if (stale()) return;
        merge(true);
      }
    } catch (e) {
      if (stale()) return;
      setList((s) => ({ ...s, error: listError(texts, errorCodeOf(e), e instanceof CommandError ? e.detail : undefined) }));
    }
    if (stale()) return;
    inFlight.current = false;
    setList((s) => ({ ...s, loading: false }));
  }, [cancelSearch]);

  const abandonLoads = useCallback(() => {
    const was = inFlight.current;
    request.current++;
    inFlight.current = false;
    return was;
  }, []);

  // Reset and first load whenever what the list shows changes.
  useEffect(() => {
    if (shownEarly.current) {
      shownEarly.current = false;
      takeEarlyList(view.account.id, view.folder ?? "INBOX");
      void loadMessages({ silent: true });
      return;
    }
    setList(EMPTY_LIST);
    void loadMessages();
  }, [view, loadMessages]);

  // Marks for measuring what an older page costs the page itself: from its reply to its rows drawn.
  const olderDrawn = useRef(false);
  useLayoutEffect(() => {
    if (!olderDrawn.current) return;
    olderDrawn.current = false;
    mark("quenlor-older-page-drawn");
  }, [list]);

  const loadMore = useCallback(async () => {
    const { account: acc, folder: path } = latest.current;
    if (path === undefined) return;
    const before = lowestUid(list.messages, acc.id);
    if (before === undefined) return;
    setList((s) => ({ ...s, loading: true }));
    const r = await api.mail.list(acc.id, path, { before });
    // An older page of a folder the user has left belongs to no list shown.
    if (!mounted.current || latest.current.account.id !== acc.id || latest.current.folder !== path) return;
    // A failed older page keeps the list as it is.
    // The reply holds the older page alone: it goes below the list (what a refresh meanwhile put there stays).
    if (r.ok) olderDrawn.current = mark("quenlor-older-page-reply");
    if (r.ok) setList((s) => ({ ...s, messages: withOlderPage(s.messages, r.data.messages), hasMore: r.data.hasMore }));
    else notices.showNotice({ kind: "error", text: latest.current.t.errors[r.error] });
    setList((s) => ({ ...s, loading: false }));
  }, [list.messages, notices]);

  const markSeen = useCallback((key: string) => {
    setList((s) => ({ ...s, messages: RowList.from(s.messages.map((m) => (messageKey(m) === key ? { ...m, seen: true } : m))) }));
  }, []);

  return { list, setList, loadMessages, loadMore, markSeen, abandonLoads };
}
