// The HTML sanitiser for drafts and the composer, and printing one received message.
//
// Untrusted HTML is only ever parsed into an inert document (DOMParser): nothing in it runs or loads
// while it is cleaned. It never passes through innerHTML of an element of the live page.
import { displayText, formatFullDate } from "./format";
import { inertDocument } from "./inert";
import { escapeHtml } from "./mailtext";
import type { Address, MessageDetail } from "./model";

export const ALLOWED_TAGS: ReadonlySet<string> = new Set([
  "A", "B", "STRONG", "I", "EM", "U", "S", "P", "DIV", "SPAN", "BR", "HR", "UL", "OL", "LI", "BLOCKQUOTE",
  "PRE", "CODE", "H1", "H2", "H3", "H4", "TABLE", "THEAD", "TBODY", "TR", "TD", "TH",
]);

export const DROPPED_TAGS: ReadonlySet<string> = new Set([
  "SCRIPT", "STYLE", "IFRAME", "OBJECT", "EMBED", "TEMPLATE", "NOSCRIPT", "TITLE", "SVG", "MATH", "TEXTAREA",
  "SELECT",
]);

export const KEPT_CLASSES = ["vorq-signature", "vorq-quote"] as const;

const ACTIVE_NAMES = ["script", "style", "iframe", "object", "embed", "form"];
const ACTIVE_OPEN = /<(script|style|iframe|object|embed|form)\b/iy;
const ACTIVE_TAG = /<\/?(?:script|style|iframe|object|embed|form|meta|link|base)\b/iy;
const EVENT_HANDLER = /\son\w+\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+)/gi;
const SCRIPT_URL = /(\s)(href|src)\s*=\s*(?:"\s*(?:javascript|vbscript|data):[^"]*"|'\s*(?:javascript|vbscript|data):[^']*')/gi;

// The three scans below find what the patterns
//   <(script|style|iframe|object|embed|form)\b[^>]*>[\s\S]*?<\/\1\s*>   (element with its content)
//   <\/?(script|…|meta|link|base)\b[^>]*>                                (a tag of these names)
//   <[^>]*>                                                               (any tag)
// would find, leftmost first, but in linear time: a regular expression retries from every "<" and scans to
// the end of the text each time when a ">" or a closing tag is missing, which hangs on crafted input.

/** Removes every active element from its opening tag to the nearest closing tag of the same name. */
function removeActiveElements(html: string): string {
  const closers = new Map(ACTIVE_NAMES.map((n) => [n, new RegExp(`</${n}\\s*>`, "gi")]));
  const exhausted = new Set<string>();
  let out = "";
  let kept = 0;
  let at = html.indexOf("<");
  while (at >= 0 && exhausted.size < ACTIVE_NAMES.length) {
    ACTIVE_OPEN.lastIndex = at;
    const open = ACTIVE_OPEN.exec(html);
    const name = open?.[1].toLowerCase();
    if (open && name && !exhausted.has(name)) {
      const end = html.indexOf(">", at + open[0].length);
      if (end < 0) break; // no opening tag from here on can be complete
      const closer = closers.get(name)!;
      closer.lastIndex = end + 1;
      const close = closer.exec(html);
      if (close) {
        out += html.slice(kept, at);
        kept = close.index + close[0].length;
        at = html.indexOf("<", kept);
        continue;
      }
      exhausted.add(name); // nor will any later element of this name find its closing tag
    }
    at = html.indexOf("<", at + 1);
  }
  return out + html.slice(kept);
}

/** Removes the remaining tags of active elements and of meta, link and base. */
function removeActiveTags(html: string): string {
  let out = "";
  let kept = 0;
  let at = html.indexOf("<");
  while (at >= 0) {
    ACTIVE_TAG.lastIndex = at;
    const m = ACTIVE_TAG.exec(html);
    if (m) {
      const end = html.indexOf(">", at + m[0].length);
      if (end < 0) break;
      out += html.slice(kept, at);
      kept = end + 1;
      at = html.indexOf("<", kept);
      continue;
    }
    at = html.indexOf("<", at + 1);
  }
  return out + html.slice(kept);
}

/** Applies `fix` to every tag: a "<" up to the nearest ">". */
function mapTags(html: string, fix: (tag: string) => string): string {
  let out = "";
  let kept = 0;
  let at = html.indexOf("<");
  while (at >= 0) {
    const end = html.indexOf(">", at + 1);
    if (end < 0) break;
    out += html.slice(kept, at) + fix(html.slice(at, end + 1));
    kept = end + 1;
    at = html.indexOf("<", kept);
  }
  return out + html.slice(kept);
}

/** The textual first pass: active elements, their tags, event handlers and script URLs go. */
export function stripActiveContent(html: string): string {
  return mapTags(removeActiveTags(removeActiveElements(html)), (tag) =>
    tag.replace(EVENT_HANDLER, "").replace(SCRIPT_URL, '$1$2="#"'),
  );
}

