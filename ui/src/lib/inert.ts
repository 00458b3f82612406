// The document of the message frame, made inert before the frame sees it.
//
// The frame's content policy stops images, fonts, media, frames and scripts, but not what the engine does
// on its own for some elements: <link rel=preconnect|dns-prefetch|preload|prefetch> opens connections or
// looks up names, <meta http-equiv=refresh> navigates, <base href> moves every relative address to the
// sender's server, an inline frame's srcdoc brings a document of its own, and a link's ping is a request on
// click; a target would let a link, image-map area, SVG link or form replace the frame's own document, and a
// template declaring a shadow root becomes live content that no pass here looked into. So the message is read
// with the browser's own parser into a document that loads nothing, those elements and attributes are
// removed, protocol-relative image addresses are given https (in the frame they would resolve against the
// application's own scheme and never load), and the document is written out again. The text written out is read once more to be sure it reads the same: mis-nested markup can read
// differently the second time, and whatever appears then is removed as well.

/** Why the frame shows only the beginning of a message: too much text, or too many elements. */
export type Cut = "text" | "elements";

interface Inert {
  doc: Document;
  policy: Element;
  /** A removed element or address would have loaded an image from another server. */
  remoteImages: boolean;
  /** The message was longer than the frame shows; only its beginning is there. */
  cut: Cut | undefined;
}

