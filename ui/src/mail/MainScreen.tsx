// The mail screen: puts together what the hooks beside it hold (the view, the folder lists, the messages and their
// loading, focus and selection, loaded details, column widths, notices) and hands it to the columns.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { folderLabel, isMessageDetail } from "../shared/widgets";
import { Toasts } from "../shared/Toasts";
import { archivable, bulkFailureText, messageActions, type QueuedOp } from "./actions";
import { api } from "../lib/api";
import { useComposeFlow } from "../compose/useComposeFlow";
import type { Account, MailEvent, MessageSummary, Settings, SettingsPatch } from "../lib/model";
import { latestUndo, NoticesContext, useNoticeQueue } from "../shared/notices";
import { useLatest } from "../shared/useLatest";
import { useShortcuts } from "./shortcuts";
import type { Texts } from "../lib/texts";
import { messageKey, threadsOf, type Conversations, type Thread } from "../lib/threads";
import { usePeriodicUpdateCheck, type RunUpdate } from "../update/update";
import { Composer } from "../compose/Composer";
import { ColumnResizer, MessageList, type MessageListHandle } from "./MessageList";
import { ReaderPane } from "./ReaderPane";
import { SettingsDialog, type SettingsTab } from "../settings/SettingsDialog";
import { ShortcutsDialog } from "./ShortcutsDialog";
import { FolderDrawer } from "./FolderDrawer";
import { Sidebar, type SidebarProps } from "./Sidebar";
import { LIST_MIN, SIDEBAR_MIN, useColumnWidths } from "./useColumnWidths";
import { useDetails } from "./useDetails";
import { useFolderLists } from "./useFolderLists";
import { useMailView } from "./useMailView";
import { useMessageList } from "./useMessageList";
import { useSelection } from "./useSelection";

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

