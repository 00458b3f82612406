// The right column: the open conversation with its toolbar, subject and one card per message.
import { useEffect, useId, useMemo, useRef, useState } from "react";
import {
  Archive,
  ArrowLeft,
  ChevronDown,
  Download,
  ExternalLink,
  Forward,
  ImageOff,
  LoaderCircle,
  Mail,
  MailOpen,
  Paperclip,
  Printer,
  Reply,
  ReplyAll,
  ShieldAlert,
  ShieldCheck,
  Star,
  Trash,
} from "lucide-react";
import { LogoMark } from "../shared/brand";
import { Avatar, type DetailsEntry, Hint, isMessageDetail, MoveMenu, ToolbarButton, ToolbarSeparator } from "../shared/widgets";
import { displayText, fileNameParts, formatFullDate, formatListDate, formatSize, senderDisplay } from "../lib/format";
import type { Address, BulkAction, Folder, MessageDetail, MessageSummary, SpecialUse } from "../lib/model";
import { useTexts } from "../shared/useTexts";
import { messageKey, type Thread } from "../lib/threads";
import { FRAME_TEXT } from "../lib/inert";
import { droppedRemoteImages, firstParagraph, frameCut, MessageFrame, PlainTextView } from "./MessageFrame";

export interface ReaderPaneProps {
  thread: Thread | undefined;
  selectedCount: number;
  /** The list shows no message at all: there is nothing to choose, so the reader asks for no choice. */
  listEmpty?: boolean;
  details: Readonly<Record<string, DetailsEntry>>;
  folders: Folder[];
  folderKind: SpecialUse | undefined;
  hasArchive?: boolean;
  onLoad: (summary: MessageSummary) => void;
  /** Replying and forwarding; while absent the pane offers neither. */
  onReply?: (detail: MessageDetail, all: boolean) => void;
  onForward?: (detail: MessageDetail) => void;
  /** Actions on the conversation; while absent the pane offers none. */
  onBulk?: (action: BulkAction) => void;
  onPrint?: (summary: MessageSummary) => void;
  /** Opening or saving an attachment; while absent the attachments are only listed. */
  onAttachment?: (detail: MessageDetail, index: number, how: "open" | "save") => void;
  /** The reader stands in the list's place: the toolbar starts with the way back to it. */
  onBack?: () => void;
  /** Not drawn (the list has its place); the open conversation keeps its state. */
  hidden?: boolean;
  /**
   * The conversation was opened to be read (from the keyboard): once the newest message's body is drawn, the
   * keyboard focus goes to its start, and `onRead` is called.
   */
  read?: string;
  onRead?: () => void;
  /** Escape in a message's body: the focus goes back to the list. */
  onLeave?: () => void;
}

/** Which messages start expanded: the latest and every unread one. */
export function initialExpanded(thread: Thread): Set<string> {
  const keys = new Set<string>([messageKey(thread.latest)]);
  for (const m of thread.messages) if (!m.seen) keys.add(messageKey(m));
  return keys;
}

/** Messages hidden behind the "older messages" bar: after the first and before the last two, unless expanded. */
export function hiddenMessages(thread: Thread, expanded: ReadonlySet<string>, showAll: boolean): Set<string> {
  const hidden = new Set<string>();
  const n = thread.messages.length;
  if (showAll || n <= 3) return hidden;
  for (let i = 1; i < n - 2; i++) {
    const key = messageKey(thread.messages[i]);
    if (!expanded.has(key)) hidden.add(key);
  }
  return hidden;
}