const REMOTE = /^\s*(?:https?:)?\/\//i;
const SCHEME = /^\s*[a-z][a-z0-9+.-]*:/i;
const CSS_SCHEMELESS = /(url\(\s*["']?\s*)\/\//gi;
const IMAGE_ATTRIBUTES = ["src", "background", "poster"];

function parse(text: string): Document {
  return new DOMParser().parseFromString(text, "text/html");
}

function serialize(doc: Document): string {
  return "<!doctype html>" + doc.documentElement.outerHTML;
}

function head(style: string): string {
  return (
    '<meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="">' +
    '<meta http-equiv="x-dns-prefetch-control" content="off"><base target="_blank">' +
    `<style>${style}</style>`
  );
}

/** The frame's own elements at the start of the head, or nothing when the head is not ours. */
function ownHead(doc: Document): Element[] | undefined {
  const own = [...doc.head.children];
  const [charset, policy, dns, base, style] = own;
  const ok =
    own.length === 5 &&
    charset.localName === "meta" &&
    charset.getAttribute("charset") === "utf-8" &&
    policy.localName === "meta" &&
    policy.getAttribute("http-equiv") === "Content-Security-Policy" &&
    dns.localName === "meta" &&
    dns.getAttribute("http-equiv") === "x-dns-prefetch-control" &&
    base.localName === "base" &&
    base.getAttribute("target") === "_blank" &&
    !base.hasAttribute("href") &&
    style.localName === "style";
  return ok ? own : undefined;
}

/** A charset declaration of the message: it names an encoding and does nothing else. */
function charsetOnly(meta: Element): boolean {
  const equiv = meta.getAttribute("http-equiv");
  if (equiv !== null && equiv.trim().toLowerCase() !== "content-type") return false;
  if (equiv === null && !meta.hasAttribute("charset")) return false;
  return [...meta.attributes].every((a) => a.name === "charset" || a.name === "http-equiv" || a.name === "content");
}

const DROPPED_ATTRIBUTES = ["srcdoc", "ping", "target", "formtarget"];
const XLINK = "http://www.w3.org/1999/xlink";

/**
 * What must go: every link, base and template, every meta but a charset declaration, srcdoc and ping
 * attributes, and every target of a link, image-map area, SVG link, form or button (the frame's own base
 * element then sends each link out of the program). A template's content is never looked into here; it
 * is never shown either, except as a declared shadow root, which the frame would make live.
 */
function unwanted(doc: Document, own: Element[]): { elements: Element[]; attributes: [Element, string][] } {
  const elements = [...doc.querySelectorAll("link, meta, base, template")].filter(
    (el) => !own.includes(el) && !(el.localName === "meta" && charsetOnly(el)),
  );
  const attributes: [Element, string][] = [];
  for (const el of doc.querySelectorAll("[srcdoc], [ping], [target], [formtarget]")) {
    if (own.includes(el)) continue;
    for (const name of DROPPED_ATTRIBUTES) if (el.hasAttribute(name)) attributes.push([el, name]);
  }
  for (const el of doc.querySelectorAll("a")) if (el.hasAttributeNS(XLINK, "show")) attributes.push([el, "xlink:show"]);
  return { elements, attributes };
}

function relativeImage(doc: Document): boolean {
  const relative = (v: string | null) => v !== null && v.trim() !== "" && !SCHEME.test(v) && !REMOTE.test(v);
  for (const el of doc.querySelectorAll("[src], [background], [poster], [srcset]")) {
    if (IMAGE_ATTRIBUTES.some((a) => relative(el.getAttribute(a)))) return true;
    const srcset = el.getAttribute("srcset");
    if (srcset !== null && srcset.split(",").some((c) => relative(c.trim().split(/\s+/)[0] ?? null))) return true;
  }
  return false;
}

/** Removes what must go and gives protocol-relative images https; true when an image reference went with it. */
function strip(doc: Document, own: Element[]): boolean {
  const { elements, attributes } = unwanted(doc, own);
  let remoteImages = false;
  const baseRemote = elements.some((el) => el.localName === "base" && REMOTE.test(el.getAttribute("href") ?? ""));
  if (baseRemote && relativeImage(doc)) remoteImages = true;
  for (const el of elements) {
    if (el.localName !== "link" || (el.getAttribute("as") ?? "").trim().toLowerCase() !== "image") continue;
    if (REMOTE.test(el.getAttribute("href") ?? "") || /\/\//.test(el.getAttribute("imagesrcset") ?? "")) remoteImages = true;
  }
  for (const el of elements) el.remove();
  for (const [el, name] of attributes) {
    if (name === "xlink:show") el.removeAttributeNS(XLINK, "show");
    else el.removeAttribute(name);
  }

  for (const el of doc.querySelectorAll("[src], [background], [poster], [srcset], [style]")) {
    for (const name of IMAGE_ATTRIBUTES) {
      const v = el.getAttribute(name);
      if (v !== null && /^\s*\/\//.test(v)) el.setAttribute(name, v.replace(/^(\s*)\/\//, "$1https://"));
    }
    const srcset = el.getAttribute("srcset");
    if (srcset !== null && /(^|,)\s*\/\//.test(srcset)) el.setAttribute("srcset", srcset.replace(/(^|,)(\s*)\/\//g, "$1$2https://"));
    const style = el.getAttribute("style");
    if (style !== null && CSS_SCHEMELESS.test(style)) el.setAttribute("style", style.replace(CSS_SCHEMELESS, "$1https://"));
    CSS_SCHEMELESS.lastIndex = 0;
  }
  for (const el of doc.querySelectorAll("style")) {
    if (own.includes(el)) continue;
    const text = el.textContent ?? "";
    if (CSS_SCHEMELESS.test(text)) el.textContent = text.replace(CSS_SCHEMELESS, "$1https://");
    CSS_SCHEMELESS.lastIndex = 0;
  }
  return remoteImages;
}

/** Characters of a message's text the frame shows: laying out more stalls the whole page. */
export const FRAME_TEXT = 100_000;
/** Words longer than this get a break opportunity (<wbr>) every WORD_PIECE characters. */
const LONG_WORD = /\S{256,}/g;
const WORD_PIECE = 128;

/**
 * Bounds what the frame has to lay out: the text ends after FRAME_TEXT characters (everything after that
 * point goes), and a very long word gets break opportunities, which the engine finds much faster than a
 * place to break a word anywhere. True when text was cut.
 */
function bound(doc: Document): boolean {
  const walker = doc.createTreeWalker(doc.body, 4); // NodeFilter.SHOW_TEXT
  const texts: Text[] = [];
  let total = 0;
  let cut = false;
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    if (total + node.data.length > FRAME_TEXT) {
      node.data = node.data.slice(0, FRAME_TEXT - total);
      // everything after this text goes: the later siblings of the text and of each of its ancestors
      for (let at: Node | null = node; at && at !== doc.body; at = at.parentNode)
        while (at.nextSibling) at.nextSibling.remove();
      texts.push(node);
      cut = true;
      break;
    }
    total += node.data.length;
    texts.push(node);
  }
  for (const node of texts) {
    if (node.data.length < 256 || node.parentElement?.closest("style, title, textarea, script")) continue;
    const pieces: (string | Node)[] = [];
    let last = 0;
    for (const m of node.data.matchAll(LONG_WORD)) {
      const at = m.index ?? 0;
      for (let i = at + WORD_PIECE; i < at + m[0].length; i += WORD_PIECE) {
        pieces.push(node.data.slice(last, i), doc.createElement("wbr"));
        last = i;
      }
    }
    if (pieces.length === 0) continue;
    pieces.push(node.data.slice(last));
    node.replaceWith(...pieces);
  }
  return cut;
}

/**
 * Elements (start tags) of a message the frame's document is read with. Reading, cleaning and laying out is
 * done on the page's only thread: half a million empty elements keep it from answering for seconds, while
 * the largest newsletters have a few thousand.
 */
export const FRAME_ELEMENTS = 20_000;

/**
 * The message up to the start tag that would go over `limit`; undefined when it has no more. Counted in the
 * text, before the parser sees it: anything that reads as a start tag counts, also inside a comment or a
 * quoted value, so a cut comes early rather than late.
 */
export function cutElements(html: string, limit = FRAME_ELEMENTS): string | undefined {
  const tag = /<[a-z]/gi;
  let n = 0;
  for (let m = tag.exec(html); m; m = tag.exec(html)) if (++n > limit) return html.slice(0, m.index);
  return undefined;
}

// The last few messages shown: the reader asks for the notice and the frame for the document of the same body.
const CACHE_SIZE = 4;
const cache = new Map<string, Inert>();

function inert(html: string, style: string): Inert {
  const key = style + "\u0000" + html;
  const hit = cache.get(key);
  if (hit) {
    cache.delete(key);
    cache.set(key, hit);
    return hit;
  }
  // Bounded before it is read, and again once read: what lies past a cut is neither shown nor worth a look.
  const limited = cutElements(html);
  const doc = parse(`<!doctype html><html><head>${head(style)}</head><body>${limited ?? html}</body></html>`);
  const own = ownHead(doc);
  if (!own) throw new Error("the frame's head did not parse as written");
  const cut: Cut | undefined = bound(doc) ? "text" : limited !== undefined ? "elements" : undefined;
  const entry: Inert = { doc, policy: own[1], remoteImages: strip(doc, own), cut };
  cache.set(key, entry);
  if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value as string);
  return entry;
}

function escapeText(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

/**
 * The frame's whole document for the message HTML: its own head (charset, policy, no name look-ups, base
 * target, style) and the message in the body, with nothing in it that connects before the policy admits it.
 */
export function inertDocument(html: string, policy: string, style: string): string {
  const entry = inert(html, style);
  entry.policy.setAttribute("content", policy);
  let text = serialize(entry.doc);
  for (let round = 0; round < 3; round++) {
    const again = parse(text);
    const own = ownHead(again);
    if (!own || own[1].getAttribute("content") !== policy) break;
    const left = unwanted(again, own);
    if (left.elements.length === 0 && left.attributes.length === 0) return text;
    strip(again, own);
    text = serialize(again);
  }
  // Markup that never settles: its text alone.
  const plain = parse(
    `<!doctype html><html><head>${head(style)}</head><body><pre>${escapeText(entry.doc.body.textContent ?? "")}</pre></body></html>`,
  );
  plain.head.children[1].setAttribute("content", policy);
  return serialize(plain);
}

/** Whether making the message inert removed a reference that would have loaded an image from another server. */
export function removedRemoteImages(html: string, style: string): boolean {
  return inert(html, style).remoteImages;
}

/** Whether, and why, the frame shows only the beginning of the message. */
export function cutMessage(html: string, style: string): Cut | undefined {
  return inert(html, style).cut;
}

/**
 * The message's body as the frame gets it: read once, cut and made inert (the same document the frame and
 * the notice of the cut come from). For reading only: the document is shared.
 */
export function cutBody(html: string, style: string): HTMLElement {
  return inert(html, style).doc.body;
}