export function MainScreen(props: MainScreenProps) {
  const { t, locale, accounts, settings, onAccountsChange, onAddAccount } = props;
  const { list: toasts, notices } = useNoticeQueue();
  const where = useMailView(accounts, t);
  const { account, folder, query, allInboxes } = where;
  const { folderLists, unread, loadFolders, loadAllFolders, countSeen } = useFolderLists(accounts);
  const { list, setList, loadMessages, loadMore, markSeen, abandonLoads } = useMessageList(where.view, notices);
  // A list grown by an older page is threaded by its new messages alone.
  const [threading] = useState<{ last?: Conversations }>(() => ({}));
  const threads = useMemo(() => {
    threading.last = threadsOf(list.messages, settings.conversations, threading.last);
    return threading.last.threads;
  }, [threading, list.messages, settings.conversations]);
  const { focusedThread, selection, setSelection, setFocusedKey, focusWhenListed } = useSelection(threads, where.view);
  const { details, loadDetail, cancelLoads } = useDetails(t, (summary: MessageSummary, key: string) => {
    markSeen(key);
    countSeen(summary);
  });
  const { shown, setWidths, folded, singlePane } = useColumnWidths();
  // A narrow window: the folded-away sidebar drawn over the list, and the list shown in the reader's place.
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [listWanted, setListWanted] = useState(false);
  // a drawer left open when the window widened does not come back by itself when it narrows again
  if (!folded && drawerOpen) setDrawerOpen(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [settingsDialog, setSettingsDialog] = useState<{ tab?: SettingsTab } | undefined>(undefined);
  const listHandle = useRef<MessageListHandle>(null);
  // operations the core still holds back, by operation id
  const queuedOps = useRef(new Map<string, QueuedOp>());
  // the values the asynchronous steps act on when they resume
  const live = useLatest({ accounts, account, t });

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

  const folders = folderLists[account.id] ?? [];
  const currentFolder = folders.find((f) => f.path === folder);
  const folderKind = allInboxes ? "inbox" : currentFolder?.specialUse;
  // Before the folder list is in, the inbox (whose name every server gives as "INBOX") already has its own name.
  const title = allInboxes
    ? t.allInboxes
    : currentFolder
      ? folderLabel(currentFolder, t)
      : folder?.toUpperCase() === "INBOX"
        ? t.special.inbox
        : (folder ?? "");
  const ownAddresses = useMemo(() => accounts.flatMap((a) => [a.email, ...a.aliases.map((x) => x.address)]), [accounts]);

  const refresh = () => {
    loadAllFolders();
    void loadMessages();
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
    folderLists,
    accounts,
    setList,
    setSelection,
    setFocusedKey,
    loadMessages,
    abandonLoads,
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
    if (victim.id === live.current.account.id && remaining.length > 0) where.setAccountId(remaining[0].id);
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
        setListWanted(false);
        focusWhenListed(ref);
        where.setQuery("");
        if (allInboxes && ref.folder === "INBOX") void loadMessages({ silent: true });
        else where.showFolderOf(ref);
        break;
      }
      case "opDone": {
        const queued = queuedOps.current.get(event.opId);
        if (event.kind === "send") compose.sendDone(event, queued);
        queuedOps.current.delete(event.opId);
        if (event.kind === "bulk") {
          if (!event.ok) {
            const code = event.error ?? "unknown";
            const text =
              queued?.kind === "bulk" ? bulkFailureText(t, code, queued.action, queued.accounts, folderLists, accounts) : t.errors[code];
            notices.showNotice({ kind: "error", text });
            void loadMessages({ silent: true });
          } else loadAllFolders();
        }
        break;
      }
      case "command":
        if (event.command === "compose") compose.composeNew();
        else setSettingsDialog({});
        break;
    }
  };
  const eventHandler = useLatest(handleMailEvent);
  useEffect(() => api.onEvent((e) => eventHandler.current(e)), [eventHandler]);
  // A damaged file of the user's that the core kept aside: told once, until the user closes the notice.
  useEffect(
    () =>
      api.onKeptAside((what) => {
        const texts = live.current.t;
        notices.showNotice({ kind: "error", text: texts.keptAside(what.file), detail: texts.keptAsideAs(what.kept) }, 0);
      }),
    [live, notices],
  );

  // Opening a conversation shows the reader, also where it takes the list's place. Opened from the keyboard
  // to be read, the focus goes to the start of its newest message once that is drawn.
  const [toRead, setToRead] = useState<string | undefined>(undefined);
  const openThread = (c: Thread, read = false) => {
    setListWanted(false);
    setToRead(read ? c.id : undefined);
    void actions.openThread(c);
  };

  // ---- keys ----

  // Moving down from the last row loads the older page; the conversation after that row opens once it is
  // listed (a page that brings none leaves the focus where it is).
  const openAfter = useRef<string | undefined>(undefined);
  useEffect(() => {
    const from = openAfter.current;
    if (from === undefined || list.loading) return;
    openAfter.current = undefined;
    const at = threads.findIndex((c) => c.id === from);
    if (at >= 0 && at + 1 < threads.length) openThread(threads.at(at + 1)!);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- runs when the page has come, with that render's rows
  }, [threads, list.loading]);

  const latestEntry = focusedThread ? details[messageKey(focusedThread.latest)] : undefined;
  useShortcuts({
    blocked: shortcutsOpen || compose.open !== undefined || settingsDialog !== undefined || (folded && drawerOpen),
    threads,
    focusedThread,
    latestDetail: isMessageDetail(latestEntry) ? latestEntry : undefined,
    canArchive: archivable(actions.actionTargets(), folderLists) && folderKind !== "archive",
    actionTargets: () => actions.actionTargets(),
    runBulk: (action) => void actions.runBulk(action),
    openThread: (c) => openThread(c),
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
    loadOlder:
      list.hasMore && query === "" && focusedThread
        ? () => {
            if (list.loading) return;
            openAfter.current = focusedThread.id;
            void loadMore();
          }
        : undefined,
    composeNew: compose.composeNew,
    startReply: compose.startReply,
    startForward: compose.startForward,
    openSettings: () => setSettingsDialog({}),
  });

  const readerThread = selection.size === 0 ? focusedThread : undefined;
  // A message that is no longer shown stops loading (the core stops reading it).
  const shownKeys = useMemo(() => new Set(readerThread?.messages.map(messageKey) ?? []), [readerThread]);
  useEffect(() => cancelLoads(shownKeys), [shownKeys, cancelLoads]);
  const readerAccountId = focusedThread ? focusedThread.latest.accountId : account.id;
  const readerFolders = (folderLists[readerAccountId] ?? []).filter((f) => f.selectable);
  const readerInListsPlace = singlePane && readerThread !== undefined && !listWanted;
  const screenRef = useRef<HTMLDivElement>(null);
  const focusReaderBack = () => screenRef.current?.querySelector<HTMLElement>("[data-ui=reader-back] button")?.focus();

  // ---- focus ----

  // The keyboard focus never stays on nothing: when the screen is first shown (after signing in), and whenever
  // what had it went away (a composer or dialog that closed without handing it back, a toolbar replaced after
  // an action, a notice's button, the list of another folder), it goes to the list's current row. A focus the
  // user put on nothing (a click beside the controls) is left alone.
  const dialogOpen = compose.open !== undefined || settingsDialog !== undefined || shortcutsOpen;
  const lastFocused = useRef<Element | null>(null);
  useEffect(() => {
    const remember = (e: FocusEvent) => {
      lastFocused.current = e.target instanceof Element ? e.target : null;
    };
    document.addEventListener("focusin", remember);
    return () => document.removeEventListener("focusin", remember);
  }, []);
  useEffect(() => {
    if (dialogOpen) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    if (lastFocused.current?.isConnected) return;
    // where the reader stands in the list's place, it takes the focus the list would have taken
    if (readerInListsPlace) focusReaderBack();
    else listHandle.current?.focusList();
  });

  // ---- layout ----


  // When one pane replaces the other, the focus goes with it: from the list (or from nowhere) to the reader's
  // way back, and from there to the list's rows.
  const wasReaderInListsPlace = useRef(readerInListsPlace);
  useLayoutEffect(() => {
    if (wasReaderInListsPlace.current === readerInListsPlace) return;
    wasReaderInListsPlace.current = readerInListsPlace;
    const active = document.activeElement;
    const root = screenRef.current;
    // only a focus that was lost with the hidden pane moves; one in a dialog or in the pane shown stays
    const lost = !active || active === document.body || (root?.contains(active) && active.getClientRects().length === 0);
    if (!root || !lost) return;
    if (readerInListsPlace) focusReaderBack();
    else listHandle.current?.focusList();
  }, [readerInListsPlace]);

  // A folder chosen in the drawer brings a new list: the focus goes to its folder button.
  const refocusFolders = useRef(false);
  useEffect(() => {
    if (!refocusFolders.current) return;
    refocusFolders.current = false;
    listHandle.current?.focusFolders();
  });
  const fromDrawer =
    <A extends unknown[]>(run: (...args: A) => void, newList = false) =>
    (...args: A) => {
      refocusFolders.current = newList;
      setDrawerOpen(false);
      run(...args);
    };

  const sidebarProps: SidebarProps = {
    width: shown.sidebar,
    accounts,
    account,
    folders,
    folder,
    allInboxesUnread: unread,
    onAllInboxes: where.chooseAllInboxes,
    onFolder: where.chooseFolder,
    onAccount: where.chooseAccount,
    onAddAccount,
    onRemoveAccount: (a) => void removeAccount(a),
    onCompose: compose.composeNew,
    onSettings: () => setSettingsDialog({}),
  };

  const screen = (
    <div ref={screenRef} className="flex h-full p-[10px]" data-ui="main">
      {!folded && (
        <>
          <Sidebar {...sidebarProps} />
          <ColumnResizer
            label="Seitenleiste"
            width={shown.sidebar}
            min={SIDEBAR_MIN}
            max={360}
            onChange={(sidebar) => setWidths((w) => ({ ...w, sidebar }))}
          />
        </>
      )}
      {folded && drawerOpen && (
        <FolderDrawer label={t.folders} width={shown.sidebar + 24} onClose={() => setDrawerOpen(false)}>
          <Sidebar
            {...sidebarProps}
            width={shown.sidebar}
            onAllInboxes={fromDrawer(where.chooseAllInboxes, true)}
            onFolder={fromDrawer(where.chooseFolder, true)}
            onAccount={fromDrawer(where.chooseAccount, true)}
            onAddAccount={fromDrawer(onAddAccount)}
            onRemoveAccount={fromDrawer((a: Account) => void removeAccount(a))}
            onCompose={fromDrawer(compose.composeNew)}
            onSettings={fromDrawer(() => setSettingsDialog({}))}
          />
        </FolderDrawer>
      )}
      <MessageList
        ref={listHandle}
        key={`${account.id}\u0001${folder ?? "*"}`}
        width={singlePane ? undefined : shown.list}
        hidden={readerInListsPlace}
        follow={!singlePane}
        onFolders={folded ? () => setDrawerOpen(true) : undefined}
        title={title}
        threads={threads}
        total={list.total}
        loading={list.loading}
        offline={list.offline}
        offlineAccounts={allInboxes ? list.offlineAccounts?.map((id) => accounts.find((a) => a.id === id)?.email ?? id) : undefined}
        hasMore={list.hasMore && query === ""}
        focused={focusedThread?.id}
        selection={selection}
        folderKind={folderKind}
        accounts={allInboxes ? accounts : undefined}
        folders={folders.filter((f) => f.path !== folder)}
        hasArchive={allInboxes ? archivable(actions.actionTargets(), folderLists) : folders.some((f) => f.specialUse === "archive")}
        searching={query !== ""}
        error={list.error}
        ownAddresses={ownAddresses}
        locale={locale}
        onOpen={openThread}
        onSelection={setSelection}
        onBulk={(action, given) => void actions.runBulk(action, given)}
        onLoadMore={() => void loadMore()}
        onRefresh={refresh}
        onSearch={where.setQuery}
      />
      {!singlePane && (
        <ColumnResizer
          label="Nachrichtenliste"
          width={shown.list}
          min={LIST_MIN}
          max={640}
          onChange={(l) => setWidths((w) => ({ ...w, list: l }))}
        />
      )}
      <ReaderPane
        read={toRead}
        onRead={() => setToRead(undefined)}
        onLeave={() => listHandle.current?.focusList()}
        hidden={singlePane && !readerInListsPlace}
        onBack={readerInListsPlace ? () => setListWanted(true) : undefined}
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
