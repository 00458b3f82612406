// What the user does to messages: opening a conversation, the bulk actions (shown at once, confirmed by a
// notice that can undo the removing ones while the core still holds them back), attachments and printing.
import type { Dispatch, RefObject, SetStateAction } from "react";
import { folderLabel } from "../shared/widgets";
import { api } from "../lib/api";
import type { Account, BulkAction, Draft, ErrorCode, Folder, MessageRef, MessageSummary, SpecialUse } from "../lib/model";
import type { Notices } from "../shared/notices";
import { mailFailureText, type Texts } from "../lib/texts";
import { RowList, type Rows } from "../lib/rows";
import { messageKey, type Thread } from "../lib/threads";

/**
 * An operation the core still holds back: a removing bulk action (with the action and the ids of the accounts
 * whose messages it moves), or a send with the draft it sends.
 */
export type QueuedOp = { kind: "bulk"; action?: BulkAction; accounts?: string[] } | { kind: "send"; draft: Draft };

/** How long the notice after an undo stands. */
export const UNDONE_DURATION_MS = 2000;

export type RemovingKind = "delete" | "archive" | "spam" | "notSpam" | "move";

export function isRemoving(action: BulkAction): action is Extract<BulkAction, { kind: RemovingKind }> {
  return action.kind !== "seen" && action.kind !== "flagged";
}

function ref(m: MessageRef): MessageRef {
  return { accountId: m.accountId, folder: m.folder, uid: m.uid };
}

/**
 * The conversations an action applies to: the given ones; else the selected ones in list order; else the
 * focused one; else none.
 */
export function actionTargets(
  threads: Rows<Thread>,
  selection: ReadonlySet<string>,
  focused: Thread | undefined,
  given?: readonly Thread[],
): Thread[] {
  if (given) return [...given];
  if (selection.size > 0) return threads.filter((c) => selection.has(c.id));
  return focused ? [focused] : [];
}

/**
 * The conversation to focus once the targets are gone: the first one after the last target that is not a
 * target, else the nearest one before it that is not a target.
 */
export function nextFocus(threads: Rows<Thread>, targets: readonly Thread[]): Thread | undefined {
  const ids = new Set(targets.map((c) => c.id));
  let last = -1;
  threads.forEach((c, i) => {
    if (ids.has(c.id)) last = i;
  });
  if (last < 0) return undefined;
  for (let i = last + 1; i < threads.length; i++) if (!ids.has(threads.at(i)!.id)) return threads.at(i);
  for (let i = last - 1; i >= 0; i--) if (!ids.has(threads.at(i)!.id)) return threads.at(i);
  return undefined;
}

/** The messages an action changes: flagging marks the newest message of each conversation, all else every one. */
export function messagesConcerned(action: BulkAction, targets: readonly Thread[]): MessageSummary[] {
  if (action.kind === "flagged" && action.value) return targets.map((c) => c.latest);
  return targets.flatMap((c) => c.messages);
}

/** A folder's name as the selected account's folder list shows it, else its path. */
export function moveTargetLabel(path: string, folders: readonly Folder[], t: Texts): string {
  const f = folders.find((x) => x.path === path);
  return f ? folderLabel(f, t) : path;
}

/** The role of the special folder that a removing action moves the messages to. */
function roleOf(action: BulkAction): SpecialUse | undefined {
  switch (action.kind) {
    case "delete":
      return "trash";
    case "archive":
      return "archive";
    case "spam":
      return "junk";
    default:
      return undefined;
  }
}

/**
 * The text of a failed bulk action on the messages of the given accounts. One that failed for want of its
 * folder names the folder and the account it is missing in: those of the accounts whose folder list lacks it
 * (all of them when every list has it).
 */
export function bulkFailureText(
  t: Texts,
  code: ErrorCode,
  action: BulkAction | undefined,
  accountIds: readonly string[] | undefined,
  folderLists: Readonly<Record<string, readonly Folder[]>>,
  accounts: readonly Account[],
): string {
  if (code !== "noFolder" || !action || !accountIds || accountIds.length === 0) return t.errors[code];
  const role = roleOf(action);
  const target = action.kind === "move" ? action.target : action.kind === "notSpam" ? "INBOX" : undefined;
  if (role === undefined && target === undefined) return t.errors[code];
  const has = (id: string) => (folderLists[id] ?? []).some((f) => (role ? f.specialUse === role : f.path === target));
  const missing = accountIds.filter((id) => !has(id));
  const named = (missing.length > 0 ? missing : accountIds).map((id) => accounts.find((a) => a.id === id)?.email ?? id);
  const folder = role ? t.special[role] : moveTargetLabel(target ?? "", folderLists[accountIds[0]] ?? [], t);
  return t.noFolderIn(folder, named.join(", "));
}

