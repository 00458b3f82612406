// The mail screen: owns everything about working with mail (account and folder choice, folder lists, the
// messages shown and their loading, focus and selection, loaded details) and hands it to the columns.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { folderLabel, type DetailsEntry, isMessageDetail } from "../shared/widgets";
import { Toasts } from "../shared/Toasts";
import { messageActions, type QueuedOp } from "./actions";
import { api, errorCodeOf, unwrapReply } from "../lib/api";
import { useComposeFlow } from "../compose/drafts";
import { takeEarlyFolders, takeEarlyList } from "../lib/early";
import type {
  Account,
  Folder,
  MailEvent,
  MessageDetail,
  MessagePage,
  MessageRef,
  MessageSummary,
  Reply,
  Settings,
  SettingsPatch,
} from "../lib/model";
import { latestUndo, NoticesContext, useNoticeQueue } from "../shared/notices";
import { useShortcuts } from "./shortcuts";
import { LAST_ACCOUNT_KEY, readStored, WIDTHS_KEY, writeStored } from "../lib/storage";
import type { Texts } from "../lib/texts";
import { buildThreads, messageKey, singleThreads } from "../lib/threads";
import { usePeriodicUpdateCheck, type RunUpdate } from "../update/update";
import { Composer } from "../compose/Composer";
import { ColumnResizer, MessageList, type MessageListHandle } from "./MessageList";
import { ReaderPane } from "./ReaderPane";
import { SettingsDialog, type SettingsTab } from "../settings/SettingsDialog";
import { ShortcutsDialog } from "./ShortcutsDialog";
import { Sidebar } from "./Sidebar";

export interface Widths {
  sidebar: number;
  list: number;
}

export const DEFAULT_WIDTHS: Widths = { sidebar: 244, list: 400 };

/** The room the reader keeps before it gives way: the width at which its header and toolbar fit on one line. */
export const READER_ROOM = 480;
/** The screen's own padding (10 pixels on each side) and the two 10-pixel resizers. */
const FRAME_WIDTH = 40;
const SIDEBAR_MIN = 216;
const LIST_MIN = 300;

/**
 * The widths the columns are drawn with in a window this wide: while the reader has less than its room, the
 * list and then the sidebar give up width, each down to the least its resizer allows (never below what is
 * stored). The stored widths stay as the user set them.
 */
export function fitWidths(widths: Widths, windowWidth: number): Widths {
  let over = widths.sidebar + widths.list + FRAME_WIDTH + READER_ROOM - windowWidth;
  if (over <= 0) return widths;
  const listCut = Math.min(over, Math.max(0, widths.list - LIST_MIN));
  over -= listCut;
  const sidebarCut = Math.min(over, Math.max(0, widths.sidebar - SIDEBAR_MIN));
  return { sidebar: widths.sidebar - sidebarCut, list: widths.list - listCut };
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}

/** The stored column widths; a width that is not a number (an entry edited by hand) falls back to its default. */
function storedWidths(): Widths {
  const stored = readStored<unknown>(WIDTHS_KEY, DEFAULT_WIDTHS);
  const w = (typeof stored === "object" && stored !== null ? stored : {}) as Record<string, unknown>;
  const pick = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
  return { sidebar: pick(w.sidebar, DEFAULT_WIDTHS.sidebar), list: pick(w.list, DEFAULT_WIDTHS.list) };
}

/** The three keys that every command naming a message receives. */
export function toMessageRef(m: MessageRef): MessageRef {
  return { accountId: m.accountId, folder: m.folder, uid: m.uid };
}

/** The sum of the inbox unread counts of all accounts; an account without a folder list counts 0. */
export function unreadTotal(accounts: Account[], folderLists: Record<string, Folder[]>): number {
  let sum = 0;
  for (const a of accounts) {
    const inbox = folderLists[a.id]?.find((f) => f.specialUse === "inbox");
    if (inbox) sum += inbox.unseen;
  }
  return sum;
}

export interface MainScreenProps {
  t: Texts;
  locale: string;
  accounts: Account[];
  settings: Settings;
  /** Changes the settings; may resolve to the reason they could not be stored. */
  onSettings: (patch: SettingsPatch) => void | Promise<string | undefined>;
  onAccountsChange: (accounts: Account[]) => void;
  onAddAccount: () => void;
  /** The root's installation of an update with the overlay. */
  onUpdate: RunUpdate;
}

interface ListState {
  messages: MessageSummary[];
  total: number;
  hasMore: boolean;
  loading: boolean;
  offline: boolean;
  error?: string;
}

