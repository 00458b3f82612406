// The middle column: header or selection toolbar, search field and the rows of conversations; and the
// column separators that resize the sidebar and the list.
import {
  forwardRef,
  Fragment,
  useCallback,
  useEffect,
  useId,
  useImperativeHandle,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
} from "react";
import {
  Archive,
  Check,
  CloudOff,
  LoaderCircle,
  Mail,
  MailOpen,
  Menu,
  Paperclip,
  RefreshCw,
  Search,
  ShieldAlert,
  ShieldCheck,
  Star,
  Trash,
  X,
} from "lucide-react";
import { Avatar, badgeColor, ColorDot, MoveMenu, ToolbarButton } from "../shared/widgets";
import { api } from "../lib/api";
import { displayText, formatListDate, shortSender } from "../lib/format";
import type { Account, Address, BulkAction, Folder, SpecialUse } from "../lib/model";
import { type Texts } from "../lib/texts";
import { useTexts } from "../shared/useTexts";
import { indexNear, type Rows } from "../lib/rows";
import type { Thread } from "../lib/threads";

/** The names shown for a conversation: the last three distinct, "—" when there is none. */
export function senderText(thread: Thread, recipientView: boolean, own: ReadonlySet<string>, t: Texts): string {
  return senderNames(thread, recipientView, own, t).join(", ");
}

/** The names of `senderText`, each on its own: the row isolates each, so that names in other scripts keep their order. */
export function senderNames(thread: Thread, recipientView: boolean, own: ReadonlySet<string>, t: Texts): string[] {
  const names: string[] = [];
  const single = thread.messages.length === 1;
  for (const m of thread.messages) {
    const addresses: Address[] = recipientView ? m.to : m.from ? [m.from] : [];
    for (const a of addresses) {
      let name: string;
      if (single) name = shortSender(a);
      else if (own.has(a.address.toLowerCase())) name = t.me;
      else name = shortSender(a).split(/[\s@]/)[0];
      if (!names.includes(name)) names.push(name);
    }
  }
  return names.length === 0 ? ["—"] : names.slice(-3);
}

export interface MessageListProps {
  /** The column's width; absent: the list fills the row (one pane at a time). */
  width?: number;
  /** Not drawn (the reader has taken its place); it keeps its search text, rows and keyboard row. */
  hidden?: boolean;
  /** Opens the folded-away sidebar; while given, the header starts with the button for it. */
  onFolders?: () => void;
  /**
   * The conversation on the keyboard's row opens by itself after a short pause; off where the reader would
   * take the list's place at each pause.
   */
  follow?: boolean;
  title: string;
  threads: Rows<Thread>;
  total: number;
  loading: boolean;
  offline: boolean;
  /** The accounts (as the user knows them) whose list could not be loaded, in the combined inbox. */
  offlineAccounts?: string[];
  hasMore: boolean;
  focused: string | undefined;
  selection: ReadonlySet<string>;
  folderKind: SpecialUse | undefined;
  accounts?: Account[];
  folders?: Folder[];
  hasArchive?: boolean;
  searching: boolean;
  error?: string;
  ownAddresses: string[];
  locale: string;
  /** Opens a conversation; `toRead` when opened from the keyboard, to be read at once. */
  onOpen: (thread: Thread, toRead?: boolean) => void;
  onSelection: (selection: ReadonlySet<string>) => void;
  /** Actions on messages; while absent the list offers none. */
  onBulk?: (action: BulkAction, threads?: Thread[]) => void;
  onLoadMore: () => void;
  onRefresh: () => void;
  onSearch: (text: string) => void;
}

export interface MessageListHandle {
  focusSearch(): void;
  /**
   * Puts the keyboard focus on the list's current row. While the list has no rows (it is loading) the column
   * holds the focus, and hands it to the rows once they are drawn, unless the user has moved it meanwhile.
   */
  focusList(): void;
  /** Puts the focus on the button of the folded-away sidebar, else on the rows. */
  focusFolders(): void;
}

