// The main screen's handling of the composer: opening it with a new message, a reply, a forward or a mailto
// link, the unsaved draft offered at start, and what becomes of a closed or sent draft.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import type { QueuedOp } from "../mail/actions";
import { api } from "../lib/api";
import type { Account, Draft, ErrorCode, MessageDetail, SpecialUse } from "../lib/model";
import { newId, type Notices } from "../shared/notices";
import type { Texts } from "../lib/texts";
import { blankDraft, draftFromMailto, forwardDraft, replyDraft } from "./drafts";

/**
 * The text of a failed send. A refusal of the message itself (the server's reply to DATA or to the message at
 * the end of the data, named so at the start of the detail) is the message's content or a policy of the
 * server; any other refusal, among them one at RCPT, keeps the code's text with its hint on the recipients.
 */
export function sendFailureText(t: Texts, error: ErrorCode | undefined, detail: string | undefined): string {
  if (maybeSent(detail)) return t.sendMaybeSent;
  const code = error ?? "unknown";
  const stage = /^(DATA|end of DATA): /.test(detail?.trim() ?? "");
  return `${t.sendFailed}: ${code === "smtpRejected" && stage ? t.messageRefused : t.errors[code]}`;
}

/**
 * Whether a failed send may have gone out all the same: the whole message reached the server, and its answer
 * never came (the detail names that step). Sending the draft again repeats its Message-ID.
 */
export function maybeSent(detail: string | undefined): boolean {
  return (detail?.trim() ?? "").startsWith("no reply to the end of DATA: ");
}

/** Whether a sent message's copy is still to be filed in Sent (the success of the send names it). */
export function copyNotFiled(detail: string | undefined): boolean {
  return (detail?.trim() ?? "").startsWith("copy in Sent not filed");
}

/** Whether a sent message's copy is not in Sent and will not be (the server refused it for good). */
export function copyNotInSent(detail: string | undefined): boolean {
  return (detail?.trim() ?? "").startsWith("copy not in Sent");
}

/** The notice of a message that went out, with what became of its copy in Sent. */
export function sentText(t: Texts, detail: string | undefined): string {
  if (copyNotFiled(detail)) return t.sentCopyLater(t.special.sent);
  if (copyNotInSent(detail)) return t.sentCopyMissing(t.special.sent);
  return t.sent;
}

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
  useEffect(
    () =>
      api.onMailto((link) => {
        const { account, t, notices } = live.current;
        openComposer(draftFromMailto(link, account, () => notices.showNotice({ text: t.mailtoShortened })));
      }),
    [openComposer],
  );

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
      // Spoken once: the real delay (the usual five seconds read as "Sending in 5 seconds").
      const seconds = Math.ceil(Math.max(0, delayMs) / 1000);
      notices.putNotice(opId, {
        text: seconds === 5 ? t.sendingUndo : seconds > 0 ? t.sendingIn(seconds) : t.sending,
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
        notices.showNotice({ text: sentText(t, event.detail) });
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
          text: sendFailureText(t, event.error, event.detail),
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