/** Whether every message of the conversations belongs to an account whose folder list has an archive folder. */
export function archivable(targets: readonly Thread[], folderLists: Readonly<Record<string, readonly Folder[]>>): boolean {
  return (
    targets.length > 0 &&
    targets.every((c) => c.messages.every((m) => (folderLists[m.accountId] ?? []).some((f) => f.specialUse === "archive")))
  );
}

/** The text of the notice after a removing action on n conversations. */
export function removedText(action: BulkAction, n: number, folders: readonly Folder[], t: Texts): string {
  switch (action.kind) {
    case "delete":
      return t.didDelete(n);
    case "archive":
      return t.didArchive(n);
    case "spam":
      return t.didSpam(n);
    case "notSpam":
      return t.didNotSpam(n);
    case "move":
      return t.didMove(n, moveTargetLabel(action.target, folders, t));
    default:
      return "";
  }
}

/**
 * The list after an undo: the messages taken out go back to the places they held before, so that the
 * conversations built from the list (which depend on its order) come back as they were. `before` is the list
 * as it stood when they were taken out; messages that arrived since keep their places.
 */
export function restoreRemoved(
  current: Rows<MessageSummary>,
  removed: readonly MessageSummary[],
  before: Rows<MessageSummary>,
): MessageSummary[] {
  const place = new Map(before.map((m, i) => [messageKey(m), i]));
  const present = new Set(current.map(messageKey));
  const back = removed
    .filter((m) => !present.has(messageKey(m)))
    .sort((a, b) => (place.get(messageKey(a)) ?? Infinity) - (place.get(messageKey(b)) ?? Infinity));
  const out: MessageSummary[] = [];
  let next = 0;
  for (const m of current) {
    const at = place.get(messageKey(m));
    if (at !== undefined)
      while (next < back.length && (place.get(messageKey(back[next])) ?? Infinity) < at) out.push(back[next++]);
    out.push(m);
  }
  while (next < back.length) out.push(back[next++]);
  return out;
}

export interface ListShape {
  messages: Rows<MessageSummary>;
  total: number;
}

export interface MessageActionsInput<L extends ListShape> {
  t: Texts;
  threads: Rows<Thread>;
  selection: ReadonlySet<string>;
  focusedThread: Thread | undefined;
  folderKind: SpecialUse | undefined;
  /** The selected account's folder list (names the target of a move). */
  folders: readonly Folder[];
  /** Every account's folder list, and the accounts (name the folder and account a failed move lacked). */
  folderLists?: Readonly<Record<string, readonly Folder[]>>;
  accounts?: readonly Account[];
  setList: Dispatch<SetStateAction<L>>;
  setSelection: (selection: ReadonlySet<string>) => void;
  setFocusedKey: (key: string | undefined) => void;
  loadMessages: (options?: { silent?: boolean }) => Promise<void>;
  /** Makes the list's loads in flight stale; true when there was one. */
  abandonLoads: () => boolean;
  loadFolders: (accountId: string) => unknown;
  notices: Notices;
  queuedOps: RefObject<Map<string, QueuedOp>>;
  /** Opens the composer with a draft from the server; while absent, drafts open in the reader like any message. */
  onOpenDraft?: (draft: Draft) => void;
}

export interface MessageActions {
  actionTargets(given?: readonly Thread[]): Thread[];
  runBulk(action: BulkAction, given?: readonly Thread[]): Promise<void>;
  openThread(thread: Thread): Promise<void>;
  onAttachment(message: MessageRef, index: number, mode: "open" | "save"): Promise<void>;
  onPrint(summary: MessageRef): void;
}