const EMPTY_LIST: ListState = { messages: [], total: 0, hasMore: false, loading: true, offline: false };

export function MainScreen(props: MainScreenProps) {
  const { t, locale, accounts, settings, onAccountsChange, onAddAccount } = props;
  const [accountId, setAccountId] = useState<string>(() => {
    const stored = readStored<unknown>(LAST_ACCOUNT_KEY, undefined);
    return accounts.some((a) => a.id === stored) ? (stored as string) : accounts[0].id;
  });
  // undefined = the inboxes of all accounts
  const [folder, setFolder] = useState<string | undefined>("INBOX");
  const [folderLists, setFolderLists] = useState<Record<string, Folder[]>>({});
  const [list, setList] = useState<ListState>(EMPTY_LIST);
  const [query, setQuery] = useState("");
  const [focusedKey, setFocusedKey] = useState<string | undefined>();
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [details, setDetails] = useState<Record<string, DetailsEntry>>({});
  const [widths, setWidths] = useState<Widths>(storedWidths);
  const shown = fitWidths(widths, useWindowWidth());
  const { list: toasts, notices } = useNoticeQueue();
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const listHandle = useRef<MessageListHandle>(null);
  const [settingsDialog, setSettingsDialog] = useState<{ tab?: SettingsTab } | undefined>(undefined);

  // Every six hours: a newer version is offered once in a notice that stays until the user acts.
  usePeriodicUpdateCheck((handle) => {
    const texts = live.current.t;
    notices.showNotice(
      {
        text: texts.updateAvailable(handle.version),
        action: {
          label: texts.updateNow,
          run: () =>
            void props.onUpdate(handle).catch(() =>
              notices.showNotice({ kind: "error", text: live.current.t.updateFailed }),
            ),
        },
      },
      0,
    );
  });

  const account = accounts.find((a) => a.id === accountId) ?? accounts[0];
  const allInboxes = folder === undefined;
  const folders = folderLists[account.id] ?? [];
  const currentFolder = folders.find((f) => f.path === folder);
  const folderKind = allInboxes ? "inbox" : currentFolder?.specialUse;
  const title = allInboxes ? t.allInboxes : currentFolder ? folderLabel(currentFolder, t) : (folder ?? "");
  const unread = unreadTotal(accounts, folderLists);

  const threads = useMemo(
    () => (settings.conversations ? buildThreads(list.messages) : singleThreads(list.messages)),
    [list.messages, settings.conversations],
  );
  const focusedThread = useMemo(
    () => (focusedKey === undefined ? undefined : threads.find((c) => c.messages.some((m) => messageKey(m) === focusedKey))),
    [threads, focusedKey],
  );
  const ownAddresses = useMemo(() => accounts.flatMap((a) => [a.email, ...a.aliases.map((x) => x.address)]), [accounts]);

  // The latest values for the asynchronous steps, which must act on the state as it is when they resume.
  const live = useRef({ accounts, account, folder, query, details, t });
  live.current = { accounts, account, folder, query, details, t };
  const listRequest = useRef(0);
  const pendingOpen = useRef<MessageRef | undefined>(undefined);
  // operations the core still holds back, by operation id
  const queuedOps = useRef(new Map<string, QueuedOp>());
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      listRequest.current++;
    };
  }, []);

  // ---- folder lists ----

  const loadFolders = useCallback(async (id: string) => {
    const cached = await (takeEarlyFolders(id) ?? api.mail.folders(id, true));
    if (!mounted.current) return;
    if (cached.ok && cached.data.length > 0) {
      setFolderLists((m) => ((m[id]?.length ?? 0) > 0 ? m : { ...m, [id]: cached.data }));
    }
    const fresh = await api.mail.folders(id);
    if (!mounted.current) return;
    if (fresh.ok) setFolderLists((m) => ({ ...m, [id]: fresh.data }));
  }, []);

  const loadAllFolders = useCallback(() => {
    for (const a of live.current.accounts) void loadFolders(a.id);
  }, [loadFolders]);

  useEffect(() => {
    for (const a of accounts) void loadFolders(a.id);
  }, [accounts, loadFolders]);

  useEffect(() => {
    api.app.setUnread(unread);
  }, [unread]);

  useEffect(() => writeStored(LAST_ACCOUNT_KEY, account.id), [account.id]);
  useEffect(() => writeStored(WIDTHS_KEY, widths), [widths]);

  // The combined inbox exists only with several accounts.
  useEffect(() => {
    if (folder === undefined && accounts.length <= 1) setFolder("INBOX");
  }, [folder, accounts.length]);

  // ---- message lists ----

  const loadMessages = useCallback(async (options: { silent?: boolean } = {}) => {
    const request = ++listRequest.current;
    const stale = () => listRequest.current !== request;
    const { accounts: all, account: acc, folder: path, query: q, t: texts } = live.current;
    const targets = path === undefined ? all.map((a) => ({ accountId: a.id, folder: "INBOX" })) : [{ accountId: acc.id, folder: path }];
    const single = path !== undefined;
    setList((s) => ({ ...s, loading: options.silent ? s.loading : true, error: undefined }));
    try {
      if (q !== "") {
        const page = await unwrapReply(api.mail.search(acc.id, path ?? "INBOX", q));
        if (stale()) return;
        setList((s) => ({ ...s, messages: page.messages, total: page.total, hasMore: false, offline: false }));
      } else {
        if (!options.silent) {
          const cached = await Promise.all(
            targets.map((x) => takeEarlyList(x.accountId, x.folder) ?? api.mail.list(x.accountId, x.folder, { cachedOnly: true })),
          );
          if (stale()) return;
          const pages = cached.filter((r): r is { ok: true; data: MessagePage } => r.ok).map((r) => r.data);
          if (pages.some((p) => p.messages.length > 0)) {
            setList((s) => ({
              ...s,
              messages: pages.flatMap((p) => p.messages),
              total: pages.reduce((n, p) => n + p.total, 0),
              hasMore: single ? pages[0].hasMore : false,
              loading: false,
            }));
          }
        }
        const replies: Reply<MessagePage>[] = await Promise.all(targets.map((x) => api.mail.list(x.accountId, x.folder)));
        if (stale()) return;
        const failedAccounts = new Set<string>();
        let firstFailure: Reply<MessagePage> | undefined;
        const pages: MessagePage[] = [];
        replies.forEach((r, i) => {
          if (r.ok) pages.push(r.data);
          else {
            failedAccounts.add(targets[i].accountId);
            firstFailure ??= r;
          }
        });
        setList((s) => {
          const next = { ...s };
          if (pages.length > 0) {
            next.messages = [...s.messages.filter((m) => failedAccounts.has(m.accountId)), ...pages.flatMap((p) => p.messages)];
            next.total = pages.reduce((n, p) => n + p.total, 0);
            next.hasMore = single ? pages[0].hasMore : false;
          }
          next.offline = firstFailure !== undefined;
          if (firstFailure && !firstFailure.ok && pages.length === 0 && next.messages.length === 0) {
            next.error = texts.errors[firstFailure.error];
          }
          return next;
        });
      }
    } catch (e) {
      if (stale()) return;
      setList((s) => ({ ...s, error: texts.errors[errorCodeOf(e)] }));
    }
    if (stale()) return;
    setList((s) => ({ ...s, loading: false }));
  }, []);

  // Reset and first load whenever what the list shows changes.
  useEffect(() => {
    setList(EMPTY_LIST);
    setSelection(new Set());
    setFocusedKey(undefined);
    void loadMessages();
  }, [accounts, account.id, folder, query, t, loadMessages]);

  const loadMore = useCallback(async () => {
    const { account: acc, folder: path } = live.current;
    if (path === undefined) return;
    let before: number | undefined;
    for (const m of list.messages) if (m.accountId === acc.id && (before === undefined || m.uid < before)) before = m.uid;
    if (before === undefined) return;
    setList((s) => ({ ...s, loading: true }));
    const r = await api.mail.list(acc.id, path, { before });
    // An older page of a folder the user has left belongs to no list shown.
    if (!mounted.current || live.current.account.id !== acc.id || live.current.folder !== path) return;
    // A failed older page keeps the list as it is.
    if (r.ok) setList((s) => ({ ...s, messages: r.data.messages, hasMore: r.data.hasMore }));
    else notices.showNotice({ kind: "error", text: live.current.t.errors[r.error] });
    setList((s) => ({ ...s, loading: false }));
  }, [list.messages, notices]);

  const refresh = useCallback(() => {
    loadAllFolders();
    void loadMessages();
  }, [loadAllFolders, loadMessages]);

  // ---- details ----

  const loadDetail = useCallback(async (summary: MessageSummary) => {
    const key = messageKey(summary);
    const entry = live.current.details[key];
    if (entry && (isMessageDetail(entry) || "loading" in entry)) return;
    const mark = { loading: true } as const;
    live.current.details = { ...live.current.details, [key]: mark };
    setDetails((d) => ({ ...d, [key]: mark }));
    const r = await api.mail.get(toMessageRef(summary));
    if (!mounted.current) return;
    const stored: DetailsEntry = r.ok ? (r.data as MessageDetail) : { error: live.current.t.errors[r.error] };
    live.current.details = { ...live.current.details, [key]: stored };
    setDetails((d) => ({ ...d, [key]: stored }));
    if (r.ok && !summary.seen) {
      setList((s) => ({ ...s, messages: s.messages.map((m) => (messageKey(m) === key ? { ...m, seen: true } : m)) }));
      setFolderLists((m) => {
        const fl = m[summary.accountId];
        if (!fl) return m;
        return {
          ...m,
          [summary.accountId]: fl.map((f) => (f.path === summary.folder && f.unseen > 0 ? { ...f, unseen: f.unseen - 1 } : f)),
        };
      });
    }
  }, []);

  // ---- choices ----

  const chooseAllInboxes = () => {
    setQuery("");
    setFolder(undefined);
  };
  const chooseFolder = (path: string) => {
    setQuery("");
    setFolder(path);
  };
  const chooseAccount = (id: string) => {
    setAccountId(id);
    setQuery("");
    setFolder("INBOX");
  };

  const compose = useComposeFlow({
    t,
    locale,
    accounts,
    account,
    allInboxes,
    folderKind,
    notices,
    queuedOps,
    loadFolders,
    loadAllFolders,
    loadMessages,
  });

  const actions = messageActions({
    t,
    threads,
    selection,
    focusedThread,
    folderKind,
    folders,
    setList,
    setSelection,
    setFocusedKey,
    loadMessages,
    loadFolders,
    notices,
    queuedOps,
    onOpenDraft: compose.openComposer,
  });

  const removeAccount = async (victim: Account) => {
    const yes = await api.app.confirm(t.removeAccountConfirm(victim.email), t.removeAccount, t.cancel);
    if (!yes) return;
    await api.accounts.remove(victim.id);
    const remaining = live.current.accounts.filter((a) => a.id !== victim.id);
    if (victim.id === live.current.account.id && remaining.length > 0) setAccountId(remaining[0].id);
    setSettingsDialog(undefined);
    onAccountsChange(remaining);
  };

  // ---- mail events ----

  const handleMailEvent = (event: MailEvent) => {
    switch (event.type) {
      case "folderChanged":
      case "newMail": {
        void loadFolders(event.accountId);
        const shown = allInboxes ? event.folder === "INBOX" : event.accountId === account.id && event.folder === folder;
        if (query === "" && shown) void loadMessages({ silent: true });
        break;
      }
      case "openMessage": {
        const ref = event.ref;
        pendingOpen.current = ref;
        setQuery("");
        if (allInboxes && ref.folder === "INBOX") void loadMessages({ silent: true });
        else {
          setAccountId(ref.accountId);
          setFolder(ref.folder);
        }
        break;
      }
      case "opDone":
        if (event.kind === "send") compose.sendDone(event, queuedOps.current.get(event.opId));
        queuedOps.current.delete(event.opId);
        if (event.kind === "bulk") {
          if (!event.ok) {
            notices.showNotice({ kind: "error", text: t.errors[event.error ?? "unknown"] });
            void loadMessages({ silent: true });
          } else loadAllFolders();
        }
        break;
      case "command":
        if (event.command === "compose") compose.composeNew();
        else setSettingsDialog({});
        break;
    }
  };
  const eventHandler = useRef(handleMailEvent);
  eventHandler.current = handleMailEvent;
  useEffect(() => api.onEvent((e) => eventHandler.current(e)), []);

  // Focus a message that an event asked to open, as soon as the list holds it.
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

  // ---- keys ----

  const latestEntry = focusedThread ? details[messageKey(focusedThread.latest)] : undefined;
  useShortcuts({
    blocked: shortcutsOpen || compose.open !== undefined || settingsDialog !== undefined,
    threads,
    focusedThread,
    latestDetail: isMessageDetail(latestEntry) ? latestEntry : undefined,
    canArchive: folders.some((f) => f.specialUse === "archive") && folderKind !== "archive",
    actionTargets: () => actions.actionTargets(),
    runBulk: (action) => void actions.runBulk(action),
    openThread: (c) => void actions.openThread(c),
    focusSearch: () => listHandle.current?.focusSearch(),
    clearSelection: () => setSelection(new Set()),
    openOverview: () => setShortcutsOpen(true),
    undo: () => {
      const n = latestUndo(toasts);
      if (!n?.action) return false;
      try {
        n.action.run();
      } finally {
        notices.dismissNotice(n.id);
      }
      return true;
    },
    selectAll: () => {
      if (threads.length > 0) setSelection(new Set(threads.map((c) => c.id)));
    },
    composeNew: compose.composeNew,
    startReply: compose.startReply,
    startForward: compose.startForward,
    openSettings: () => setSettingsDialog({}),
  });

  // ---- layout ----

  const readerThread = selection.size === 0 ? focusedThread : undefined;
  const readerAccountId = focusedThread ? focusedThread.latest.accountId : account.id;
  const readerFolders = (folderLists[readerAccountId] ?? []).filter((f) => f.selectable);

  const screen = (
    <div className="flex h-full p-[10px]" data-ui="main">
      <Sidebar
        width={shown.sidebar}
        accounts={accounts}
        account={account}
        folders={folders}
        folder={folder}
        allInboxesUnread={unread}
        onAllInboxes={chooseAllInboxes}
        onFolder={chooseFolder}
        onAccount={chooseAccount}
        onAddAccount={onAddAccount}
        onRemoveAccount={(a) => void removeAccount(a)}
        onCompose={compose.composeNew}
        onSettings={() => setSettingsDialog({})}
      />
      <ColumnResizer
        label="Seitenleiste"
        width={shown.sidebar}
        min={SIDEBAR_MIN}
        max={360}
        onChange={(sidebar) => setWidths((w) => ({ ...w, sidebar }))}
      />
      <MessageList
        ref={listHandle}
        key={`${account.id}\u0001${folder ?? "*"}`}
        width={shown.list}
        title={title}
        threads={threads}
        total={list.total}
        loading={list.loading}
        offline={list.offline}
        hasMore={list.hasMore && query === ""}
        focused={focusedThread?.id}
        selection={selection}
        folderKind={folderKind}
        accounts={allInboxes ? accounts : undefined}
        folders={folders.filter((f) => f.path !== folder)}
        hasArchive={allInboxes || folders.some((f) => f.specialUse === "archive")}
        searching={query !== ""}
        error={list.error}
        ownAddresses={ownAddresses}
        locale={locale}
        onOpen={(c) => void actions.openThread(c)}
        onSelection={setSelection}
        onBulk={(action, given) => void actions.runBulk(action, given)}
        onLoadMore={() => void loadMore()}
        onRefresh={refresh}
        onSearch={setQuery}
      />
      <ColumnResizer
        label="Nachrichtenliste"
        width={shown.list}
        min={LIST_MIN}
        max={640}
        onChange={(l) => setWidths((w) => ({ ...w, list: l }))}
      />
      <ReaderPane
        thread={readerThread}
        selectedCount={selection.size}
        listEmpty={!list.loading && threads.length === 0}
        details={details}
        folders={readerFolders}
        folderKind={folderKind}
        hasArchive={readerFolders.some((f) => f.specialUse === "archive")}
        onLoad={(s) => {
          const own = focusedThread?.messages.find((m) => messageKey(m) === messageKey(s));
          void loadDetail(own ?? s);
        }}
        onBulk={(action) => void actions.runBulk(action)}
        onReply={compose.startReply}
        onForward={compose.startForward}
        onAttachment={(m, index, how) => void actions.onAttachment(m, index, how)}
        onPrint={actions.onPrint}
      />
      {settingsDialog && (
        <SettingsDialog
          settings={settings}
          accounts={accounts}
          initialAccount={account.id}
          initialTab={settingsDialog.tab}
          onSettings={props.onSettings}
          onAccount={(changed) => onAccountsChange(live.current.accounts.map((a) => (a.id === changed.id ? changed : a)))}
          onRemoveAccount={(a) => void removeAccount(a)}
          onUpdate={props.onUpdate}
          onClose={() => setSettingsDialog(undefined)}
          onAddAccount={onAddAccount}
        />
      )}
    </div>
  );
  return (
    <NoticesContext.Provider value={notices}>
      {screen}
      {compose.open && (
        <Composer
          key={compose.open.key}
          accounts={accounts}
          draft={compose.open.draft}
          unsaved={compose.open.unsaved}
          onClose={(d, mode) => void compose.closeComposer(d, mode)}
          onSend={(d) => void compose.sendFromComposer(d)}
        />
      )}
      {shortcutsOpen && <ShortcutsDialog onClose={() => setShortcutsOpen(false)} />}
      <Toasts toasts={toasts} onDismiss={notices.dismissNotice} />
    </NoticesContext.Provider>
  );
}
