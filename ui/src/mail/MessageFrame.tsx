// Received bodies: HTML in an isolated frame that runs nothing, plain text with clickable web links.
import { type ReactNode, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../lib/api";
import { useTexts } from "../shared/useTexts";
import { type Cut, cutBody, cutMessage, inertDocument, removedRemoteImages } from "../lib/inert";

const FRAME_STYLE =
  "html,body{background:#fff;color:#111;font:14px/1.5 -apple-system,'Segoe UI',Roboto,Inter,sans-serif}" +
  "body{margin:16px;overflow-wrap:anywhere;word-break:break-word}img{max-width:100%;height:auto}" +
  "pre{white-space:pre-wrap}blockquote{margin:0 0 0 8px;padding-left:12px;border-left:2px solid #ccc;color:#555}";

const HTML_SPACE = /[\t\n\f\r ]/;

/**
 * Every target attribute of every link goes, so that the base element's "_blank" applies to all. The tag is
 * read as the browser reads it: a ">" inside a quoted value does not end it, and "target=" inside another
 * attribute's value is no attribute. A second target attribute goes as well: the browser ignores it only
 * while the first is there.
 */
export function dropLinkTargets(html: string): string {
  let out = "";
  let copied = 0; // html before this index is in out, less the attributes dropped
  let read = 0; // the end of the last link tag read
  for (const link of html.matchAll(/<a\b/gi)) {
    let i = (link.index ?? 0) + link[0].length;
    if (i <= read) continue; // inside a tag already read
    const n = html.length;
    while (i < n && html[i] !== ">") {
      const before = i;
      while (i < n && (HTML_SPACE.test(html[i]) || html[i] === "/")) i++;
      if (i >= n || html[i] === ">") break;
      let end = i + 1;
      while (end < n && !HTML_SPACE.test(html[end]) && !"/>=".includes(html[end])) end++;
      const name = html.slice(i, end).toLowerCase();
      let k = end;
      while (k < n && HTML_SPACE.test(html[k])) k++;
      if (html[k] === "=") {
        k++;
        while (k < n && HTML_SPACE.test(html[k])) k++;
        if (html[k] === '"' || html[k] === "'") {
          const close = html.indexOf(html[k], k + 1);
          end = close < 0 ? n : close + 1;
        } else {
          end = k;
          while (end < n && !HTML_SPACE.test(html[end]) && html[end] !== ">") end++;
        }
      }
      if (name === "target") {
        out += html.slice(copied, before);
        copied = end;
      }
      i = end;
    }
    read = i;
  }
  return out + html.slice(copied);
}

function framePolicy(allowRemote: boolean): string {
  return (
    "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src " +
    (allowRemote ? "data: https: http:" : "data:") +
    "; font-src data:; media-src data:; form-action 'none'"
  );
}

/**
 * The frame's document: charset, policy, no name look-ups, base target and style in the head, the message in
 * the body, without the elements that would connect on their own (see lib/inert).
 */
export function frameDocument(html: string, allowRemote: boolean): string {
  return inertDocument(dropLinkTargets(html), framePolicy(allowRemote), FRAME_STYLE);
}

/** Whether, and why, the frame shows only the beginning of the message (see lib/inert). */
export function frameCut(html: string): Cut | undefined {
  return cutMessage(dropLinkTargets(html), FRAME_STYLE);
}

/** Whether the message lost, on its way into the frame, a reference that would have loaded a remote image. */
export function droppedRemoteImages(html: string): boolean {
  return removedRemoteImages(dropLinkTargets(html), FRAME_STYLE);
}

/**
 * The frame never gets "allow-scripts" nor "allow-same-origin": its document has an opaque origin, so the
 * page cannot reach into it and nothing in it can reach the page, its objects or its bridge.
 */
export const FRAME_SANDBOX = "allow-popups";

export const MIN_FRAME_HEIGHT = 120;
/** The tallest the frame grows; a taller message scrolls inside its frame. */
export const MAX_FRAME_HEIGHT = 50_000;

/**
 * The fitting of the frame's height to its content. The shell measures each message frame from outside
 * its document and reports the content's height together with the frame's viewport height. Content sized
 * by the frame itself (a body of 100 % height, a box of 300 vh) would follow every resize: once a resize of
 * ours was followed by a second report that asks for yet another height, the frame keeps its height until
 * the content changes on its own (with the viewport unchanged), for instance when a late image arrives.
 */
export interface Fit {
  height: number;
  /** The viewport height of the last report; undefined before the first. */
  viewport: number | undefined;
  /** A resize of ours changed the height in answer to the previous report. */
  followed: boolean;
}

export const INITIAL_FIT: Fit = { height: 200, viewport: undefined, followed: false };

export function nextFit(fit: Fit, report: { height: number; viewport: number }): Fit {
  const want = Math.min(MAX_FRAME_HEIGHT, Math.max(MIN_FRAME_HEIGHT, Math.ceil(report.height)));
  const resized = fit.viewport !== undefined && report.viewport !== fit.viewport;
  if (want === fit.height) return { height: fit.height, viewport: report.viewport, followed: false };
  if (resized && fit.followed) return { height: fit.height, viewport: report.viewport, followed: false };
  return { height: want, viewport: report.viewport, followed: resized };
}

type Report = { height: number; viewport: number };

/** The report of the shell's measuring script, or undefined for any other message. */
export function frameReport(data: unknown): Report | undefined {
  if (typeof data !== "object" || data === null) return undefined;
  const r = (data as { quenlorFrame?: unknown }).quenlorFrame;
  if (typeof r !== "object" || r === null) return undefined;
  const { height, viewport } = r as { height?: unknown; viewport?: unknown };
  if (typeof height !== "number" || typeof viewport !== "number") return undefined;
  if (!Number.isFinite(height) || !Number.isFinite(viewport) || height < 0 || viewport < 0) return undefined;
  return { height, viewport };
}

/**
 * The last report of each frame's window, and the frames that take reports. The measuring script reports
 * only when a value changes and cannot be asked again (nothing of it listens in the frame), so reports are
 * taken from the start of the page on: one that comes before its frame's component takes reports (the
 * frame's document can load between the component's drawing and its effect) waits here for it.
 */
const lastReports = new WeakMap<MessageEventSource, Report>();
const takers = new Set<(source: MessageEventSource, report: Report) => void>();
if (typeof window !== "undefined") {
  window.addEventListener("message", (e: MessageEvent) => {
    const report = frameReport(e.data);
    if (!report || e.source === null) return;
    lastReports.set(e.source, report);
    for (const take of takers) take(e.source, report);
  });
}

export function MessageFrame({ html, allowRemote, title }: { html: string; allowRemote: boolean; title: string }) {
  const [fit, setFit] = useState<Fit>(INITIAL_FIT);
  const frame = useRef<HTMLIFrameElement>(null);
  // built once per body and allowance, not on every drawing of the reader
  const doc = useMemo(() => frameDocument(html, allowRemote), [html, allowRemote]);

  useEffect(() => {
    // Reports name no frame: only those whose source is this frame's window count.
    const take = (source: MessageEventSource, report: Report) => {
      const el = frame.current;
      if (el && source === el.contentWindow) setFit((f) => nextFit(f, report));
    };
    takers.add(take);
    const own = frame.current?.contentWindow;
    const missed = own ? lastReports.get(own) : undefined;
    if (own && missed) take(own, missed);
    return () => void takers.delete(take);
  }, []);

  return (
    <iframe
      ref={frame}
      srcDoc={doc}
      title={title}
      sandbox={FRAME_SANDBOX}
      className="block w-full rounded-md bg-white"
      style={{ height: fit.height }}
    />
  );
}

export const LINK_PATTERN = /https?:\/\/[^\s<>"')\]]*[^\s<>"')\].,;:!?]/g;

/** Text and links in order; links carry their URL. */
export function splitLinks(text: string): { text: string; link: boolean }[] {
  const out: { text: string; link: boolean }[] = [];
  let last = 0;
  for (const m of text.matchAll(LINK_PATTERN)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ text: text.slice(last, at), link: false });
    out.push({ text: m[0], link: true });
    last = at + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last), link: false });
  return out;
}