/** The main screen's actions over its current state; build them afresh on every drawing. */
export function messageActions<L extends ListShape>(input: MessageActionsInput<L>): MessageActions {
  const { t, threads, selection, focusedThread, notices } = input;
  const targetsOf = (given?: readonly Thread[]) => actionTargets(threads, selection, focusedThread, given);
  const failed = (code: keyof Texts["errors"]) => notices.showNotice({ kind: "error", text: t.errors[code] });

  const setFlags = async (action: Extract<BulkAction, { kind: "seen" | "flagged" }>, targets: Thread[]) => {
    const concerned = messagesConcerned(action, targets);
    const keys = new Set(concerned.map(messageKey));
    const field = action.kind === "seen" ? "seen" : "flagged";
    input.setList((s) => ({
      ...s,
      messages: RowList.from(
        s.messages.map((m) => (keys.has(messageKey(m)) && m[field] !== action.value ? { ...m, [field]: action.value } : m)),
      ),
    }));
    const r = await api.mail.bulk(concerned.map(ref), action);
    if (!r.ok) {
      failed(r.error);
      void input.loadMessages({ silent: true });
    }
    if (action.kind === "seen") {
      for (const id of new Set(concerned.map((m) => m.accountId))) void input.loadFolders(id);
    }
  };

  const remove = async (action: BulkAction, targets: Thread[]) => {
    const concerned = messagesConcerned(action, targets);
    const keys = new Set(concerned.map(messageKey));
    const next = nextFocus(threads, targets);
    const focusedIsTarget = focusedThread !== undefined && targets.some((c) => c.id === focusedThread.id);
    // A list asked for before the core holds the messages back may still hold them: it must not bring them back.
    const pending = input.abandonLoads();
    let before: Rows<MessageSummary> = [];
    input.setList((s) => {
      before = s.messages;
      return {
        ...s,
        messages: RowList.from(s.messages.filter((m) => !keys.has(messageKey(m)))),
        total: Math.max(0, s.total - concerned.length),
      };
    });
    input.setSelection(new Set());
    if (focusedIsTarget) input.setFocusedKey(next ? messageKey(next.latest) : undefined);

    const accountIds = [...new Set(concerned.map((m) => m.accountId))];
    const r = await api.mail.bulk(concerned.map(ref), action);
    // Nor does one asked for meanwhile; what it would have brought is loaded again now that the core holds them.
    const meanwhile = input.abandonLoads();
    if (!r.ok) {
      notices.showNotice({
        kind: "error",
        text: bulkFailureText(t, r.error, action, accountIds, input.folderLists ?? {}, input.accounts ?? []),
      });
      void input.loadMessages({ silent: true });
      return;
    }
    if (pending || meanwhile) void input.loadMessages({ silent: true });
    const { opId, delayMs } = r.data;
    const text = removedText(action, targets.length, input.folders, t);
    if (delayMs <= 0) {
      // carried out at once (the queue is closing): there is nothing left to undo
      notices.showNotice({ text });
      return;
    }
    input.queuedOps.current?.set(opId, { kind: "bulk", action, accounts: accountIds });
    const undo = async () => {
      input.queuedOps.current?.delete(opId);
      const u = await api.mail.undo(opId);
      if (!u.ok) return;
      // A list asked for while the core still held the messages back would take them out again.
      const late = input.abandonLoads();
      // Only what is not back already counts again: a list loaded meanwhile holds the messages and the server's total.
      input.setList((s) => {
        const messages = RowList.from(restoreRemoved(s.messages, concerned, before));
        return { ...s, messages, total: s.total + (messages.length - s.messages.length) };
      });
      if (late) void input.loadMessages({ silent: true });
      notices.showNotice({ text: t.undone }, UNDONE_DURATION_MS);
    };
    notices.showNotice({ text, action: { label: t.undo, run: () => void undo(), undo: true } }, delayMs);
  };

  return {
    actionTargets: targetsOf,

    runBulk: async (action, given) => {
      const targets = targetsOf(given);
      if (targets.length === 0) return;
      if (isRemoving(action)) await remove(action, targets);
      else await setFlags(action, targets);
    },

    openThread: async (thread) => {
      input.setSelection(new Set());
      const draft =
        thread.messages.find((m) => m.draft) ?? (input.folderKind === "drafts" ? thread.latest : undefined);
      if (draft && input.onOpenDraft) {
        const open = input.onOpenDraft;
        input.setFocusedKey(undefined);
        const r = await api.drafts.open(ref(draft));
        if (r.ok) open(r.data);
        else failed(r.error);
        return;
      }
      input.setFocusedKey(messageKey(thread.latest));
    },

    onAttachment: async (message, index, mode) => {
      const r =
        mode === "open" ? await api.mail.openAttachment(ref(message), index) : await api.mail.saveAttachment(ref(message), index);
      if (!r.ok) notices.showNotice({ kind: "error", text: mailFailureText(t, r.error, r.detail) });
    },

    onPrint: (summary) => {
      // a failed print shows nothing
      void api.mail.print(ref(summary));
    },
  };
}
