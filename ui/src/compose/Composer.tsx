// The composer: a modal dialog for one message with sender, recipients, subject, a small rich-text editor,
// attachments, a local autosave every three seconds, and the three ways out (send, close, discard).
import { useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent, type ReactNode } from "react";
import {
  Bold,
  Italic,
  Link2,
  List,
  LoaderCircle,
  Paperclip,
  RemoveFormatting,
  Send,
  Trash,
  TriangleAlert,
  Upload,
  X,
} from "lucide-react";
import { api, liveRegion } from "../lib/api";
import { displayText, formatSize, ownName } from "../lib/format";
import { applySignature, isValidAddress } from "../lib/mailtext";
import type { Account, Draft, FileDrop, OutgoingAttachment } from "../lib/model";
import { sanitizeHtml } from "../lib/sanitize";
import { useTexts } from "../shared/useTexts";
import { Hint } from "../shared/widgets";
import { RecipientField, type RecipientFieldHandle } from "./RecipientField";

export const AUTOSAVE_INTERVAL_MS = 3000;
/** Above this total the status line warns that the server will probably refuse the message (25 MiB). */
export const ATTACHMENT_WARN_BYTES = 26_214_400;

export type CloseMode = "save" | "unchanged" | "discard";

/** One empty list for every missing recipient list, so that the fields see an unchanged value. */
const NO_RECIPIENTS: string[] = [];

export interface ComposerProps {
  accounts: Account[];
  draft: Draft;
  onClose: (draft: Draft, mode: CloseMode) => void;
  onSend: (draft: Draft) => void;
  /**
   * The draft exists nowhere else yet (it comes back from a failed or undone send, or is a restored unsaved
   * draft): it counts as changed from the start, so closing saves it and the autosave keeps its local copy.
   */
  unsaved?: boolean;
}

/**
 * The sender options: each account, then its aliases; the value is account id and address joined by "|". An
 * address without a name of its own is shown alone.
 */
export function senderOptions(accounts: Account[]): { value: string; label: string }[] {
  const out: { value: string; label: string }[] = [];
  const label = (name: string, address: string) => (name ? `${name} <${address}>` : address);
  for (const a of accounts) {
    const name = ownName(a);
    out.push({ value: `${a.id}|${a.email}`, label: label(name, a.email) });
    for (const alias of a.aliases) {
      out.push({ value: `${a.id}|${alias.address}`, label: label(alias.name || name, alias.address) });
    }
  }
  return out;
}

/** Only web links and mail links become links in a message. */
export function isLinkAddress(address: string): boolean {
  return /^(?:https?|mailto):/i.test(address);
}

/** The markup inserted for a link typed with nothing selected: the address is the link's text. */
export function linkMarkup(address: string): string {
  return `<a href="${address.replace(/"/g, "%22")}">${address.replace(/</g, "&lt;")}</a>`;
}

/** Characters of one unbroken run of text between two break opportunities in the editor. */
export const WORD_CHUNK = 100;

function isBreakingSpace(code: number): boolean {
  return code === 0x20 || (code >= 0x09 && code <= 0x0d) || code === 0x200b;
}

/**
 * Gives every run of text longer than `chunk` characters without a space a break opportunity (a <wbr>
 * element) every `chunk` characters. The web view lays out one unbroken run in time quadratic in its length
 * (a link's 10 MB word froze the page); with these it lays out in linear time. One pass over the text; a
 * <wbr> carries no text and is dropped again when the message is cleaned for sending.
 */
export function breakLongWords(root: Node, chunk = WORD_CHUNK): void {
  const doc = root.ownerDocument ?? (root as Document);
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const long: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if ((n as Text).data.length > chunk) long.push(n as Text);
  for (const node of long) {
    const text = node.data;
    const cuts: number[] = [];
    let run = 0;
    for (let i = 0; i < text.length; i++) {
      const code = text.charCodeAt(i);
      if (isBreakingSpace(code)) {
        run = 0;
      } else if (++run > chunk && !(code >= 0xdc00 && code <= 0xdfff)) {
        cuts.push(i); // never between the two halves of a surrogate pair
        run = 1;
      }
    }
    if (cuts.length === 0) continue;
    const pieces = doc.createDocumentFragment();
    let from = 0;
    for (const at of cuts) {
      pieces.append(text.slice(from, at), doc.createElement("wbr"));
      from = at;
    }
    pieces.append(text.slice(from));
    node.replaceWith(pieces);
  }
}