export function ReaderPane(props: ReaderPaneProps) {
  const { t } = useTexts();
  const { thread } = props;
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [showAll, setShowAll] = useState(false);
  const [forThread, setForThread] = useState<string | undefined>(undefined);

  const threadId = thread?.id;
  // The expansion state is set afresh whenever the conversation's id changes (also when a newer message joins).
  let shownExpanded = expanded;
  let shownShowAll = showAll;
  if (thread && forThread !== thread.id) {
    shownExpanded = initialExpanded(thread);
    shownShowAll = thread.messages.length <= 3;
  }
  useEffect(() => {
    if (!thread) return;
    const keys = initialExpanded(thread);
    setExpanded(keys);
    setShowAll(thread.messages.length <= 3);
    setForThread(thread.id);
    for (const m of thread.messages) if (keys.has(messageKey(m))) props.onLoad(m);
    // only a new conversation id starts afresh
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [threadId]);

  if (!thread) {
    return (
      <section
        className={`h-full min-w-0 flex-1 flex-col items-center justify-center gap-4 text-stone ${props.hidden ? "hidden" : "flex"}`}
      >
        <LogoMark size={72} />
        {(props.selectedCount !== 0 || !props.listEmpty) && (
          <p className="text-caption text-muted">
            {props.selectedCount !== 0 ? t.selected(props.selectedCount) : t.noSelection}
          </p>
        )}
      </section>
    );
  }

  const latest = thread.latest;
  const latestEntry = props.details[messageKey(latest)];
  const latestDetail = isMessageDetail(latestEntry) ? latestEntry : undefined;
  const hidden = hiddenMessages(thread, shownExpanded, shownShowAll);
  const single = thread.messages.length === 1;
  const subject = displayText(latest.subject) || t.noSubject;
  const { onBulk, onReply, onForward } = props;

  const toggle = (m: MessageSummary) => {
    const key = messageKey(m);
    const next = new Set(shownExpanded);
    if (next.has(key)) next.delete(key);
    else {
      next.add(key);
      props.onLoad(m);
    }
    setExpanded(next);
  };

  let barShown = false;
  return (
    <section
      className={`h-full min-w-0 flex-1 flex-col rounded-xl bg-tile shadow-tile ${props.hidden ? "hidden" : "flex"}`}
      aria-label={subject}
    >
      {/* In a narrow reader the toolbar wraps onto a second line rather than letting its buttons overlap. */}
      <div role="toolbar" className="flex min-h-16 shrink-0 flex-wrap items-center gap-1 px-3 py-[14px]">
        {props.onBack && (
          <>
            <span data-ui="reader-back" className="contents">
              <ToolbarButton label={t.backToList} icon={ArrowLeft} onClick={props.onBack} />
            </span>
            <ToolbarSeparator />
          </>
        )}
        {onReply && onForward && (
          <>
            <ToolbarButton label={t.reply} icon={Reply} shortcut="R" onClick={() => latestDetail && onReply(latestDetail, false)} />
            <ToolbarButton label={t.replyAll} icon={ReplyAll} shortcut="A" onClick={() => latestDetail && onReply(latestDetail, true)} />
            <ToolbarButton label={t.forward} icon={Forward} shortcut="F" onClick={() => latestDetail && onForward(latestDetail)} />
            <ToolbarSeparator />
          </>
        )}
        {onBulk && (
          <>
            {props.hasArchive && props.folderKind !== "archive" && (
              <ToolbarButton label={t.archive} icon={Archive} shortcut="E" onClick={() => onBulk({ kind: "archive" })} />
            )}
            <ToolbarButton label={t.delete} icon={Trash} danger shortcut="Entf" onClick={() => onBulk({ kind: "delete" })} />
            {props.folderKind === "junk" ? (
              <ToolbarButton label={t.notSpam} icon={ShieldCheck} onClick={() => onBulk({ kind: "notSpam" })} />
            ) : (
              <ToolbarButton label={t.spam} icon={ShieldAlert} onClick={() => onBulk({ kind: "spam" })} />
            )}
            <MoveMenu
              folders={props.folders.filter((f) => f.path !== latest.folder)}
              onMove={(target) => onBulk({ kind: "move", target })}
            />
            <ToolbarSeparator />
            {thread.unread === 0 ? (
              <ToolbarButton label={t.markUnread} icon={Mail} shortcut="U" onClick={() => onBulk({ kind: "seen", value: false })} />
            ) : (
              <ToolbarButton label={t.markRead} icon={MailOpen} shortcut="U" onClick={() => onBulk({ kind: "seen", value: true })} />
            )}
            <Hint title={`${thread.flagged ? t.unflag : t.flag} (S)`}>
              <button
                type="button"
                className={`btn-icon ${thread.flagged ? "bg-cherry-tint text-cherry" : ""}`}
                aria-pressed={thread.flagged}
                aria-label={thread.flagged ? t.unflag : t.flag}
                onClick={() => onBulk({ kind: "flagged", value: !thread.flagged })}
              >
                <Star size={18} aria-hidden="true" fill={thread.flagged ? "currentColor" : "none"} />
              </button>
            </Hint>
          </>
        )}
        <span className="flex-1" />
        {props.onPrint && <ToolbarButton label={t.print} icon={Printer} onClick={() => props.onPrint?.(latest)} />}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-6 pb-6">
        <h1 dir="auto" className="selectable text-body-lg [overflow-wrap:anywhere]">
          {subject}
        </h1>
        {!single && <p className="mt-1 text-caption text-muted">{t.inConversation(thread.messages.length)}</p>}
        <div className="mt-5 flex flex-col gap-3">
          {thread.messages.map((m) => {
            const key = messageKey(m);
            if (hidden.has(key)) {
              if (barShown) return null;
              barShown = true;
              return (
                <button
                  key={`older-${key}`}
                  type="button"
                  className="btn-ghost w-full"
                  onClick={() => setShowAll(true)}
                >
                  {t.showOlder(hidden.size)}
                </button>
              );
            }
            return (
              <MessageCard
                key={key}
                summary={m}
                detail={props.details[key]}
                open={shownExpanded.has(key)}
                single={single}
                onToggle={() => toggle(m)}
                onReply={onReply}
                onForward={onForward}
                onAttachment={props.onAttachment}
                read={props.read === thread.id && key === messageKey(latest) ? props.onRead : undefined}
                onLeave={props.onLeave}
              />
            );
          })}
        </div>
      </div>
    </section>
  );
}

// Recipients as the reader shows them: names without reordering controls or padding, each isolated.
function recipientLabel(a: Address): string {
  const s = senderDisplay(a);
  return s.name ? `\u2068${s.name}\u2069 <${s.address}>` : s.address;
}

function shortRecipient(a: Address): string {
  const s = senderDisplay(a);
  return s.name === "" || s.suspicious ? s.address : `\u2068${s.name}\u2069`;
}

export function MessageCard({
  summary,
  detail,
  open,
  single,
  onToggle,
  onReply,
  onForward,
  onAttachment,
  read,
  onLeave,
}: {
  summary: MessageSummary;
  detail: DetailsEntry | undefined;
  open: boolean;
  single: boolean;
  onToggle: () => void;
  onReply?: (detail: MessageDetail, all: boolean) => void;
  onForward?: (detail: MessageDetail) => void;
  onAttachment?: (detail: MessageDetail, index: number, how: "open" | "save") => void;
  /** Put the keyboard focus at the start of the body once it is drawn, then call this. */
  read?: () => void;
  onLeave?: () => void;
}) {
  const { t, locale } = useTexts();
  const [allowRemote, setAllowRemote] = useState(false);
  const bodyRef = useRef<HTMLDivElement>(null);
  const firstId = useId();
  const loaded = isMessageDetail(detail) ? detail : undefined;
  const html = loaded?.html;
  const remote = useMemo(
    () => html !== undefined && (loaded?.hasRemoteContent === true || droppedRemoteImages(html)),
    [html, loaded?.hasRemoteContent],
  );
  const cut = html ? frameCut(html) : undefined;
  // The first paragraph of an HTML body, for the reading position (the frame's text is not the page's).
  const opening = useMemo(() => (html ? firstParagraph(html) : ""), [html]);
  const shownBody = open && loaded !== undefined;
  useEffect(() => {
    const body = bodyRef.current;
    if (!read || !shownBody || !body) return;
    body.focus();
    // In a plain text the reading position starts at its first paragraph, so that reading on goes to the next.
    const first = document.getElementById(firstId);
    const selection = window.getSelection();
    if (first && selection) {
      const range = document.createRange();
      range.setStart(first, 0);
      range.collapse(true);
      selection.removeAllRanges();
      selection.addRange(range);
    }
    read();
  }, [read, shownBody, firstId]);
  const from = summary.from;
  const sender = senderDisplay(from);
  const full = formatFullDate(summary.date, locale);
  const toLine = (list: Address[]) => list.map(recipientLabel).join(", ");

  const head = (
    <>
      <Avatar name={sender.name} address={from?.address} size={42} />
      <div className="min-w-0 flex-1">
        {/* When the sender and the date do not fit on one line the date moves below; a name cut short shows
            in full as a tooltip. The address is cut last: it stays in view while the name gives way, and a
            name that reads like an address always has the real one beside it. */}
        <div className="flex flex-wrap items-center gap-x-2">
          <span
            className="selectable flex min-w-0 max-w-full items-baseline gap-1 text-sm"
            title={sender.name ? `${sender.name} <${sender.address}>` : sender.address}
          >
            <bdi className="min-w-0 truncate font-semibold text-ink">{sender.name || sender.address || "?"}</bdi>
            {(open || sender.suspicious) && sender.name && (
              <span className={`max-w-full shrink-0 truncate ${sender.suspicious ? "text-bad" : "text-muted"}`}>
                &lt;<bdi>{sender.address}</bdi>&gt;
              </span>
            )}
          </span>
          {summary.draft && <span className="shrink-0 rounded-full bg-bad-tint px-1.5 text-micro text-bad">{t.draftLabel}</span>}
          <span className="ml-auto flex min-w-0 max-w-full items-center gap-2">
            <time dateTime={summary.date} title={full} className="min-w-0 truncate text-label text-muted">
              {open ? full : formatListDate(summary.date, locale)}
            </time>
            {!single && (
              <ChevronDown size={16} aria-hidden="true" className={`shrink-0 text-muted transition-transform ${open ? "rotate-180" : ""}`} />
            )}
          </span>
        </div>
        {open && loaded ? (
          <>
            <p className="selectable truncate text-label text-muted" title={toLine(loaded.to)}>
              {t.to}: <bdi>{loaded.to.length ? toLine(loaded.to) : "—"}</bdi>
            </p>
            {loaded.cc.length > 0 && (
              <p className="selectable truncate text-label text-muted" title={toLine(loaded.cc)}>
                {t.cc}: <bdi>{toLine(loaded.cc)}</bdi>
              </p>
            )}
          </>
        ) : !open ? (
          <p className="truncate text-label text-muted" title={summary.to.map(shortRecipient).join(", ")}>
            {t.to}: <bdi>{summary.to.map(shortRecipient).join(", ")}</bdi>
          </p>
        ) : null}
      </div>
    </>
  );

  return (
    <article className={`rounded-lg ${single ? "" : "shadow-hairline"}`} data-key={messageKey(summary)}>
      {single ? (
        <div className="flex items-start gap-3 py-3">{head}</div>
      ) : (
        <div
          role="button"
          tabIndex={0}
          aria-expanded={open}
          className="flex cursor-default items-start gap-3 p-3"
          onClick={onToggle}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              onToggle();
            }
          }}
        >
          {head}
        </div>
      )}
      {open && (
        <div className={single ? "" : "px-3 pb-3"}>
          {detail === undefined || "loading" in detail ? (
            <div className="flex justify-center py-6 text-muted">
              <LoaderCircle size={20} className="animate-spin" aria-hidden="true" />
            </div>
          ) : !loaded ? (
            <p className="rounded-md bg-bad-tint px-3.5 py-2.5 text-caption text-bad">{(detail as { error: string }).error}</p>
          ) : (
            <div className="flex flex-col gap-3">
              {loaded.attachments.length > 0 && <AttachmentList detail={loaded} onAttachment={onAttachment} />}
              {loaded.html && remote && !allowRemote && (
                <div className="flex items-center gap-3 rounded-md bg-sand px-3.5 py-2 text-caption text-ink-soft">
                  <ImageOff size={16} aria-hidden="true" className="shrink-0 text-muted" />
                  <span className="min-w-0 flex-1">{t.remoteBlocked}</span>
                  <button type="button" className="btn-secondary h-8" onClick={() => setAllowRemote(true)}>
                    {t.loadRemote}
                  </button>
                </div>
              )}
              {cut && (
                <p className="rounded-md bg-sand px-3.5 py-2 text-caption text-ink-soft">
                  {cut === "text" ? t.textCut(new Intl.NumberFormat(locale).format(FRAME_TEXT)) : t.bodyCut}
                </p>
              )}
              {/* The body is a document to read: focused when the message is opened to be read, it is announced
                  with its first paragraph, and a screen reader reads on from there with its reading keys. */}
              <div
                ref={bodyRef}
                role="document"
                tabIndex={-1}
                aria-label={displayText(summary.subject) || t.noSubject}
                aria-describedby={loaded.html ? (opening ? `${firstId}-html` : undefined) : firstId}
                className="outline-none"
                data-ui="message-body"
                onKeyDown={(e) => {
                  if (e.key === "Escape" && onLeave && !e.defaultPrevented) {
                    e.preventDefault();
                    onLeave();
                  }
                }}
              >
                {loaded.html ? (
                  <>
                    {opening && (
                      <span id={`${firstId}-html`} hidden>
                        {opening}
                      </span>
                    )}
                    <MessageFrame html={loaded.html} allowRemote={allowRemote} title={displayText(summary.subject)} />
                  </>
                ) : (
                  <PlainTextView text={loaded.text ?? ""} firstId={firstId} />
                )}
              </div>
              {!single && onReply && onForward && (
                <div className="flex flex-wrap gap-2">
                  <button type="button" className="btn-secondary" onClick={() => onReply(loaded, false)}>
                    <Reply size={16} aria-hidden="true" />
                    {t.reply}
                  </button>
                  <button type="button" className="btn-secondary" onClick={() => onReply(loaded, true)}>
                    <ReplyAll size={16} aria-hidden="true" />
                    {t.replyAll}
                  </button>
                  <button type="button" className="btn-secondary" onClick={() => onForward(loaded)}>
                    <Forward size={16} aria-hidden="true" />
                    {t.forward}
                  </button>
                </div>
              )}
            </div>
          )}
        </div>
      )}
    </article>
  );
}

