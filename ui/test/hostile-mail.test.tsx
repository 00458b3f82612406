// Received mail that works against the reader: a frame whose content follows the frame's own height, names
// and file names that reorder or pad themselves, and a message with thousands of parts.
import { act, useLayoutEffect } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { displayText, fileNameParts, senderDisplay, shortSender } from "../src/lib/format";
import type { AttachmentInfo, MessageDetail } from "../src/lib/model";
import { TEXTS_EN } from "../src/lib/texts";
import { TextsContext } from "../src/shared/useTexts";
import { messageKey, type Thread } from "../src/lib/threads";
import {
  firstParagraph,
  type Fit,
  frameReport,
  INITIAL_FIT,
  MAX_FRAME_HEIGHT,
  MessageFrame,
  nextFit,
} from "../src/mail/MessageFrame";
import { senderText } from "../src/mail/MessageList";
import { ATTACHMENT_CHIPS, ATTACHMENT_PREVIEWS, AttachmentList, ReaderPane } from "../src/mail/ReaderPane";
import { summary } from "./fixtures";
import { buttonByText, click, mount, type Mounted } from "./screen-helpers";

let ui: Mounted | undefined;
afterEach(() => ui?.unmount());
const wrap = (node: React.ReactNode) => (
  <TextsContext.Provider value={{ t: TEXTS_EN, locale: "en-GB" }}>{node}</TextsContext.Provider>
);

/**
 * The frame as the shell's measuring script sees it: `content` gives the content's height for a viewport
 * height. Each report is answered by the frame's new height, which the next report sees as its viewport,
 * until the height stays put.
 */
function settle(content: (viewport: number) => number, from: Fit = INITIAL_FIT): { fit: Fit; reports: number } {
  let fit = from;
  let viewport = fit.height;
  for (let reports = 1; reports <= 50; reports++) {
    fit = nextFit(fit, { height: content(viewport), viewport });
    if (fit.height === viewport) return { fit, reports };
    viewport = fit.height;
  }
  throw new Error(`still resizing at ${fit.height}`);
}

describe("the frame's height", () => {
  it.each([
    ["a short message", () => 40, 120],
    ["a long message", () => 2400, 2400],
    ["a message taller than the limit", () => 33_554_430, MAX_FRAME_HEIGHT],
    ["html,body{height:100%} with the body's margins", (v: number) => v + 32, 264],
    ["a box of 100vh", (v: number) => v + 32, 264],
    ["a box of 300vh", (v: number) => 3 * v, 1800],
    ["content that shrinks as the frame grows", (v: number) => Math.max(0, 1000 - v) + 32, 200],
  ])("%s settles", (_name, content, height) => {
    const { fit, reports } = settle(content);
    expect(fit.height).toBe(height);
    expect(reports).toBeLessThanOrEqual(4);
  });

  it("grows again when the content changes on its own, but no further than one step each time", () => {
    const held = settle((v) => v + 32).fit;
    // a late image: the viewport is the same, the content taller
    const grown = nextFit(held, { height: 900, viewport: held.height });
    expect(grown.height).toBe(900);
    expect(settle((v) => v + 32, grown).fit.height).toBe(932);
    // a legitimate message whose image arrives as the frame grows is followed once
    const late = nextFit(nextFit(INITIAL_FIT, { height: 800, viewport: 200 }), { height: 1400, viewport: 800 });
    expect(late.height).toBe(1400);
  });

  it("takes only well-formed reports, and only from its own frame", () => {
    expect(frameReport({ quenlorFrame: { height: 300, viewport: 200 } })).toEqual({ height: 300, viewport: 200 });
    for (const bad of [null, "x", {}, { quenlorFrame: { height: "300", viewport: 200 } },
      { quenlorFrame: { height: Infinity, viewport: 200 } }, { quenlorFrame: { height: -1, viewport: 200 } }])
      expect(frameReport(bad)).toBeUndefined();

    ui = mount(<MessageFrame html="<p>x</p>" allowRemote={false} title="t" />);
    const frame = ui.el.querySelector("iframe")!;
    const post = (source: MessageEventSource | null, height: number) =>
      act(() => {
        window.dispatchEvent(new MessageEvent("message", { data: { quenlorFrame: { height, viewport: 200 } }, source }));
      });
    post(window, 900);
    post(null, 900);
    expect(frame.style.height).toBe("200px");
    post(frame.contentWindow, 700);
    expect(frame.style.height).toBe("700px");
  });
});

