// Pure helpers for the text of mail: addresses, HTML <-> text, signatures and subject prefixes.
import type { Address, ServerSettings, Settings } from "./model";

/** The organisation's mail server; a deployment value. */
export const MAIL_HOST = "mail.quenlor.com";

export const SERVER_PRESET: ServerSettings = {
  imapHost: MAIL_HOST,
  imapPort: 993,
  imapSecurity: "tls",
  smtpHost: MAIL_HOST,
  smtpPort: 465,
  smtpSecurity: "tls",
};

export const WEBMAIL_URL = `https://${MAIL_HOST}/SOGo/`;
export const MAIL_SITE_URL = `https://${MAIL_HOST}/`;

export const DEFAULT_SETTINGS: Settings = {
  theme: "system",
  conversations: true,
  autostart: false,
  closeToTray: true,
};

export const SIGNATURE_CLASS = "vorq-signature";
export const QUOTE_CLASS = "vorq-quote";

/** One reply or forward prefix at the start of a subject. */
export const SUBJECT_PREFIX = /^\s*(?:re|aw|antw|sv|vs|ref|fwd?|wg|tr|rv)\s*(?:\[\d+\]|\(\d+\))?\s*:\s*/i;

export const NAMED_ENTITIES: Readonly<Record<string, string>> = Object.freeze(
  Object.assign(Object.create(null) as Record<string, string>, {
    amp: "&",
    lt: "<",
    gt: ">",
    quot: '"',
    apos: "'",
    nbsp: " ",
  }),
);

export function formatAddress(a: Address): string {
  const name = a.name ?? "";
  if (name === "") return a.address;
  if (/[",<>@]/.test(name)) return `"${name.replace(/"/g, "")}" <${a.address}>`;
  return `${name} <${a.address}>`;
}

/** Splits a recipient line at commas and semicolons outside quotes and angle brackets. */
export function splitRecipients(text: string): string[] {
  const out: string[] = [];
  let quoted = false;
  let angled = false;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') quoted = !quoted;
    else if (c === "<" && !quoted) angled = true;
    else if (c === ">" && !quoted) angled = false;
    else if ((c === "," || c === ";") && !quoted && !angled) {
      out.push(text.slice(start, i));
      start = i + 1;
    }
  }
  out.push(text.slice(start));
  return out.map((s) => s.trim()).filter((s) => s !== "");
}

export function bareAddress(text: string): string {
  const m = /<([^>]+)>/.exec(text);
  let s = (m ? m[1] : text).trim();
  if (s.startsWith('"')) s = s.slice(1);
  if (s.endsWith('"')) s = s.slice(0, -1);
  return s;
}

export function isValidAddress(text: string): boolean {
  return /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/.test(bareAddress(text));
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

export function textToHtml(text: string): string {
  return escapeHtml(text).replace(/\r?\n/g, "<br>");
}

function decodeEntities(s: string): string {
  return s.replace(/&(#\d+|#x[0-9a-f]+|[a-z][a-z0-9]*);/gi, (whole, ref: string) => {
    if (ref[0] === "#") {
      const code = ref[1] === "x" || ref[1] === "X" ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      return code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    const named = NAMED_ENTITIES[ref.toLowerCase()];
    return named ?? whole;
  });
}

// Quoted stretches are converted on their own and stand in the text as markers until the end, so that
// their already-decoded text is neither decoded again nor mistaken for tags.
const MARK = "\u0001";

function convert(html: string, quotes: string[]): string {
  let s = html.replace(/\r?\n/g, " ");
  s = s.replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, "");

  const open = /<blockquote\b[^>]*>/i.exec(s);
  if (open) {
    const closeRe = /<\/blockquote\s*>/gi;
    let last: RegExpExecArray | null = null;
    for (let m = closeRe.exec(s); m; m = closeRe.exec(s)) last = m;
    if (last && last.index >= open.index + open[0].length) {
      const inner = s.slice(open.index + open[0].length, last.index);
      const quoted = htmlToText(inner)
        .trimEnd()
        .split("\n")
        .map((line) => (line === "" ? ">" : `> ${line}`))
        .join("\n");
      quotes.push(`\n${quoted}\n`);
      s = s.slice(0, open.index) + `${MARK}${quotes.length - 1}${MARK}` + s.slice(last.index + last[0].length);
    }
  }

  s = s.replace(/<a\s[^>]*?href="([^"]*)"[^>]*>([\s\S]*?)<\/a\s*>/gi, (_m, url: string, inner: string) => {
    const label = inner.replace(/<[^>]*>/g, "").trim();
    if (label === "") return url;
    if (label === url || /^mailto:/i.test(url)) return label;
    return `${label} (${url})`;
  });
  s = s.replace(/<br\b[^>]*>/gi, "\n");
  s = s.replace(/<li\b[^>]*>/gi, "\n\u2022 ").replace(/<\/li\s*>/gi, "");
  s = s.replace(/<\/(?:ul|ol)\s*>/gi, "\n\n");
  s = s.replace(/<\/(?:p|div|h[1-6]|tr)\s*>/gi, "\n");
  s = s.replace(/<[^>]*>/g, "");
  return decodeEntities(s);
}

/** The plain-text alternative of an HTML body. */
export function htmlToText(html: string): string {
  const quotes: string[] = [];
  let s = convert(html, quotes);
  s = s.replace(new RegExp(`${MARK}(\\d+)${MARK}`, "g"), (_m, n: string) => quotes[Number(n)]);
  s = s
    .split("\n")
    .map((line) => {
      const t = line.replace(/[ \t]+$/, "");
      return /^ +>/.test(t) ? t.replace(/^ +/, " ") : t.replace(/^ +/, "");
    })
    .join("\n");
  s = s.replace(/\n{3,}/g, "\n\n").trim();
  return `${s}\n`;
}

export function signatureBlock(signature: string): string {
  const s = signature.trim();
  if (s === "") return "";
  return `<div class="${SIGNATURE_CLASS}">-- <br>${escapeHtml(s).replace(/\r?\n/g, "<br>")}</div>`;
}

export function applySignature(html: string, signature: string): string {
  const block = signatureBlock(signature);
  const existing = new RegExp(`<div class="${SIGNATURE_CLASS}">[\\s\\S]*?</div>`);
  if (existing.test(html)) return html.replace(existing, () => block);
  if (block === "") return html;
  const quoteStart = `<div class="${QUOTE_CLASS}">`;
  const at = html.indexOf(quoteStart);
  if (at >= 0) return `${html.slice(0, at)}${block}<br>${html.slice(at)}`;
  return `${html}<br>${block}`;
}

/** The subject key of threading: prefixes stripped, blanks collapsed, lower-cased. */
export function threadSubject(subject: string | undefined | null): string {
  let s = subject ?? "";
  for (;;) {
    const next = s.replace(SUBJECT_PREFIX, "");
    if (next === s) break;
    s = next;
  }
  return s.replace(/\s+/g, " ").trim().toLowerCase();
}

export function hasSubjectPrefix(subject: string | undefined | null): boolean {
  return SUBJECT_PREFIX.test(subject ?? "");
}

export function prefixSubject(subject: string | undefined | null, mode: "reply" | "forward"): string {
  const s = (subject ?? "").trim();
  if (mode === "reply") return /^\s*(?:re|aw|antw)\s*:/i.test(s) ? s : `Re: ${s}`;
  return /^\s*(?:fwd?|wg)\s*:/i.test(s) ? s : `Fwd: ${s}`;
}
