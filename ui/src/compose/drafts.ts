// Building the drafts that the composer opens with (new messages, replies, forwards, mailto links), and the
// main screen's handling of the composer: opening it, and what becomes of a closed or sent draft.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import type { QueuedOp } from "../mail/actions";
import { api } from "../lib/api";
import { formatFullDate } from "../lib/format";
import { applySignature, bareAddress, escapeHtml, formatAddress, prefixSubject, QUOTE_CLASS, textToHtml } from "../lib/mailtext";
import type { Account, Address, Draft, ErrorCode, MessageDetail, MessageRef, SpecialUse } from "../lib/model";
import { newId, type Notices } from "../shared/notices";
import { addressLabel } from "../lib/sanitize";
import type { Texts } from "../lib/texts";

/** The first line of every new body: one empty paragraph the caret can stand in. */
export const EMPTY_LINE = "<div><br></div>";

/** An empty draft of the account, then the overrides; an override whose value is undefined leaves the key out. */
export function newDraft(account: Account, overrides: Partial<Draft> = {}): Draft {
  const draft: Draft = {
    id: newId(),
    accountId: account.id,
    from: account.email,
    to: [],
    cc: [],
    bcc: [],
    subject: "",
    html: "",
    attachments: [],
    updatedAt: Date.now(),
  };
  const out = draft as unknown as Record<string, unknown>;
  for (const [key, value] of Object.entries(overrides)) {
    if (value === undefined) delete out[key];
    else out[key] = value;
  }
  return draft;
}

/** A new message: the empty first line and the account's signature. */
export function blankDraft(account: Account): Draft {
  return newDraft(account, { html: applySignature(EMPTY_LINE, account.signature) });
}

/** The sender of an answer: the first of the account's aliases that the message was addressed to, else its address. */
export function replySender(account: Account, detail?: MessageDetail): string {
  if (!detail) return account.email;
  const addressed = new Set([...(detail.to ?? []), ...(detail.cc ?? [])].map((a) => (a?.address ?? "").toLowerCase()));
  const alias = account.aliases.find((a) => addressed.has(a.address.toLowerCase()));
  return alias ? alias.address : account.email;
}

function quotedText(detail: MessageDetail): string {
  return textToHtml((detail.text ?? "").trimEnd());
}

/** The quoted message: a header line and the message's plain text. */
export function quoteBlock(header: string, detail: MessageDetail): string {
  return `<div class="${QUOTE_CLASS}"><div>${escapeHtml(header)}</div><blockquote>${quotedText(detail)}</blockquote></div>`;
}

/** Every account's address and alias addresses, lower-cased. */
export function ownAddressSet(accounts: Account[]): Set<string> {
  const own = new Set<string>();
  for (const a of accounts) {
    own.add(a.email.toLowerCase());
    for (const alias of a.aliases) own.add(alias.address.toLowerCase());
  }
  return own;
}

function recipientTexts(candidates: (Address | undefined | null)[], own: Set<string>): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const c of candidates) {
    if (!c || own.has((c.address ?? "").toLowerCase())) continue;
    const text = formatAddress(c);
    const bare = bareAddress(text);
    if (seen.has(bare)) continue;
    seen.add(bare);
    out.push(text);
  }
  return out;
}

/** What a reply or a forward needs besides the message: the accounts, the fallback account, texts and locale. */
export interface AnswerContext {
  accounts: Account[];
  /** The selected account, used when the message's account is gone. */
  account: Account;
  t: Texts;
  locale: string;
}

function answeringAccount(detail: MessageDetail, ctx: AnswerContext): Account {
  return ctx.accounts.find((a) => a.id === detail.accountId) ?? ctx.account;
}

function refOf(m: MessageRef): MessageRef {
  return { accountId: m.accountId, folder: m.folder, uid: m.uid };
}

/** A reply (or reply-all) to a loaded message, quoting its text below the signature. */
export function replyDraft(detail: MessageDetail, all: boolean, ctx: AnswerContext): Draft {
  const account = answeringAccount(detail, ctx);
  const own = ownAddressSet(ctx.accounts);
  const first = (detail.replyTo ?? []).length > 0 ? detail.replyTo[0] : detail.from;
  const to = recipientTexts([first, ...(all ? (detail.to ?? []) : [])], own);
  const cc = recipientTexts(all ? (detail.cc ?? []) : [], own);
  const sender = detail.from?.name || detail.from?.address || "";
  const header = ctx.t.quoteHeader(formatFullDate(detail.date, ctx.locale), sender);
  const references = [...(detail.references ?? [])];
  if (detail.messageId) references.push(detail.messageId);
  return newDraft(account, {
    from: replySender(account, detail),
    to,
    cc,
    subject: prefixSubject(detail.subject, "reply"),
    html: applySignature(EMPTY_LINE + quoteBlock(header, detail), account.signature),
    inReplyTo: detail.messageId || undefined,
    references,
    replyToRef: refOf(detail),
  });
}