function totalSize(attachments: OutgoingAttachment[]): number {
  return attachments.reduce((n, a) => n + (typeof a.size === "number" && Number.isFinite(a.size) ? a.size : 0), 0);
}

function exec(command: string, value?: string): void {
  if (typeof document.execCommand === "function") document.execCommand(command, false, value);
}

export function Composer({ accounts, draft, onClose, onSend, unsaved = false }: ComposerProps) {
  const { t, locale } = useTexts();
  const [working, setWorking] = useState<Draft>(draft);
  const [showCopies, setShowCopies] = useState(() => (draft.cc ?? []).length > 0 || (draft.bcc ?? []).length > 0);
  const [error, setError] = useState<string | undefined>(undefined);
  const [saveFailure, setSaveFailure] = useState<string | undefined>(undefined);
  // the failure a screen reader was told last: a failure that stands is not told again at every tick
  const toldFailure = useRef<string | undefined>(undefined);
  const [dragging, setDragging] = useState(false);
  const [linkOpen, setLinkOpen] = useState(false);
  const [linkAddress, setLinkAddress] = useState("https://");
  const [sending, setSending] = useState(false);
  // "Cc / Bcc" goes away when it shows the rows: the focus moves on into the Cc field.
  const focusCc = useRef(false);

  // The working draft as of the latest change, ahead of the next render: a key that both ends a recipient
  // entry and sends (Ctrl+Enter in a recipient field) must send what the entry added.
  const latest = useRef(draft);
  const dirty = useRef(unsaved);
  const sendingRef = useRef(false);
  const editor = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDialogElement>(null);
  const savedRange = useRef<Range | undefined>(undefined);
  const linkInput = useRef<HTMLInputElement>(null);
  const alive = useRef(true);

  const update = (change: (d: Draft) => Draft, markDirty = true) => {
    latest.current = change(latest.current);
    if (markDirty) dirty.current = true;
    setWorking(latest.current);
  };

  /** The draft as it stands now: the editor's HTML and the present time. */
  const current = (): Draft => ({
    ...latest.current,
    html: editor.current ? editor.current.innerHTML : latest.current.html,
    updatedAt: Date.now(),
  });

  useLayoutEffect(() => {
    alive.current = true;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const d = dialog.current;
    if (d && !d.open) {
      if (typeof d.showModal === "function") d.showModal();
      else d.setAttribute("open", "");
    }
    if (editor.current) {
      editor.current.innerHTML = sanitizeHtml(draft.html ?? "");
      breakLongWords(editor.current); // before the first layout
    }
    return () => {
      alive.current = false;
      // The focus goes back to what opened the composer (the list, a button) when that is still there; the
      // main screen puts it on the list otherwise.
      if (d?.open && typeof d.close === "function") d.close();
      // WebKit lifts the inertness of the rest of the page only at its next style update.
      void document.documentElement.offsetWidth;
      if (opener && opener !== document.body && opener.isConnected && !d?.contains(opener)) opener.focus({ preventScroll: true });
    };
    // the editor takes the draft's HTML once; afterwards it is the user's
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Focus: the To field asks for it itself when the draft has no To recipient; a draft with a recipient or a
  // subject (a reply) puts the caret at the very start of the editor, above the quote.
  useEffect(() => {
    const el = editor.current;
    if (!el || ((draft.to ?? []).length === 0 && (draft.subject ?? "") === "")) return;
    el.focus();
    const selection = window.getSelection();
    if (selection) {
      const range = document.createRange();
      range.setStart(el, 0);
      range.collapse(true);
      selection.removeAllRanges();
      selection.addRange(range);
    }
    el.scrollTop = 0;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A save that fails is told in the status line until one succeeds; the text stays as the user wrote it.
  useEffect(() => {
    const timer = setInterval(() => {
      if (!dirty.current) return;
      void api.drafts.saveLocal(current()).then((why) => {
        if (!alive.current) return;
        if (why !== undefined && why !== toldFailure.current) api.app.announce(t.draftNotSaved(why), true);
        toldFailure.current = why;
        setSaveFailure(why);
      });
    }, AUTOSAVE_INTERVAL_MS);
    return () => clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const addAttachments = (files: OutgoingAttachment[] | undefined | null) => {
    if (!alive.current || !Array.isArray(files) || files.length === 0) return;
    update((d) => ({ ...d, attachments: [...(d.attachments ?? []), ...files] }));
  };

  useEffect(
    () =>
      api.onFileDrop((drop: FileDrop) => {
        setDragging(drop?.phase === "enter");
        if (drop?.phase === "drop") addAttachments(drop.files);
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const pick = async () => {
    addAttachments(await api.mail.pickAttachments());
  };

  const removeAttachment = (index: number) => update((d) => ({ ...d, attachments: d.attachments.filter((_, i) => i !== index) }));

  const chooseSender = (value: string) => {
    const bar = value.indexOf("|");
    if (bar < 0) return;
    const id = value.slice(0, bar);
    const address = value.slice(bar + 1);
    const next = accounts.find((a) => a.id === id);
    if (!next) return;
    const before = accounts.find((a) => a.id === latest.current.accountId) ?? accounts[0];
    if (!before || before.id !== next.id) {
      if (editor.current) editor.current.innerHTML = applySignature(editor.current.innerHTML, next.signature);
      else latest.current = { ...latest.current, html: applySignature(latest.current.html, next.signature) };
    }
    update((d) => ({ ...d, accountId: next.id, from: address }));
  };

  const command = (name: string) => {
    editor.current?.focus();
    exec(name);
    dirty.current = true;
  };

  const toggleLink = () => {
    if (linkOpen) {
      setLinkOpen(false);
      return;
    }
    const selection = window.getSelection();
    const range = selection && selection.rangeCount > 0 ? selection.getRangeAt(0) : undefined;
    // A selection outside the editor (in the subject, say) is no place for a link.
    savedRange.current = range && editor.current?.contains(range.commonAncestorContainer) ? range.cloneRange() : undefined;
    setLinkAddress("https://");
    setLinkOpen(true);
  };

  useEffect(() => {
    if (linkOpen) linkInput.current?.focus();
  }, [linkOpen]);

  useEffect(() => {
    if (!showCopies || !focusCc.current) return;
    focusCc.current = false;
    document.getElementById("c-cc")?.focus();
  }, [showCopies]);

  const insertLink = () => {
    setLinkOpen(false);
    const el = editor.current;
    if (!el) return;
    el.focus();
    const selection = window.getSelection();
    if (selection && savedRange.current) {
      selection.removeAllRanges();
      selection.addRange(savedRange.current);
    }
    const address = linkAddress.trim();
    if (!isLinkAddress(address)) return;
    const collapsed = !selection || selection.rangeCount === 0 || selection.getRangeAt(0).collapsed;
    if (collapsed) exec("insertHTML", linkMarkup(address));
    else exec("createLink", address);
    dirty.current = true;
  };

  // Text typed into a recipient field becomes a recipient when the field is left; a click on Send or a close
  // comes before that, so the fields take it over here in the same way, and it is never silently dropped.
  const fields = useRef<Partial<Record<"to" | "cc" | "bcc", RecipientFieldHandle | null>>>({});
  const commitTyped = () => {
    for (const field of [fields.current.to, fields.current.cc, fields.current.bcc]) field?.commit();
  };

  const close = () => {
    commitTyped();
    onClose(current(), dirty.current ? "save" : "unchanged");
  };

  const send = () => {
    if (sendingRef.current) return;
    commitTyped();
    const d = current();
    const recipients = [...(d.to ?? []), ...(d.cc ?? []), ...(d.bcc ?? [])];
    // Each refused attempt is told to a screen reader, also when the status line already reads the same.
    const refuse = (why: string) => {
      setError(why);
      api.app.announce(why, true);
    };
    if (recipients.length === 0) {
      refuse(t.noRecipients);
      return;
    }
    const bad = recipients.find((r) => !isValidAddress(r));
    if (bad !== undefined) {
      refuse(t.invalidRecipient(bad));
      return;
    }
    sendingRef.current = true;
    setSending(true);
    onSend(d);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDialogElement>) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      send();
    } else if (e.key === "Escape") {
      e.preventDefault();
      if (linkOpen) setLinkOpen(false);
      else close();
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLDivElement>) => {
    e.preventDefault();
    exec("insertText", e.clipboardData.getData("text/plain"));
    dirty.current = true;
  };

  const account = accounts.find((a) => a.id === working.accountId) ?? accounts[0];
  const options = senderOptions(accounts);
  const selected = `${working.accountId}|${working.from || account?.email || ""}`;
  const attachments = working.attachments ?? [];
  const total = totalSize(attachments);
  const tooLarge = total > ATTACHMENT_WARN_BYTES;
  const attachmentNote = tooLarge
    ? t.tooLarge(formatSize(total, locale))
    : attachments.length > 0
      ? `${t.attachments(attachments.length)} · ${formatSize(total, locale)}`
      : "";

  // In the program the status line's live region is quiet (the window's announcer speaks instead): a change of
  // the attachments' total is said there, the size warning as an alert, also when the composer opens with it.
  const toldNote = useRef(tooLarge ? "" : attachmentNote);
  useEffect(() => {
    if (attachmentNote === toldNote.current) return;
    toldNote.current = attachmentNote;
    if (attachmentNote !== "") api.app.announce(attachmentNote, tooLarge);
  }, [attachmentNote, tooLarge]);

  let status: ReactNode = null;
  if (error !== undefined) status = <span className="text-bad">{error}</span>;
  else if (saveFailure !== undefined)
    status = (
      <span role={liveRegion("alert")} className="text-bad">
        {t.draftNotSaved(saveFailure)}
      </span>
    );
  else if (tooLarge)
    status = (
      <span className="inline-flex items-center gap-1.5 text-bad">
        <TriangleAlert size={14} aria-hidden="true" />
        {attachmentNote}
      </span>
    );
  else if (attachments.length > 0) status = attachmentNote;

  // The fields draw no frame of their own: while one has the focus, its row shows the focus ring.
  const row = (labelFor: string, label: string, body: ReactNode, end?: ReactNode) => (
    <div
      className="flex min-h-11 items-center gap-2 border-b border-line px-5 short:min-h-9 has-[input:focus-visible]:outline-2 has-[input:focus-visible]:-outline-offset-2 has-[input:focus-visible]:outline-cherry has-[select:focus-visible]:outline-2 has-[select:focus-visible]:-outline-offset-2 has-[select:focus-visible]:outline-cherry"
      data-ui="field-row"
    >
      <label htmlFor={labelFor} className="w-14 shrink-0 text-caption text-muted">
        {label}
      </label>
      {body}
      {end}
    </div>
  );

  // The toolbar is one Tab stop: the button last moved to with the arrow keys takes the focus.
  const [toolIndex, setToolIndex] = useState(0);
  let toolCount = 0;
  const onToolbarKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const buttons = [...e.currentTarget.querySelectorAll<HTMLButtonElement>(":scope > button")];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    const to: Record<string, number> = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: buttons.length - 1 };
    if (!(e.key in to)) return;
    e.preventDefault();
    const next = (to[e.key] + buttons.length) % buttons.length;
    setToolIndex(next);
    buttons[next].focus();
  };

  const toolbarButton = (label: string, Icon: typeof Bold, onClick: () => void, pressed?: boolean) => (
    <button
      type="button"
      tabIndex={toolCount++ === toolIndex ? 0 : -1}
      className="btn-icon h-8 w-8"
      title={label}
      aria-label={label}
      aria-pressed={pressed}
      onMouseDown={(e) => e.preventDefault()}
      onClick={onClick}
    >
      <Icon size={16} aria-hidden="true" />
    </button>
  );

  return (
    <dialog
      ref={dialog}
      aria-label={t.newMessage}
      className="m-auto h-[min(780px,92vh)] max-h-none w-[min(820px,94vw)] max-w-none overflow-hidden rounded-xl bg-tile p-0 text-ink-soft shadow-lift"
      onKeyDown={onKeyDown}
      onCancel={(e) => e.preventDefault()}
    >
      {/* In a short window the whole dialog scrolls between its header and footer, which stay in place, and
          the editor keeps room for several lines. */}
      <div className="relative flex h-full flex-col short:overflow-y-auto">
        <header className="flex h-14 shrink-0 items-center gap-3 border-b border-line pr-3 pl-5 short:sticky short:top-0 short:z-10 short:h-11 short:bg-tile">
          <h2 dir="auto" className="min-w-0 flex-1 truncate text-base">
            {displayText(working.subject) || t.newMessage}
          </h2>
          <button type="button" className="btn-icon" title={t.closeSaves} aria-label={t.closeSaves} onClick={close}>
            <X size={18} aria-hidden="true" />
          </button>
        </header>

        {row(
          "c-from",
          t.from,
          <select
            id="c-from"
            className="h-9 min-w-0 flex-1 bg-transparent text-sm text-ink outline-none"
            value={selected}
            onChange={(e) => chooseSender(e.target.value)}
          >
            {options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>,
        )}
        {row(
          "c-to",
          t.to,
          <RecipientField
            id="c-to"
            ref={(h) => {
              fields.current.to = h;
            }}
            label={t.to}
            value={working.to ?? NO_RECIPIENTS}
            onChange={(to) => update((d) => ({ ...d, to }))}
            autoFocus={(draft.to ?? []).length === 0}
          />,
          !showCopies && (
            <button
              type="button"
              className="btn-ghost h-7 shrink-0 px-2 text-caption"
              onClick={() => {
                focusCc.current = true;
                setShowCopies(true);
              }}
            >
              {`${t.cc} / ${t.bcc}`}
            </button>
          ),
        )}
        {showCopies &&
          row(
            "c-cc",
            t.cc,
            <RecipientField
              id="c-cc"
              ref={(h) => {
                fields.current.cc = h;
              }}
              label={t.cc}
              value={working.cc ?? NO_RECIPIENTS}
              onChange={(cc) => update((d) => ({ ...d, cc }))}
            />,
          )}
        {showCopies &&
          row(
            "c-bcc",
            t.bcc,
            <RecipientField
              id="c-bcc"
              ref={(h) => {
                fields.current.bcc = h;
              }}
              label={t.bcc}
              value={working.bcc ?? NO_RECIPIENTS}
              onChange={(bcc) => update((d) => ({ ...d, bcc }))}
            />,
          )}
        {row(
          "c-subject",
          t.subject,
          <input
            id="c-subject"
            type="text"
            dir="auto"
            className="h-9 min-w-0 flex-1 bg-transparent text-sm text-ink outline-none"
            value={working.subject ?? ""}
            onChange={(e) => {
              const subject = e.target.value;
              update((d) => ({ ...d, subject }));
            }}
          />,
        )}

        {/* The editor comes before the toolbar in the page, so that Tab from the subject reaches the text;
            the toolbar is still drawn above it and is one Tab stop after it (arrows move along it). */}
        <div className="flex min-h-0 flex-1 flex-col-reverse short:min-h-42">
          <div
            ref={editor}
            role="textbox"
            aria-multiline="true"
            aria-label={t.newMessage}
            contentEditable
            suppressContentEditableWarning
            data-placeholder={t.newMessage}
            className="composer-body selectable min-h-0 flex-1 overflow-y-auto px-5 py-4 text-body-sm text-ink"
            onInput={() => {
              dirty.current = true;
            }}
            onPaste={onPaste}
          />
          <div
            role="toolbar"
            aria-label="Format"
            className="relative flex shrink-0 items-center gap-0.5 border-b border-line px-4 py-1"
            onKeyDown={onToolbarKey}
          >
            {toolbarButton(`${t.bold} (Strg+B)`, Bold, () => command("bold"))}
            {toolbarButton(`${t.italic} (Strg+I)`, Italic, () => command("italic"))}
            {toolbarButton(t.list, List, () => command("insertUnorderedList"))}
            {toolbarButton(t.link, Link2, toggleLink, linkOpen)}
            {toolbarButton(t.clearFormat, RemoveFormatting, () => command("removeFormat"))}
            {linkOpen && (
              <form
                className="absolute top-full left-4 z-40 mt-1 flex items-center gap-2 rounded-md bg-tile p-2 shadow-lift"
                onSubmit={(e) => {
                  e.preventDefault();
                  insertLink();
                }}
              >
                <input
                  ref={linkInput}
                  type="text"
                  className="input h-9 w-72"
                  aria-label={t.linkPrompt}
                  value={linkAddress}
                  onChange={(e) => setLinkAddress(e.target.value)}
                />
                <button type="submit" className="btn-primary h-9">
                  OK
                </button>
              </form>
            )}
          </div>
        </div>

        {attachments.length > 0 && (
          <ul className="flex shrink-0 flex-wrap gap-2 border-t border-line px-5 py-3">
            {attachments.map((a, i) => (
              <li
                key={`${i}\u0001${a.filename}`}
                className="inline-flex h-8 items-center gap-2 rounded-full bg-sand pr-1 pl-3 text-caption text-ink"
              >
                <Paperclip size={14} aria-hidden="true" className="shrink-0 text-muted" />
                <span className="max-w-[200px] truncate" title={a.filename}>
                  {a.filename}
                </span>
                <span className="tnum text-muted">{formatSize(a.size ?? 0, locale)}</span>
                <button
                  type="button"
                  className="inline-flex h-6 w-6 items-center justify-center rounded-full hover:bg-line"
                  aria-label={`${t.remove}: ${a.filename}`}
                  onClick={() => removeAttachment(i)}
                >
                  <X size={12} aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
        )}

        <footer className="flex h-16 shrink-0 items-center gap-2 border-t border-line px-4 short:sticky short:bottom-0 short:z-10 short:h-12 short:bg-tile">
          <Hint title={`${t.send} (Strg+Enter)`}>
            <button
              type="button"
              className="btn-primary"
              disabled={sending}
              onClick={send}
            >
              {sending ? <LoaderCircle size={16} className="animate-spin" aria-hidden="true" /> : <Send size={16} aria-hidden="true" />}
              {t.send}
            </button>
          </Hint>
          <button type="button" className="btn-icon" title={t.attach} aria-label={t.attach} onClick={() => void pick()}>
            <Paperclip size={18} aria-hidden="true" />
          </button>
          <p className="min-w-0 flex-1 truncate text-caption text-muted" aria-live={liveRegion("assertive")} data-ui="composer-status">
            {status}
          </p>
          <button
            type="button"
            className="btn-icon hover:bg-bad-tint hover:text-bad"
            title={t.discard}
            aria-label={t.discard}
            onClick={() => onClose(current(), "discard")}
          >
            <Trash size={18} aria-hidden="true" />
          </button>
        </footer>

        {dragging && (
          <div
            className="pointer-events-none absolute inset-2 flex flex-col items-center justify-center gap-2 rounded-xl border-2 border-dashed border-cherry bg-tile/95 text-cherry"
            data-ui="drop-overlay"
          >
            <Upload size={28} aria-hidden="true" />
            <span className="text-sm font-medium">{t.dropFiles}</span>
          </div>
        )}
      </div>
    </dialog>
  );
}
