// The document of the message frame, made inert before the frame sees it.
//
// The frame's content policy stops images, fonts, media, frames and scripts, but not what the engine does
// on its own for some elements: <link rel=preconnect|dns-prefetch|preload|prefetch> opens connections or
// looks up names, <meta http-equiv=refresh> navigates, <base href> moves every relative address to the
// sender's server, an inline frame's srcdoc brings a document of its own, and a link's ping is a request on
// click. So the message is read with the browser's own parser into a document that loads nothing, those
// elements and attributes are removed, protocol-relative image addresses are given https (in the frame they
// would resolve against the application's own scheme and never load), and the document is written out
// again. The text written out is read once more to be sure it reads the same: mis-nested markup can read
// differently the second time, and whatever appears then is removed as well.

interface Inert {
  doc: Document;
  policy: Element;
  /** A removed element or address would have loaded an image from another server. */
  remoteImages: boolean;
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

/** What must go: every link and base, every meta but a charset declaration, srcdoc and ping attributes. */
function unwanted(doc: Document, own: Element[]): { elements: Element[]; attributes: [Element, string][] } {
  const elements = [...doc.querySelectorAll("link, meta, base")].filter(
    (el) => !own.includes(el) && !(el.localName === "meta" && charsetOnly(el)),
  );
  const attributes: [Element, string][] = [];
  for (const el of doc.querySelectorAll("[srcdoc], [ping]"))
    for (const name of ["srcdoc", "ping"]) if (el.hasAttribute(name)) attributes.push([el, name]);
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
  for (const [el, name] of attributes) el.removeAttribute(name);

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
  const doc = parse(`<!doctype html><html><head>${head(style)}</head><body>${html}</body></html>`);
  const own = ownHead(doc);
  if (!own) throw new Error("the frame's head did not parse as written");
  const entry: Inert = { doc, policy: own[1], remoteImages: strip(doc, own) };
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
