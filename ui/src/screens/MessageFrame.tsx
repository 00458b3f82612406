// Received bodies: HTML in an isolated frame that runs nothing, plain text with clickable web links.
import { useEffect, useMemo, useRef, useState } from "react";
import { api } from "../lib/api";
import { inertDocument, removedRemoteImages } from "../lib/inert";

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

/** Whether the message lost, on its way into the frame, a reference that would have loaded a remote image. */
export function droppedRemoteImages(html: string): boolean {
  return removedRemoteImages(dropLinkTargets(html), FRAME_STYLE);
}

/** The frame never gets "allow-scripts": the parent measures it, the frame runs nothing. */
export const FRAME_SANDBOX = "allow-same-origin allow-popups";

/**
 * The height the frame needs: the root element's own height, and more where content reaches below the frame.
 * The root's scroll height alone never falls below the frame's current height, so a short message would keep
 * the first height and a frame once grown would never shrink.
 */
export function contentHeight(root: HTMLElement): number {
  const own = Math.ceil(root.getBoundingClientRect().height);
  const below = root.scrollHeight > root.clientHeight ? root.scrollHeight : 0;
  return Math.max(120, own, below);
}

export function MessageFrame({ html, allowRemote, title }: { html: string; allowRemote: boolean; title: string }) {
  const [height, setHeight] = useState(200);
  const frame = useRef<HTMLIFrameElement>(null);
  // built once per body and allowance, not on every drawing of the reader
  const doc = useMemo(() => frameDocument(html, allowRemote), [html, allowRemote]);

  useEffect(() => {
    const el = frame.current;
    if (!el) return;
    let observer: ResizeObserver | undefined;
    const fit = () => {
      const root = el.contentDocument?.documentElement;
      if (!root) return;
      setHeight(contentHeight(root));
      observer?.disconnect();
      if (typeof ResizeObserver === "function") {
        observer = new ResizeObserver(() => setHeight(contentHeight(root)));
        observer.observe(root);
      }
    };
    el.addEventListener("load", fit);
    if (el.contentDocument?.readyState === "complete" && el.contentDocument.body) fit();
    return () => {
      el.removeEventListener("load", fit);
      observer?.disconnect();
    };
  }, [doc]);

  return (
    <iframe
      ref={frame}
      srcDoc={doc}
      title={title}
      sandbox={FRAME_SANDBOX}
      className="block w-full rounded-md bg-white"
      style={{ height }}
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

export function PlainTextView({ text }: { text: string }) {
  return (
    <div className="selectable whitespace-pre-wrap wrap-anywhere text-sm text-ink-soft">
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
          <span key={i}>{p.text}</span>
        ),
      )}
    </div>
  );
}