describe("a report that comes before the frame's component takes reports", () => {
  // The frame's document loads and its script reports between the drawing that made the frame and the
  // component's effect: a layout effect next to it sends the report then.
  function EarlyReport({ height }: { height: number }) {
    useLayoutEffect(() => {
      const source = document.querySelector("iframe")!.contentWindow;
      window.dispatchEvent(new MessageEvent("message", { data: { quenlorFrame: { height, viewport: 200 } }, source }));
    }, [height]);
    return null;
  }

  it("is taken once the component takes reports, and later reports follow it", () => {
    ui = mount(
      <>
        <MessageFrame html="<p>x</p>" allowRemote={false} title="t" />
        <EarlyReport height={700} />
      </>,
    );
    const frame = ui.el.querySelector("iframe")!;
    expect(frame.style.height).toBe("700px");
    act(() => {
      window.dispatchEvent(
        new MessageEvent("message", { data: { quenlorFrame: { height: 300, viewport: 700 } }, source: frame.contentWindow }),
      );
    });
    expect(frame.style.height).toBe("300px");
  });
});

describe("names and file names from a message", () => {
  it.each([
    ["an override that shows an address backwards", "\u202Emoc.elpmaxe-knab@ecivres", "moc.elpmaxe-knab@ecivres"],
    ["isolates and embeddings", "\u2067Anna\u2069 \u202BBerg\u202C", "Anna Berg"],
    ["padding with braille blanks", `service@bank-example.com${"\u2800".repeat(120)}`, "service@bank-example.com"],
    ["Hangul fillers and wide spaces", "A\u3164\u3164B\u3000\u2003C", "A B C"],
    ["right-to-left writing", "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD"],
    ["an emoji sequence", "Mia \u{1F469}\u200D\u{1F4BB}", "Mia \u{1F469}\u200D\u{1F4BB}"],
  ])("%s", (_name, text, shown) => expect(displayText(text)).toBe(shown));

  it.each([
    [{ name: "service@bank-example.com", address: "evil@attacker.example" }, true, "evil@attacker.example"],
    [{ name: "\u202Emoc.elpmaxe-knab@ecivres", address: "evil@attacker.example" }, true, "evil@attacker.example"],
    [{ name: "service\uFF20bank", address: "evil@attacker.example" }, true, "evil@attacker.example"],
    [{ name: "Anna@Home", address: "ANNA@home" }, false, "Anna@Home"],
    [{ name: "Anna Berg", address: "anna@x.de" }, false, "Anna Berg"],
    [{ name: "\u2800\u2800", address: "anna@x.de" }, false, "anna@x.de"],
  ])("a sender %j: suspicious %s, short form %s", (a, suspicious, short) => {
    expect(senderDisplay(a).suspicious).toBe(suspicious);
    expect(shortSender(a)).toBe(short);
  });

  it.each([
    ["invoice\u202Efdp.exe", "invoicefdp", ".exe"],
    ["report.final.pdf", "report.final", ".pdf"],
    [".profile", ".profile", ""],
    ["no extension", "no extension", ""],
    ["archive.", "archive.", ""],
  ])("file name %j shows %j and its extension %j", (name, stem, extension) => {
    expect(fileNameParts(name)).toEqual({ stem, extension });
  });
});

const attachment = (index: number, over: Partial<AttachmentInfo> = {}): AttachmentInfo => ({
  index,
  filename: `part${index}.png`,
  contentType: "image/png",
  size: 10,
  ...over,
});