/** Words longer than this get a break opportunity every WORD_PIECE characters. */
const LONG_WORD = 256;
const WORD_PIECE = 128;

/**
 * A text with a break opportunity (<wbr>, which copies as nothing) inside every very long word: the engine
 * lays out a word of a million characters, broken anywhere, only very slowly.
 */
export function breakLongWords(text: string): ReactNode {
  if (text.length < LONG_WORD) return text;
  const out: ReactNode[] = [];
  let last = 0;
  for (const m of text.matchAll(/\S{256,}/g)) {
    const at = m.index ?? 0;
    for (let i = at + WORD_PIECE; i < at + m[0].length; i += WORD_PIECE) {
      out.push(text.slice(last, i), <wbr key={i} />);
      last = i;
    }
  }
  if (out.length === 0) return text;
  out.push(text.slice(last));
  return out;
}

/** Characters of a plain-text body laid out at first and per "show more": laying out more stalls the page. */
export const TEXT_SHOWN = 100_000;

/** The text up to about `limit` characters, cut after a line or a blank near the limit when there is one. */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const near = Math.max(text.lastIndexOf("\n", limit), text.lastIndexOf(" ", limit));
  return text.slice(0, near > limit - 2000 ? near + 1 : limit);
}

/**
 * The text in paragraphs, split after each run of blank lines; each paragraph keeps the blank lines that follow
 * it, so that the text reads and copies exactly as written. A screen reader moves through it by paragraph.
 */