/** The structural pass over the children of one element of an inert document. */
export function cleanElement(parent: Element): void {
  for (const child of Array.from(parent.children)) {
    const tag = child.tagName.toUpperCase();
    if (DROPPED_TAGS.has(tag)) {
      child.remove();
      continue;
    }
    cleanElement(child);
    if (!ALLOWED_TAGS.has(tag)) {
      child.replaceWith(...Array.from(child.childNodes));
      continue;
    }
    const href = child.getAttribute("href");
    const kept = KEPT_CLASSES.find((c) => child.classList.contains(c));
    while (child.attributes.length > 0) child.removeAttribute(child.attributes[0].name);
    if (tag === "A" && href !== null) {
      const url = href.trim();
      if (/^(?:https?|mailto):/i.test(url)) child.setAttribute("href", url);
    }
    if (kept) child.setAttribute("class", kept);
  }
}

/** Reduces any HTML to a small set of attribute-free structural elements. */
export function sanitizeHtml(html: string): string {
  const doc = new DOMParser().parseFromString(stripActiveContent(html), "text/html");
  cleanElement(doc.body);
  return doc.body.innerHTML;
}

/** A name and its address ("Anna <anna@example.org>"), the name without reordering controls or padding. */
export function addressLabel(a: Address | undefined | null): string {
  if (!a) return "";
  const name = displayText(a.name);
  return name ? `${name} <${a.address}>` : a.address;
}

const PRINT_POLICY = "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'none'";
// A print is dark text on white whatever the interface's theme: the frame would otherwise take the page's dark
// colour scheme and background.
const PRINT_STYLE =
  ":root{color-scheme:light;background:#fff}" +
  "body{font:13px/1.5 -apple-system,'Segoe UI',Roboto,Inter,sans-serif;color:#000;background:#fff;margin:24px}" +
  "h1{font-size:18px;font-weight:600;margin:0 0 12px}" +
  ".vorq-head{border-collapse:collapse;margin-bottom:16px}.vorq-head td{padding:1px 12px 1px 0;vertical-align:top}" +
  ".vorq-head td:first-child{color:#555}hr{border:0;border-top:1px solid #ccc;margin:12px 0 16px}img{max-width:100%}";

/**
 * The received HTML as the reader's frame gets it (lib/inert): the print frame's policy stops images and
 * scripts, but neither a preconnect, a refresh, a base address, a target nor a declared shadow root.
 */
function inertBody(html: string): string {
  const doc = new DOMParser().parseFromString(inertDocument(html, PRINT_POLICY, ""), "text/html");
  return doc.body.innerHTML;
}

/** The document printed for one message; the received HTML stays inert under the frame's policy. */
export function printDocument(detail: MessageDetail, locale: string): string {
  const de = locale.startsWith("de");
  const rows: Array<[string, string]> = [
    [de ? "Von" : "From", addressLabel(detail.from)],
    [de ? "An" : "To", (detail.to ?? []).map(addressLabel).join(", ")],
  ];
  if ((detail.cc ?? []).length > 0) rows.push(["Cc", detail.cc.map(addressLabel).join(", ")]);
  rows.push([de ? "Datum" : "Date", formatFullDate(detail.date, locale)]);

  const subject = escapeHtml(detail.subject ?? "");
  const head = rows.map(([label, value]) => `<tr><td>${label}</td><td>${escapeHtml(value)}</td></tr>`).join("");
  const files = detail.attachments ?? [];
  const attachments =
    files.length > 0
      ? `<p>${de ? "Anhänge" : "Attachments"}: ${escapeHtml(files.map((a) => a.filename).join(", "))}</p>`
      : "";
  const body =
    detail.html !== undefined && detail.html !== null
      ? inertBody(detail.html)
      : `<pre style="white-space:pre-wrap;font:inherit">${escapeHtml(detail.text ?? "")}</pre>`;
  return (
    `<!doctype html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${PRINT_POLICY}">` +
    `<title>${subject}</title><style>${PRINT_STYLE}</style></head>` +
    `<body><h1>${subject}</h1><table class="vorq-head">${head}</table>${attachments}<hr>${body}</body></html>`
  );
}

/**
 * Prints one message through a hidden, sandboxed frame; resolves once printing has been started. The frame
 * has the focus while it prints; afterwards the focus goes back to where it was, so that the window's keys
 * answer again without a click.
 */
export function printMessage(detail: MessageDetail, locale: string): Promise<void> {
  const before = document.activeElement;
  const restore = () => {
    window.focus();
    if (before instanceof HTMLElement && before.isConnected) before.focus({ preventScroll: true });
  };
  return new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-same-origin allow-modals");
    frame.setAttribute("aria-hidden", "true");
    frame.tabIndex = -1;
    frame.style.cssText = "position:fixed;left:-10000px;top:0;width:800px;height:600px;border:0";
    frame.srcdoc = printDocument(detail, locale);
    const remove = () => frame.remove();
    frame.addEventListener(
      "load",
      () => {
        const win = frame.contentWindow;
        if (!win) {
          remove();
          resolve();
          return;
        }
        win.addEventListener("afterprint", () => {
          restore();
          setTimeout(remove, 500);
        });
        setTimeout(remove, 600_000);
        try {
          win.focus();
          win.print();
        } finally {
          // print() returns once the dialog has closed, printed or cancelled
          restore();
          resolve();
        }
      },
      { once: true },
    );
    document.body.appendChild(frame);
  });
}