function detail(over: Partial<MessageDetail> = {}): MessageDetail {
  const s = summary(1);
  return {
    accountId: s.accountId,
    folder: s.folder,
    uid: s.uid,
    subject: s.subject,
    to: [],
    cc: [],
    bcc: [],
    replyTo: [],
    date: s.date,
    references: [],
    text: "body",
    hasRemoteContent: false,
    attachments: [],
    flagged: false,
    draft: false,
    ...over,
  };
}

describe("the reader with a hostile message", () => {
  it("shows the real sender beside a name that reads like an address, in the reader and in the list", () => {
    const from = { name: `service@bank-example.com${"\u2800".repeat(120)}`, address: "evil@attacker.example" };
    const m = summary(1, { from, subject: "Pay \u202Excod.exe" });
    const thread: Thread = { id: messageKey(m), messages: [m], latest: m, unread: 0, flagged: false, hasAttachments: false };
    ui = mount(wrap(<ReaderPane thread={thread} selectedCount={0} details={{ [messageKey(m)]: detail() }} folders={[]} folderKind="inbox" onLoad={vi.fn()} />));
    const sender = ui.el.querySelector("article span[title]")!;
    expect(sender.textContent).toBe("service@bank-example.com<evil@attacker.example>");
    expect(sender.getAttribute("title")).toBe("service@bank-example.com <evil@attacker.example>");
    expect(ui.el.querySelector("h1")!.textContent).toBe("Pay xcod.exe");
    expect(senderText(thread, false, new Set(), TEXTS_EN)).toBe("evil@attacker.example");
  });

  it("shows each file name's real extension, and cuts thousands of parts to a few with a notice", () => {
    const parts = Array.from({ length: 20_000 }, (_, i) => attachment(i, { preview: "data:image/png;base64,AA==" }));
    parts[0] = attachment(0, { filename: "invoice\u202Efdp.exe" });
    const onAttachment = vi.fn();
    ui = mount(wrap(<AttachmentList detail={detail({ attachments: parts })} onAttachment={onAttachment} />));
    const first = ui.el.querySelector("bdi")!;
    expect(first.textContent).toBe("invoicefdp.exe");
    expect(first.lastElementChild!.textContent).toBe(".exe");
    expect(ui.el.querySelectorAll("bdi")).toHaveLength(ATTACHMENT_CHIPS);
    expect(ui.el.querySelectorAll("img")).toHaveLength(ATTACHMENT_PREVIEWS);
    expect(ui.el.textContent).toContain("20000 attachments");
    expect(ui.el.textContent).toContain(`${20_000 - ATTACHMENT_CHIPS} more attachments are not shown.`);
    click(buttonByText(ui.el, "Show more"));
    expect(ui.el.querySelectorAll("bdi")).toHaveLength(2 * ATTACHMENT_CHIPS);
  });
});

describe("the screen reader's description of an HTML body", () => {
  it.each([
    ["the first block's words", "<p>  Erster\n  Absatz </p><p>zweiter</p>", "Erster Absatz"],
    ["without styles and scripts", "<style>p{color:red}</style><div>Text <script>x()</script>hier</div>", "Text hier"],
    ["cut after about the limit", `<p>${"Wort ".repeat(200)}</p>`, `${"Wort ".repeat(80).trim()} …`],
    ["nothing without text", "<p> </p><img alt=''>", ""],
  ])("%s", (_name, html, described) => {
    expect(firstParagraph(html)).toBe(described);
  });

  it("is read from the document the frame shows, never from the whole of a hostile message", () => {
    const html = `<p>Marke ${Math.random()}</p>\n${"<br>".repeat(300_000)}`;
    const parse = vi.spyOn(DOMParser.prototype, "parseFromString");
    try {
      expect(firstParagraph(html)).toMatch(/^Marke /);
      const longest = Math.max(0, ...parse.mock.calls.map(([text]) => text.length));
      expect(longest).toBeLessThan(html.length / 2);
    } finally {
      parse.mockRestore();
    }
  });
});