export const MessageList = forwardRef<MessageListHandle, MessageListProps>(function MessageList(props, handle) {
  const { t } = useTexts();
  const [typed, setTyped] = useState("");
  const anchor = useRef<string | undefined>(undefined);
  const listRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const columnRef = useRef<HTMLElement>(null);
  // The focus belongs to the rows, which are not drawn yet (or went while they had it).
  const wantFocus = useRef(false);
  const focusList = useCallback(() => {
    if (listboxRef.current) {
      wantFocus.current = false;
      listboxRef.current.focus();
    } else {
      wantFocus.current = true;
      columnRef.current?.focus();
    }
  }, []);
  const foldersRef = useRef<HTMLButtonElement>(null);
  useImperativeHandle(
    handle,
    () => ({
      focusSearch: () => searchRef.current?.focus(),
      focusList,
      focusFolders: () => (foldersRef.current ? foldersRef.current.focus() : focusList()),
    }),
    [focusList],
  );

  const { threads, selection, focused, folderKind, onBulk } = props;
  const selectionMode = selection.size > 0;
  // The selected conversations, found where they stood before (a page added below leaves them there); the whole
  // list is read only when one of them moved or went.
  const selectedAt = useRef(new Map<string, number>());
  const selected = (() => {
    if (!selectionMode) return [];
    const found: Thread[] = [];
    for (const id of selection) {
      const i = selectedAt.current.get(id);
      const c = i === undefined ? undefined : threads.at(i);
      if (c?.id !== id) {
        const at = new Map<string, number>();
        const all: Thread[] = [];
        threads.forEach((x, k) => {
          if (!selection.has(x.id)) return;
          at.set(x.id, k);
          all.push(x);
        });
        selectedAt.current = at;
        return all;
      }
      found.push(c);
    }
    return found;
  })();
  const allRead = selected.every((c) => c.unread === 0);
  const allFlagged = selected.length > 0 && selected.every((c) => c.flagged);
  const recipientView = folderKind === "sent" || folderKind === "drafts";
  const own = new Set(props.ownAddresses.map((a) => a.toLowerCase()));

  // Only the rows in view (and a margin of OVERSCAN rows on either side) are drawn; the list's padding stands
  // in for the rows above and below, so the scroll bar and positions are those of the whole list.
  const rowIds = useId();
  const [rowHeight, setRowHeight] = useState(ROW_HEIGHT_GUESS);
  const [viewport, setViewport] = useState(() => ({ top: 0, height: initialViewportHeight() }));
  const [cursor, setCursor] = useState<string | undefined>(undefined);
  const listboxRef = useRef<HTMLDivElement | null>(null);
  // Rows that go while they have the focus (the list empties to load again) leave it to the column.
  const attachListbox = useCallback((node: HTMLDivElement | null) => {
    listboxRef.current = node;
    if (!node) return;
    return () => {
      if (document.activeElement === node) wantFocus.current = true;
      listboxRef.current = null;
    };
  }, []);
  useLayoutEffect(() => {
    if (!wantFocus.current) return;
    const active = document.activeElement;
    if (active && active !== document.body && active !== columnRef.current) {
      wantFocus.current = false; // the user has put it somewhere else
      return;
    }
    if (listboxRef.current) {
      wantFocus.current = false;
      listboxRef.current.focus();
    } else if (active !== columnRef.current) {
      columnRef.current?.focus();
    }
  });

  const readViewport = useCallback(() => {
    const el = listRef.current;
    if (!el) return;
    const next = { top: el.scrollTop, height: el.clientHeight || initialViewportHeight() };
    setViewport((v) => (v.top === next.top && v.height === next.height ? v : next));
  }, []);

  useEffect(() => {
    const el = listRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => readViewport());
    observer.observe(el);
    return () => observer.disconnect();
  }, [readViewport]);

  const listTop = listboxRef.current?.offsetTop ?? 0;
  const first = Math.max(0, Math.floor((viewport.top - listTop) / rowHeight) - OVERSCAN);
  const last = Math.min(threads.length, Math.ceil((viewport.top - listTop + viewport.height) / rowHeight) + OVERSCAN);

  // All rows are built alike; the first one drawn gives the height of every row.
  useLayoutEffect(() => {
    const row = listboxRef.current?.querySelector<HTMLElement>('[data-ui="row"]');
    const h = row?.offsetHeight ?? 0;
    if (h > 0 && Math.abs(h - rowHeight) >= 0.5) setRowHeight(h);
  });

  // The keyboard's row: the one moved to with the arrow keys, else the open conversation, else the first.
  const cursorAt = useRef(-1);
  const cursorIndex = (() => {
    for (const id of [cursor, focused]) {
      if (id === undefined) continue;
      const i = indexNear(threads, (c) => c.id === id, cursorAt.current);
      if (i >= 0) return (cursorAt.current = i);
    }
    return threads.length > 0 ? 0 : -1;
  })();

  // Scrolls the list just enough to show row i.
  const reveal = useCallback(
    (i: number) => {
      const el = listRef.current;
      if (!el || i < 0) return;
      const top = (listboxRef.current?.offsetTop ?? 0) + i * rowHeight;
      const height = el.clientHeight;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (height > 0 && top + rowHeight > el.scrollTop + height) el.scrollTop = top + rowHeight - height;
      readViewport();
    },
    [rowHeight, readViewport],
  );

  // The open conversation follows J and K and the reader's own steps: the keyboard's row goes with it. A
  // conversation opened because the keyboard's row rested on it leaves the row where it is: keys pressed since
  // may have moved it on.
  const followed = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (focused === undefined) return;
    if (focused === followed.current) {
      followed.current = undefined;
      return;
    }
    followed.current = undefined;
    setCursor(focused);
    reveal(threads.findIndex((c) => c.id === focused));
    // only a change of the open conversation moves the view, not a changed list
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focused]);

  const toggle = (id: string) => {
    const next = new Set(selection);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return next;
  };

  const clickRow = (c: Thread, e: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }, byKey = false) => {
    extendBase.current = undefined;
    if (e.shiftKey && anchor.current !== undefined) {
      const from = threads.findIndex((x) => x.id === anchor.current);
      const to = threads.findIndex((x) => x.id === c.id);
      const next = new Set(selection);
      if (from >= 0 && to >= 0) {
        for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.add(threads.at(i)!.id);
      } else {
        next.add(c.id);
      }
      props.onSelection(next);
      return;
    }
    anchor.current = c.id;
    setCursor(c.id);
    if (e.ctrlKey || e.metaKey || selectionMode) {
      const next = toggle(c.id);
      if (selection.size === 0 && focused !== undefined && focused !== c.id) next.add(focused);
      props.onSelection(next);
    } else {
      props.onOpen(c, byKey);
    }
  };

  // The open conversation follows the keyboard's row after a short pause, as the mouse opens what it clicks:
  // one row is current, the outline runs ahead of it only while keys are still being pressed. Drafts are not
  // opened this way (opening one starts the composer), nor is anything while a selection exists.
  const latest = useRef(props);
  latest.current = props;
  const follow = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(follow.current), []);
  const followLater = (id: string) => {
    clearTimeout(follow.current);
    if (props.follow === false) return;
    follow.current = setTimeout(() => {
      const now = latest.current;
      const c = now.threads.find((x) => x.id === id);
      if (!c || now.selection.size > 0 || now.focused === id) return;
      if (now.folderKind === "drafts" || c.messages.some((m) => m.draft)) return;
      followed.current = id;
      now.onOpen(c);
    }, FOLLOW_DELAY_MS);
  };

  // The selection that Shift with the arrows extends: what was selected before the extending began, plus the
  // rows from the anchor to the keyboard's row. Any other key or click starts afresh.
  const extendBase = useRef<ReadonlySet<string> | undefined>(undefined);

  // The list is one Tab stop: Up and Down, Page Up and Page Down, Home and End move the keyboard's row (with
  // Shift they extend the selection to it); Ctrl+Space toggles that row in the selection; Enter and Space act
  // on it as a click does.
  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget || e.altKey || threads.length === 0) return;
    const here = Math.max(0, cursorIndex);
    if ((e.ctrlKey || e.metaKey) && e.key === " ") {
      e.preventDefault();
      const c = threads.at(here)!;
      anchor.current = c.id;
      extendBase.current = undefined;
      clearTimeout(follow.current);
      const next = toggle(c.id);
      props.onSelection(next);
      tell(here, next);
      return;
    }
    if (e.ctrlKey || e.metaKey) return;
    const page = Math.max(1, Math.floor(viewport.height / rowHeight) - 1);
    const steps: Record<string, number> = {
      ArrowDown: cursorIndex + 1,
      ArrowUp: cursorIndex - 1,
      PageDown: cursorIndex + page,
      PageUp: cursorIndex - page,
      Home: 0,
      End: threads.length - 1,
    };
    if (e.key in steps) {
      e.preventDefault();
      const to = Math.min(threads.length - 1, Math.max(0, steps[e.key]));
      const id = threads.at(to)!.id;
      setCursor(id);
      reveal(to);
      if (e.shiftKey) {
        clearTimeout(follow.current);
        if (extendBase.current === undefined) {
          extendBase.current = selection;
          if (anchor.current === undefined || !threads.some((x) => x.id === anchor.current)) anchor.current = threads.at(here)!.id;
        }
        const from = threads.findIndex((x) => x.id === anchor.current);
        const next = new Set(extendBase.current);
        for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.add(threads.at(i)!.id);
        props.onSelection(next);
        tell(to, next);
      } else {
        anchor.current = id;
        extendBase.current = undefined;
        followLater(id);
        tell(to);
      }
    } else if ((e.key === "Enter" || e.key === " ") && cursorIndex >= 0 && !e.shiftKey) {
      e.preventDefault();
      extendBase.current = undefined;
      clearTimeout(follow.current);
      clickRow(threads.at(cursorIndex)!, e, true);
    }
  };

  const namesOf = (c: Thread) => senderNames(c, recipientView, own, t);
  const labelOf = (c: Thread) =>
    rowLabel(
      c,
      {
        names: namesOf(c).join(", "),
        subject: displayText(c.latest.subject) || t.noSubject,
        time: formatListDate(c.latest.date, props.locale),
        draft: c.messages.some((x) => x.draft),
      },
      t,
    );
  // Tells a screen reader the row at index i, as it stands: selected or not, then its name and place.
  const tell = (i: number, sel: ReadonlySet<string> = selection) => {
    const c = i >= 0 ? threads.at(i) : undefined;
    if (!c) return;
    const words = [sel.has(c.id) ? t.rowSelected : undefined, labelOf(c), t.rowOf(i + 1, threads.length)];
    api.app.announce(words.filter(Boolean).join(", "));
  };

  const offlineText = props.offlineAccounts?.length ? t.offlineAccounts(props.offlineAccounts.join(", ")) : t.offline;

  const endSearch = () => {
    setTyped("");
    props.onSearch("");
  };

  return (
    <section
      ref={columnRef}
      tabIndex={-1}
      className={`h-full flex-col rounded-xl bg-tile shadow-tile ${props.hidden ? "hidden" : "flex"} ${
        props.width === undefined ? "min-w-0 flex-1" : "shrink-0"
      }`}
      style={{ width: props.width }}
      aria-label={props.title}
    >
      {selectionMode ? (
        <div role="toolbar" aria-label={t.selected(selection.size)} className="flex h-16 shrink-0 items-center gap-1 px-3">
          <ToolbarButton label={t.clearSelection} icon={X} onClick={() => props.onSelection(new Set())} />
          <span className="mr-auto text-caption font-medium text-ink">{t.selected(selection.size)}</span>
          {onBulk && (
            <>
              {props.hasArchive && folderKind !== "archive" && (
                <ToolbarButton label={t.archive} icon={Archive} onClick={() => onBulk({ kind: "archive" })} />
              )}
              <ToolbarButton label={t.delete} icon={Trash} danger onClick={() => onBulk({ kind: "delete" })} />
              {folderKind === "junk" ? (
                <ToolbarButton label={t.notSpam} icon={ShieldCheck} onClick={() => onBulk({ kind: "notSpam" })} />
              ) : (
                <ToolbarButton label={t.spam} icon={ShieldAlert} onClick={() => onBulk({ kind: "spam" })} />
              )}
              {!props.accounts && (
                <MoveMenu
                  folders={(props.folders ?? []).filter((f) => f.selectable)}
                  onMove={(target) => onBulk({ kind: "move", target })}
                />
              )}
              {allRead ? (
                <ToolbarButton label={t.markUnread} icon={Mail} onClick={() => onBulk({ kind: "seen", value: false })} />
              ) : (
                <ToolbarButton label={t.markRead} icon={MailOpen} onClick={() => onBulk({ kind: "seen", value: true })} />
              )}
              <ToolbarButton
                label={allFlagged ? t.unflag : t.flag}
                icon={Star}
                onClick={() => onBulk({ kind: "flagged", value: !allFlagged })}
              />
            </>
          )}
        </div>
      ) : (
        <header className={`flex h-16 shrink-0 items-center gap-2 ${props.onFolders ? "pr-5 pl-3" : "px-5"}`}>
          {props.onFolders && (
            <button
              ref={foldersRef}
              type="button"
              className="btn-icon shrink-0"
              title={t.folders}
              aria-label={t.folders}
              aria-haspopup="dialog"
              data-ui="folders-button"
              onClick={props.onFolders}
            >
              <Menu size={18} aria-hidden="true" />
            </button>
          )}
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2">
              <h2 dir="auto" className="truncate text-base">
                {props.title}
              </h2>
              {props.offline && (
                <CloudOff size={16} className="shrink-0 text-muted" aria-label={offlineText} role="img">
                  <title>{offlineText}</title>
                </CloudOff>
              )}
            </div>
            <p className="tnum text-label text-muted">{t.messages(props.total)}</p>
          </div>
          <button type="button" className="btn-icon" title={t.refresh} aria-label={t.refresh} onClick={props.onRefresh}>
            <RefreshCw size={18} aria-hidden="true" className={props.loading ? "animate-spin" : ""} />
          </button>
        </header>
      )}
      <form
        role="search"
        className="px-3 pb-2"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSearch(typed);
        }}
      >
        <div className="relative flex items-center">
          <Search size={16} aria-hidden="true" className="pointer-events-none absolute left-3.5 text-muted" />
          <input
            ref={searchRef}
            className="input h-10 rounded-full pl-10 pr-10"
            aria-label={t.search}
            placeholder={`${t.searchPlaceholder}   /`}
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                endSearch();
                focusList();
              }
            }}
          />
          {props.searching && (
            <button
              type="button"
              className="absolute right-1 inline-flex h-8 w-8 items-center justify-center rounded-full text-muted hover:bg-line"
              aria-label={t.cancel}
              onClick={endSearch}
            >
              <X size={14} aria-hidden="true" />
            </button>
          )}
        </div>
      </form>
      <div
        ref={listRef}
        className="relative min-h-0 flex-1 overflow-y-auto px-2 pb-2"
        aria-busy={props.loading}
        onScroll={readViewport}
      >
        {props.error && <p className="m-2 rounded-md bg-bad-tint px-3.5 py-2.5 text-caption text-bad">{props.error}</p>}
        {props.offline && !props.error && (
          <p role="status" className="mx-1 mb-2 flex items-center gap-2 rounded-md bg-sand px-3 py-1.5 text-label text-ink-soft">
            <CloudOff size={14} aria-hidden="true" className="shrink-0" />
            {offlineText}
          </p>
        )}
        {!props.loading && !props.error && threads.length === 0 && (
          <p className="py-16 text-center text-caption text-muted">{props.searching ? t.emptySearch : t.empty}</p>
        )}
        {threads.length > 0 && (
          // A list whose keys are the program's: a screen reader in browse mode takes single letters for its own
          // commands everywhere but in a few kinds of widget, among them a list that holds the focus itself. The
          // rows are therefore list items that never take the focus (nor become the active one); the row the
          // keyboard is on is told to the screen reader directly, when the list gets the focus and at each move.
          <div
            ref={attachListbox}
            role="list"
            tabIndex={0}
            aria-label={props.title}
            data-ui="rows"
            className="group/list outline-none"
            style={{ paddingTop: first * rowHeight, paddingBottom: (threads.length - last) * rowHeight }}
            onKeyDown={onListKey}
            onFocus={(e) => {
              // the keyboard's row is scrolled into view, so that it is drawn, and told
              if (e.target !== e.currentTarget) return;
              reveal(cursorIndex);
              tell(cursorIndex);
            }}
          >
            {threads.slice(first, last).map((c, k) => (
              <Row
                key={c.id}
                id={`${rowIds}-${first + k}`}
                position={first + k + 1}
                count={threads.length}
                keyboard={first + k === cursorIndex}
                label={selection.has(c.id) ? `${t.rowSelected}, ${labelOf(c)}` : labelOf(c)}
                thread={c}
                selected={selection.has(c.id)}
                current={selection.has(c.id) || (!selectionMode && focused === c.id)}
                selectionMode={selectionMode}
                recipientView={recipientView}
                accounts={props.accounts}
                names={namesOf(c)}
                locale={props.locale}
                onClick={(e) => clickRow(c, e)}
                onCheck={() => {
                  anchor.current = c.id;
                  props.onSelection(toggle(c.id));
                }}
                onFlag={onBulk ? () => onBulk({ kind: "flagged", value: !c.flagged }, [c]) : undefined}
              />
            ))}
          </div>
        )}
        {props.loading && (
          <div className="flex justify-center py-4 text-muted">
            <LoaderCircle size={20} className="animate-spin" aria-hidden="true" />
          </div>
        )}
        {props.hasMore && !props.loading && (
          <button type="button" className="btn-ghost mt-1 w-full" onClick={props.onLoadMore}>
            {t.loadMore}
          </button>
        )}
      </div>
    </section>
  );
});

