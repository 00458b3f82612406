// Building the drafts that the composer opens with: new messages, replies, forwards and mailto links.
import { displayText, formatFullDate, shortSender, withoutBidiControls } from "../lib/format";
import { applySignature, bareAddress, escapeHtml, formatAddress, prefixSubject, QUOTE_CLASS, textToHtml } from "../lib/mailtext";
import type { Account, Address, Draft, MessageDetail, MessageRef } from "../lib/model";
import { newId } from "../shared/notices";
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

// What a reply or a forward takes over from the received message is cleaned as the reader shows it: names and
// subjects without reordering controls or padding, the quoted text without reordering controls, so that nothing
// the sender built to show itself backwards reaches the composer or the message sent.
function quotedText(detail: MessageDetail): string {
  return textToHtml(withoutBidiControls(detail.text).trimEnd());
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
    const text = formatAddress({ ...c, name: displayText(c.name) });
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
  const sender = detail.from ? shortSender(detail.from) : "";
  const header = ctx.t.quoteHeader(formatFullDate(detail.date, ctx.locale), sender);
  const references = [...(detail.references ?? [])];
  if (detail.messageId) references.push(detail.messageId);
  return newDraft(account, {
    from: replySender(account, detail),
    to,
    cc,
    subject: prefixSubject(displayText(detail.subject), "reply"),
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
    `${t.subject}: ${displayText(detail.subject)}`,
    `${t.to}: ${(detail.to ?? []).map(addressLabel).join(", ")}`,
    formatFullDate(detail.date, ctx.locale),
  ].join("\n");
  const body = `${EMPTY_LINE}<div class="${QUOTE_CLASS}">${textToHtml(header)}<br><br>${quotedText(detail)}</div>`;
  return newDraft(account, {
    from: replySender(account, detail),
    subject: prefixSubject(displayText(detail.subject), "forward"),
    html: applySignature(body, account.signature),
    attachments: (detail.attachments ?? []).map((a) => ({
      filename: displayText(a.filename),
      size: a.size,
      source: { accountId: detail.accountId, folder: detail.folder, uid: detail.uid, index: a.index },
    })),
  });
}

/**
 * What a mailto link can bring into a draft: the body at most 100,000 characters, the subject at most 1,000,
 * each recipient field at most 10,000 characters and 100 recipients. Anything beyond is cut off, and the user is
 * told (`mailtoShortened`).
 */
export const MAILTO_LIMITS = { body: 100_000, subject: 1_000, recipientText: 10_000, recipients: 100 } as const;

/** The text cut to `max` UTF-16 units, never inside a surrogate pair. */
function cut(text: string, max: number): string {
  if (text.length <= max) return text;
  const last = text.charCodeAt(max - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}

function recipientList(text: string | null, shortened: () => void): string[] {
  if (text === null) return [];
  if (text.length > MAILTO_LIMITS.recipientText) shortened();
  const list = cut(text, MAILTO_LIMITS.recipientText)
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
  if (list.length > MAILTO_LIMITS.recipients) shortened();
  return list.slice(0, MAILTO_LIMITS.recipients);
}

/**
 * A draft from a mailto link: recipients from its path and its "cc" and "bcc" parameters, the subject and the
 * body as plain text. Only these four parameters are read, each within `MAILTO_LIMITS`; `onShortened` is called
 * when something was cut off. A link that does not parse opens an empty message.
 */
export function draftFromMailto(link: string, account: Account, onShortened?: () => void): Draft {
  let url: URL;
  let path: string;
  try {
    url = new URL(link);
    if (url.protocol !== "mailto:") throw new Error("not a mailto link");
    path = decodeURIComponent(url.pathname);
  } catch {
    return blankDraft(account);
  }
  let shortened = false;
  const note = () => {
    shortened = true;
  };
  const q = url.searchParams;
  const subject = q.get("subject") ?? "";
  const body = q.get("body") ?? "";
  if (subject.length > MAILTO_LIMITS.subject || body.length > MAILTO_LIMITS.body) note();
  const draft = newDraft(account, {
    to: recipientList(path, note),
    cc: recipientList(q.get("cc"), note),
    bcc: recipientList(q.get("bcc"), note),
    subject: cut(subject, MAILTO_LIMITS.subject),
    html: applySignature(`<div>${textToHtml(cut(body, MAILTO_LIMITS.body))}<br></div>`, account.signature),
  });
  if (shortened) onShortened?.();
  return draft;
}