/** Chips drawn at first and per "show more"; a message with thousands of parts stays quick to open. */
export const ATTACHMENT_CHIPS = 100;
/** Image previews drawn below the chips, at most. */
export const ATTACHMENT_PREVIEWS = 12;

export function AttachmentList({
  detail,
  onAttachment,
}: {
  detail: MessageDetail;
  onAttachment?: (detail: MessageDetail, index: number, how: "open" | "save") => void;
}) {
  const { t, locale } = useTexts();
  const [shown, setShown] = useState(ATTACHMENT_CHIPS);
  const total = detail.attachments.reduce((n, a) => n + a.size, 0);
  const chips = detail.attachments.slice(0, shown);
  const hidden = detail.attachments.length - chips.length;
  const previews = onAttachment ? chips.filter((a) => a.preview).slice(0, ATTACHMENT_PREVIEWS) : [];
  return (
    <div className="flex flex-col gap-2">
      <p className="flex items-center gap-1.5 text-label text-muted">
        <Paperclip size={14} aria-hidden="true" />
        {t.attachments(detail.attachments.length)} · {formatSize(total, locale)}
      </p>
      <div className="flex flex-wrap gap-2" data-ui="attachments">
        {chips.map((a) => {
          const name = fileNameParts(a.filename);
          const label = name.stem + name.extension;
          return (
            <span
              key={a.index}
              className="inline-flex max-w-full min-w-0 items-center gap-2 rounded-md bg-sand py-1 pr-1 pl-3 text-caption"
            >
              {/* The extension stays in view when a long name is cut; in a narrow reader the name gives way
                  before the size and the buttons, which never wrap. */}
              <bdi dir="ltr" className="flex max-w-[220px] min-w-0 text-ink" title={label}>
                <span className="min-w-0 truncate">{name.stem}</span>
                <span className="shrink-0">{name.extension}</span>
              </bdi>
              <span className="tnum shrink-0 text-label whitespace-nowrap text-muted">{formatSize(a.size, locale)}</span>
              {onAttachment && (
                <>
                  <button
                    type="button"
                    className="btn-icon h-7 w-7 shrink-0"
                    title={t.open}
                    aria-label={`${t.open}: ${label}`}
                    onClick={() => onAttachment(detail, a.index, "open")}
                  >
                    <ExternalLink size={14} aria-hidden="true" />
                  </button>
                  <button
                    type="button"
                    className="btn-icon h-7 w-7 shrink-0"
                    title={t.save}
                    aria-label={`${t.save}: ${label}`}
                    onClick={() => onAttachment(detail, a.index, "save")}
                  >
                    <Download size={14} aria-hidden="true" />
                  </button>
                </>
              )}
            </span>
          );
        })}
      </div>
      {hidden > 0 && (
        <p className="flex items-center gap-3 text-caption text-muted">
          <span>{t.attachmentsHidden(hidden)}</span>
          <button type="button" className="btn-secondary h-8" onClick={() => setShown((n) => n + ATTACHMENT_CHIPS)}>
            {t.showMore}
          </button>
        </p>
      )}
      {previews.map((a) => (
        <button
          key={`p${a.index}`}
          type="button"
          className="self-start"
          title={displayText(a.filename)}
          onClick={() => onAttachment?.(detail, a.index, "open")}
        >
          <img src={a.preview} alt={displayText(a.filename)} className="max-h-[192px] max-w-[320px] rounded-md object-contain" />
        </button>
      ))}
    </div>
  );
}