/** A forward of a loaded message: its header lines and text quoted, its attachments carried by reference. */
export function forwardDraft(detail: MessageDetail, ctx: AnswerContext): Draft {
  const account = answeringAccount(detail, ctx);
  const { t } = ctx;
  const header = [
    t.forwardHeader,
    `${t.from}: ${addressLabel(detail.from)}`,
    `${t.subject}: ${detail.subject ?? ""}`,
    `${t.to}: ${(detail.to ?? []).map(addressLabel).join(", ")}`,
    formatFullDate(detail.date, ctx.locale),
  ].join("\n");
  const body = `${EMPTY_LINE}<div class="${QUOTE_CLASS}">${textToHtml(header)}<br><br>${quotedText(detail)}</div>`;
  return newDraft(account, {
    from: replySender(account, detail),
    subject: prefixSubject(detail.subject, "forward"),
    html: applySignature(body, account.signature),
    attachments: (detail.attachments ?? []).map((a) => ({
      filename: a.filename,
      size: a.size,
      source: { accountId: detail.accountId, folder: detail.folder, uid: detail.uid, index: a.index },
    })),
  });
}

function recipientList(text: string | null): string[] {
  if (text === null) return [];
  return text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

/**
 * A draft from a mailto link: recipients from its path and its "cc" and "bcc" parameters, the subject and the
 * body as plain text. Only these four parameters are read. A link that does not parse opens an empty message.
 */
export function draftFromMailto(link: string, account: Account): Draft {
  let url: URL;
  let path: string;
  try {
    url = new URL(link);
    if (url.protocol !== "mailto:") throw new Error("not a mailto link");
    path = decodeURIComponent(url.pathname);
  } catch {
    return blankDraft(account);
  }
  const q = url.searchParams;
  return newDraft(account, {
    to: recipientList(path),
    cc: recipientList(q.get("cc")),
    bcc: recipientList(q.get("bcc")),
    subject: q.get("subject") ?? "",
    html: applySignature(`<div>${textToHtml(q.get("body") ?? "")}<br></div>`, account.signature),
  });
}

// ---- the main screen's side: opening the composer, and what happens to a closed or sent draft ----

/** The draft open in the composer, with a key that is new for every opening (a composer is never reused). */
export interface OpenDraft {
  draft: Draft;
  key: string;
  /** The draft exists nowhere else yet: closing it keeps it even without a change. */
  unsaved: boolean;
}

export interface ComposeFlowInput {
  t: Texts;
  locale: string;
  accounts: Account[];
  /** The selected account. */
  account: Account;
  /** The all-inboxes view is shown. */
  allInboxes: boolean;
  /** The kind of the folder the message list shows. */
  folderKind: SpecialUse | undefined;
  notices: Notices;
  queuedOps: RefObject<Map<string, QueuedOp>>;
  loadFolders: (accountId: string) => unknown;
  loadAllFolders: () => void;
  loadMessages: (options?: { silent?: boolean }) => unknown;
}

export interface ComposeFlow {
  open: OpenDraft | undefined;
  /**
   * Opens the composer with a draft; an open composer is replaced without being closed. `unsaved`: the draft
   * exists nowhere else yet (a failed or undone send, a restored draft).
   */
  openComposer(draft: Draft, unsaved?: boolean): void;
  composeNew(): void;
  startReply(detail: MessageDetail, all: boolean): void;
  startForward(detail: MessageDetail): void;
  closeComposer(draft: Draft, mode: "save" | "unchanged" | "discard"): Promise<void>;
  sendFromComposer(draft: Draft): Promise<void>;
  /** The "opDone" of a send, with the entry that `queuedOps` held for it (already taken out). */
  sendDone(event: { opId: string; ok: boolean; error?: ErrorCode; detail?: string }, queued: QueuedOp | undefined): void;
}

/**
 * The composer as the main screen runs it: new messages, replies, forwards, mailto links, the unsaved draft
 * offered at start, and the outcome of closing and sending (with the undo notice of a queued send).
 */
export function useComposeFlow(input: ComposeFlowInput): ComposeFlow {
  const [open, setOpen] = useState<OpenDraft | undefined>(undefined);
  const live = useRef(input);
  live.current = input;
  const openings = useRef(0);
  const alive = useRef(true);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    alive.current = true;
    const pending = timers.current;
    return () => {
      alive.current = false;
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const openComposer = useCallback((draft: Draft, unsaved = false) => {
    if (!alive.current) return;
    openings.current += 1;
    setOpen({ draft, key: `${draft.id}\u0001${openings.current}`, unsaved });
  }, []);

  const composeNew = useCallback(() => {
    const { accounts, account, allInboxes } = live.current;
    openComposer(blankDraft(allInboxes ? (accounts[0] ?? account) : account));
  }, [openComposer]);

  const startReply = useCallback(
    (detail: MessageDetail, all: boolean) => openComposer(replyDraft(detail, all, live.current)),
    [openComposer],
  );
  const startForward = useCallback((detail: MessageDetail) => openComposer(forwardDraft(detail, live.current)), [openComposer]);

  // Links from the command line, a second launch or the reader; the latest one wins.
  useEffect(() => api.onMailto((link) => openComposer(draftFromMailto(link, live.current.account))), [openComposer]);

  // The most recent draft that was never saved (the program ended while it was open) is offered once.
  useEffect(() => {
    let current = true;
    void api.drafts.pending().then((drafts) => {
      if (!current || !Array.isArray(drafts) || drafts.length === 0) return;
      const { t, notices } = live.current;
      const first = drafts[0];
      notices.showNotice({ text: t.draftRestore, action: { label: t.restore, run: () => openComposer(first, true) } }, 0);
    });
    return () => {
      current = false;
    };
  }, [openComposer]);

  const reloadDrafts = (accountId: string) => {
    const { folderKind, loadMessages, loadFolders } = live.current;
    if (folderKind === "drafts") void loadMessages({ silent: true });
    void loadFolders(accountId);
  };

  const closeComposer = useCallback(async (draft: Draft, mode: "save" | "unchanged" | "discard") => {
    setOpen(undefined);
    const { t, notices } = live.current;
    if (mode === "unchanged") {
      // only the local copy goes (an autosave, a restored draft); a copy on the server stays
      const { serverRef: _server, ...local } = draft;
      void api.drafts.discard(local);
      return;
    }
    if (mode === "discard") {
      await api.drafts.discard(draft);
      if (!alive.current) return;
      notices.showNotice({ text: t.draftDiscarded });
    } else {
      const r = await api.drafts.saveServer(draft);
      if (!alive.current) return;
      if (r.ok) notices.showNotice({ text: t.draftSaved });
      else notices.showNotice({ kind: "error", text: t.errors[r.error] });
    }
    reloadDrafts(draft.accountId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const undoSend = useCallback(
    async (opId: string, sent: Draft) => {
      live.current.queuedOps.current?.delete(opId);
      const r = await api.mail.undo(opId);
      if (r.ok) openComposer(r.data?.draft ?? sent, true);
    },
    [openComposer],
  );

  const sendFromComposer = useCallback(
    async (draft: Draft) => {
      setOpen(undefined);
      const r = await api.mail.send(draft);
      if (!alive.current) return;
      const { t, notices, queuedOps } = live.current;
      if (!r.ok) {
        notices.showNotice({ kind: "error", text: t.errors[r.error] });
        openComposer(draft, true);
        return;
      }
      const { opId, delayMs } = r.data;
      queuedOps.current?.set(opId, { kind: "send", draft });
      notices.putNotice(opId, {
        text: t.sendingUndo,
        kind: "pending",
        countdown: { until: Date.now() + Math.max(0, delayMs), text: (n) => live.current.t.sendingIn(n) },
        action: { label: t.undo, run: () => void undoSend(opId, draft), undo: true },
      });
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        live.current.notices.updateNotice(opId, { text: live.current.t.sending, action: undefined, countdown: undefined });
      }, Math.max(0, delayMs));
      timers.current.add(timer);
    },
    [openComposer, undoSend],
  );

  const sendDone = useCallback(
    (event: { opId: string; ok: boolean; error?: ErrorCode; detail?: string }, queued: QueuedOp | undefined) => {
      const { t, notices, folderKind, loadAllFolders, loadMessages, accounts } = live.current;
      notices.dismissNotice(event.opId);
      if (event.ok) {
        notices.showNotice({ text: t.sent });
        loadAllFolders();
        if (folderKind === "sent" || folderKind === "drafts") void loadMessages({ silent: true });
        return;
      }
      const again = queued?.kind === "send" ? queued.draft : undefined;
      // which server refused, and what it said, as the set-up screen names them
      const account = again ? accounts.find((a) => a.id === again.accountId) : undefined;
      const detail = event.detail?.trim() ?? "";
      const where = account ? t.sendServer(`${account.server.smtpHost}:${account.server.smtpPort}`, detail) : detail;
      // reopened before the copy in Drafts was stored: the composer holds the draft, and that copy is not kept
      let reopened = false;
      const reopen = (d: Draft, unsaved: boolean) => () => {
        reopened = true;
        openComposer(d, unsaved);
      };
      const id = notices.showNotice(
        {
          kind: "error",
          text: `${t.sendFailed}: ${t.errors[event.error ?? "unknown"]}`,
          detail: where || undefined,
          action: again ? { label: t.retry, run: reopen(again, true) } : undefined,
        },
        0,
      );
      if (!again) return;
      // The draft goes where drafts are listed: the account's Drafts folder. Where that cannot be reached
      // either, its local copy stays and is offered again at the next start.
      void api.drafts.saveServer(again).then((r) => {
        if (r.ok && reopened) {
          void api.drafts.discard({ ...r.data, id: newId() });
          return;
        }
        if (!alive.current) return;
        const texts = live.current.t;
        const lines = [where, r.ok ? texts.draftInFolder(texts.special.drafts) : texts.draftKeptHere].filter(Boolean);
        live.current.notices.updateNotice(id, {
          detail: lines.join("\n"),
          action: { label: texts.retry, run: r.ok ? reopen(r.data, false) : reopen(again, true) },
        });
        if (r.ok) reloadDrafts(again.accountId);
      });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [openComposer],
  );

  return { open, openComposer, composeNew, startReply, startForward, closeComposer, sendFromComposer, sendDone };
}