/** How long the keyboard's row rests before the conversation on it opens. */
export const FOLLOW_DELAY_MS = 300;

/** Rows drawn beyond each edge of the visible part of the list. */
const OVERSCAN = 8;
/** The height of a row until the first drawn row has been measured. */
const ROW_HEIGHT_GUESS = 60;

/** Before the list has been laid out: the window's height, which the list never exceeds. */
function initialViewportHeight(): number {
  return typeof window !== "undefined" && window.innerHeight > 0 ? window.innerHeight : 1000;
}

function Row({
  id,
  position,
  count,
  keyboard,
  label,
  thread,
  selected,
  current,
  selectionMode,
  recipientView,
  accounts,
  names,
  locale,
  onClick,
  onCheck,
  onFlag,
}: {
  id: string;
  position: number;
  count: number;
  /** The keyboard's row: outlined while the list has the keyboard focus. */
  keyboard: boolean;
  /** What assistive technology reads for the row (rowLabel). */
  label: string;
  thread: Thread;
  selected: boolean;
  current: boolean;
  selectionMode: boolean;
  recipientView: boolean;
  accounts?: Account[];
  /** The names shown, each isolated from the others. */
  names: string[];
  locale: string;
  onClick: (e: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) => void;
  onCheck: () => void;
  onFlag?: () => void;
}) {
  const { t } = useTexts();
  const m = thread.latest;
  const unread = thread.unread > 0;
  const person = recipientView ? m.to[0] : m.from;
  const acc = accounts?.find((a) => a.id === m.accountId);
  const draft = thread.messages.some((x) => x.draft);
  const subject = displayText(m.subject) || t.noSubject;
  const time = formatListDate(m.date, locale);
  return (
    <div
      role="listitem"
      id={id}
      data-id={thread.id}
      data-ui="row"
      data-current={current ? "true" : undefined}
      aria-current={keyboard ? "true" : undefined}
      aria-label={label}
      aria-posinset={position}
      aria-setsize={count}
      className={`group relative flex cursor-default gap-3 rounded-lg py-2.5 pr-3 pl-2.5 ${
        current ? "bg-cherry-tint" : "hover:bg-sand/60"
      } ${keyboard ? "group-focus-visible/list:outline-2 group-focus-visible/list:-outline-offset-2 group-focus-visible/list:outline-cherry" : ""}`}
      onClick={(e) => onClick(e)}
    >
      {acc && (
        <span
          className="absolute top-2 bottom-2 left-0 w-[3px] rounded-full"
          style={{ background: badgeColor(acc.color) }}
          title={acc.email}
        />
      )}
      <button
        type="button"
        tabIndex={-1}
        aria-label={t.selectRow}
        aria-pressed={selected}
        className="relative h-9 w-9 shrink-0 rounded-full"
        onClick={(e) => {
          e.stopPropagation();
          onCheck();
        }}
      >
        <span className={selectionMode || selected ? "hidden" : "group-hover:hidden"}>
          <Avatar name={displayText(person?.name)} address={person?.address} />
        </span>
        <span
          className={`absolute inset-0 items-center justify-center rounded-full ${
            selectionMode || selected ? "flex" : "hidden group-hover:flex"
          } ${selected ? "bg-cherry text-on-cherry" : "border-2 border-control-edge"}`}
        >
          {selected && <Check size={16} aria-hidden="true" />}
        </span>
      </button>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1.5">
          <span
            className={`min-w-0 flex-1 truncate text-sm ${unread ? "font-bold text-ink" : "text-ink-soft"}`}
            title={names.map((n) => `\u2068${n}\u2069`).join(", ")}
          >
            {names.map((n, i) => (
              <Fragment key={i}>
                {i > 0 && ", "}
                <bdi>{n}</bdi>
              </Fragment>
            ))}
          </span>
          {thread.messages.length > 1 && (
            <span className="tnum rounded-full bg-sand px-1.5 text-micro text-muted">{thread.messages.length}</span>
          )}
          {draft && <span className="rounded-full bg-bad-tint px-1.5 text-micro text-bad">{t.draftLabel}</span>}
          {thread.hasAttachments && <Paperclip size={13} aria-hidden="true" className="text-muted" />}
          <time dateTime={m.date} className={`tnum shrink-0 text-label ${unread ? "text-cherry" : "text-muted"}`}>
            {time}
          </time>
        </div>
        <div className="flex items-center gap-1.5">
          <span dir="auto" className={`min-w-0 flex-1 truncate text-caption ${unread ? "text-ink" : "text-muted"}`}>
            {subject}
          </span>
          {unread && <span aria-hidden="true" className="h-2 w-2 shrink-0 rounded-full bg-cherry" />}
          {acc && (
            <span className="flex shrink-0 items-center gap-1 text-label text-muted">
              <ColorDot color={acc.color} size={6} />
              {acc.email.split("@")[1] ?? ""}
            </span>
          )}
          {onFlag && (
            <button
              type="button"
              tabIndex={-1}
              aria-label={thread.flagged ? t.unflag : t.flag}
              aria-pressed={thread.flagged}
              className={`shrink-0 rounded-full p-0.5 ${
                thread.flagged ? "text-cherry" : "text-muted opacity-0 group-hover:opacity-100 focus:opacity-100"
              }`}
              onClick={(e) => {
                e.stopPropagation();
                onFlag();
              }}
            >
              <Star size={15} aria-hidden="true" fill={thread.flagged ? "currentColor" : "none"} />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

/**
 * What assistive technology reads for a row, in the interface's language: the marks the row shows only as a
 * dot, bold type, a star or an icon (unread, flagged, attachments, draft), then the names, the subject, the
 * time and, for a conversation, the number of its messages.
 */
export function rowLabel(
  thread: Thread,
  shown: { names: string; subject: string; time: string; draft: boolean },
  t: Texts,
): string {
  const parts: string[] = [];
  if (thread.unread > 0) parts.push(t.rowUnread);
  if (thread.flagged) parts.push(t.rowFlagged);
  if (thread.hasAttachments) parts.push(t.rowAttachments);
  if (shown.draft) parts.push(t.draftLabel);
  parts.push(shown.names, shown.subject, shown.time);
  if (thread.messages.length > 1) parts.push(t.messages(thread.messages.length));
  return parts.join(", ");
}

export function ColumnResizer({
  width,
  min,
  max,
  onChange,
  label,
}: {
  width: number;
  min: number;
  max: number;
  onChange: (width: number) => void;
  label: string;
}) {
  const drag = useRef<{ x: number; width: number } | undefined>(undefined);
  const clamp = (x: number) => Math.min(max, Math.max(min, Math.round(x)));
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuenow={width}
      aria-valuemin={min}
      aria-valuemax={max}
      tabIndex={0}
      className="group flex w-[10px] shrink-0 cursor-col-resize justify-center outline-none"
      onPointerDown={(e) => {
        e.currentTarget.setPointerCapture?.(e.pointerId);
        drag.current = { x: e.clientX, width };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (d) onChange(clamp(d.width + e.clientX - d.x));
      }}
      onPointerUp={() => {
        drag.current = undefined;
      }}
      onKeyDown={(e) => {
        if (e.key === "ArrowLeft") onChange(clamp(width - 16));
        else if (e.key === "ArrowRight") onChange(clamp(width + 16));
      }}
    >
      <span className="my-4 w-px bg-transparent group-hover:bg-stone group-focus-visible:bg-cherry" />
    </div>
  );
}