export function paragraphs(text: string): string[] {
  const out: string[] = [];
  let last = 0;
  for (const m of text.matchAll(/\n[ \t]*\n(?:[ \t]*\n)*/g)) {
    const end = (m.index ?? 0) + m[0].length;
    if (end < text.length) {
      out.push(text.slice(last, end));
      last = end;
    }
  }
  out.push(text.slice(last));
  return out;
}

const TEXT_BLOCKS = "p,div,li,td,th,h1,h2,h3,h4,h5,h6,blockquote,pre,dd,dt,section,article,body";
const NOT_TEXT = "script,style,template,noscript,title";

/**
 * The words of the first paragraph of a message's HTML, read from the cut, inert document the frame shows
 * (never the whole message: a hostile one of half a million elements would hold the page's only thread for
 * seconds): the text of the first block that holds any, with white space joined, at most about `limit`
 * characters. Empty when there is none.
 */
export function firstParagraph(html: string, limit = 400): string {
  if (typeof DOMParser === "undefined") return "";
  const body = cutBody(dropLinkTargets(html), FRAME_STYLE);
  const walker = body.ownerDocument.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent?.trim() || n.parentElement?.closest(NOT_TEXT)) continue;
    const block = n.parentElement?.closest(TEXT_BLOCKS) ?? body;
    // the block's own words, without those of scripts and styles inside it
    const words: string[] = [];
    const inner = body.ownerDocument.createTreeWalker(block, NodeFilter.SHOW_TEXT);
    let length = 0;
    for (let t = inner.nextNode(); t && length <= limit; t = inner.nextNode()) {
      if (t.parentElement?.closest(NOT_TEXT)) continue;
      words.push(t.textContent ?? "");
      length += (t.textContent ?? "").length;
    }
    const text = words.join("").replace(/\s+/g, " ").trim();
    return text.length > limit ? `${text.slice(0, limit).replace(/\s+\S*$/, "")} …` : text;
  }
  return "";
}

export function PlainTextView({ text, firstId }: { text: string; firstId?: string }) {
  const { t, locale } = useTexts();
  const [limit, setLimit] = useState(TEXT_SHOWN);
  const shown = useMemo(() => cutText(text, limit), [text, limit]);
  return (
    <>
      <PlainText text={shown} firstId={firstId} />
      {shown.length < text.length && (
        <p className="flex items-center gap-3 rounded-md bg-sand px-3.5 py-2 text-caption text-ink-soft">
          <span className="min-w-0 flex-1">{t.textCut(new Intl.NumberFormat(locale).format(shown.length))}</span>
          <button type="button" className="btn-secondary h-8" onClick={() => setLimit((n) => n + TEXT_SHOWN)}>
            {t.showMore}
          </button>
        </p>
      )}
    </>
  );
}

function PlainText({ text, firstId }: { text: string; firstId?: string }) {
  const blocks = useMemo(() => paragraphs(text), [text]);
  return (
    <div className="selectable whitespace-pre-wrap wrap-anywhere text-sm text-ink-soft">
      {blocks.map((block, k) => (
        <p key={k} id={k === 0 ? firstId : undefined} dir="auto">
          <Linked text={block} />
        </p>
      ))}
    </div>
  );
}

function Linked({ text }: { text: string }) {
  return (
    <>
      {splitLinks(text).map((p, i) =>
        p.link ? (
          <a
            key={i}
            href={p.text}
            className="text-cherry underline"
            onClick={(e) => {
              e.preventDefault();
              void api.app.openExternal(p.text).catch(() => undefined);
            }}
          >
            {p.text}
          </a>
        ) : (
          <span key={i}>{breakLongWords(p.text)}</span>
        ),
      )}
    </>
  );
}
