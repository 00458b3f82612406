import { afterEach, describe, expect, it, vi } from "vitest";
import { addressLabel, printDocument, printMessage, sanitizeHtml, stripActiveContent } from "../src/lib/sanitize";
import type { MessageDetail } from "../src/lib/model";
import { loadingMarkup, SANITIZE_CASES } from "./sanitize-cases";

describe("sanitizeHtml (jsdom)", () => {
  it.each(SANITIZE_CASES.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    expect(sanitizeHtml(c.input)).toBe(c.output);
  });

  it("leaves nothing that loads", () => {
    expect(sanitizeHtml(loadingMarkup("http://127.0.0.1:9"))).toBe("<div>bg</div><table><tbody><tr><td>t</td></tr></tbody></table>");
  });

  it("is stable when applied twice", () => {
    for (const c of SANITIZE_CASES) expect(sanitizeHtml(sanitizeHtml(c.input))).toBe(c.output);
  });
});

describe("stripActiveContent", () => {
  it.each([
    ["<p onclick='a'>x</p>", "<p>x</p>"],
    [`<img src = " data:image/png,x">`, `<img src="#">`],
    [`<a data-href="javascript:x" href='javascript:y'>`, `<a data-href="javascript:x" href="#">`],
    ["<p>a onload=x</p>", "<p>a onload=x</p>"],
    ["<form action=x>in</form>out<FORM>", "out"],
    ["<iframe srcdoc='<script>x</script>'></iframe >y", "y"],
  ])("%j", (html, out) => expect(stripActiveContent(html)).toBe(out));
});

describe("stripActiveContent on crafted input", () => {
  // the textual pass as plain regular expressions: the same result, but quadratic on crafted input
  function reference(html: string): string {
    return html
      .replace(/<(script|style|iframe|object|embed|form)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, "")
      .replace(/<\/?(?:script|style|iframe|object|embed|form|meta|link|base)\b[^>]*>/gi, "")
      .replace(/<[^>]*>/g, (tag) =>
        tag
          .replace(/\son\w+\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+)/gi, "")
          .replace(/(\s)(href|src)\s*=\s*(?:"\s*(?:javascript|vbscript|data):[^"]*"|'\s*(?:javascript|vbscript|data):[^']*')/gi, '$1$2="#"'),
      );
  }

  const TOKENS = ["<", ">", "</", "<script", "</script>", "<STYLE x>", "</style >", "<form>", "</form>", "<iframe",
    "<meta", "<base>", "<p", "</p>", " onclick=x", ' href="javascript:y"', "a", " ", '"', "'", "=", "<scripts>", "\n"];

  it("matches the plain patterns on random token soup", () => {
    let seed = 12345;
    const random = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
    for (let n = 0; n < 3000; n++) {
      let html = "";
      const length = Math.floor(random() * 30);
      for (let i = 0; i < length; i++) html += TOKENS[Math.floor(random() * TOKENS.length)];
      expect(stripActiveContent(html), JSON.stringify(html)).toBe(reference(html));
    }
  });

  it("stays linear when closing tags or brackets are missing", () => {
    for (const piece of ["<script ", "<script>", "<", "</script ", "<iframe><style>"]) {
      const html = piece.repeat(200_000);
      expect(stripActiveContent(html)).toBeTypeOf("string");
    }
    expect(sanitizeHtml("<p>" + "<".repeat(100_000) + "</p>")).toBe("<p>" + "&lt;".repeat(100_000) + "</p>");
  });
});

describe("print document", () => {
  const detail: MessageDetail = {
    accountId: "a1",
    folder: "INBOX",
    uid: 1,
    subject: "Bericht <Q3>",
    from: { name: "Anna", address: "anna@b.de" },
    to: [{ address: "c@d.de" }, { name: "Eva", address: "e@f.de" }],
    cc: [],
    bcc: [],
    replyTo: [],
    date: "2026-06-15T08:05:00Z",
    references: [],
    text: "Zeile 1\n<b>kein Tag</b>",
    hasRemoteContent: false,
    attachments: [{ index: 0, filename: "a&b.pdf", contentType: "application/pdf", size: 10 }],
    flagged: false,
    draft: false,
  };

  function parse(html: string) {
    return new DOMParser().parseFromString(html, "text/html");
  }

  it("labels the rows in German, leaves out an empty Cc and prints text in a pre block", () => {
    const doc = parse(printDocument(detail, "de-DE"));
    const rows = [...doc.querySelectorAll(".vorq-head tr")].map((r) => [...r.children].map((c) => c.textContent));
    expect(rows).toEqual([
      ["Von", "Anna <anna@b.de>"],
      ["An", "c@d.de, Eva <e@f.de>"],
      ["Datum", "Montag, 15. Juni 2026 um 10:05"],
    ]);
    expect(doc.title).toBe("Bericht <Q3>");
    expect(doc.querySelector("h1")!.textContent).toBe("Bericht <Q3>");
    expect(doc.querySelector("p")!.textContent).toBe("Anhänge: a&b.pdf");
    expect(doc.querySelector("pre")!.textContent).toBe("Zeile 1\n<b>kein Tag</b>");
    expect(doc.querySelector("pre")!.getAttribute("style")).toBe("white-space:pre-wrap;font:inherit");
    expect(doc.querySelector('meta[http-equiv="Content-Security-Policy"]')!.getAttribute("content")).toBe(
      "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'none'",
    );
  });

  it("labels in English otherwise, with a Cc row and the HTML body as delivered", () => {
    const doc = parse(
      printDocument({ ...detail, cc: [{ address: "x@y.de" }], html: "<p>Hallo</p>", attachments: [] }, "DE"),
    );
    const labels = [...doc.querySelectorAll(".vorq-head td:first-child")].map((c) => c.textContent);
    expect(labels).toEqual(["From", "To", "Cc", "Date"]);
    expect(doc.body.innerHTML).toContain("<hr><p>Hallo</p>");
    expect(doc.querySelector("pre")).toBeNull();
    expect(doc.body.textContent).not.toContain("Attachments");
  });

  it("prints received HTML without what connects, navigates or targets on its own", () => {
    const html =
      '<link rel="preconnect" href="https://t.example/"><meta http-equiv="refresh" content="0;url=https://t.example/">' +
      '<p>Hallo <a href="https://x.example/" target="_self">x</a></p><template shadowrootmode="open"><b>s</b></template>';
    const doc = parse(printDocument({ ...detail, html }, "en"));
    expect(doc.body.innerHTML).toContain('<hr><p>Hallo <a href="https://x.example/">x</a></p>');
    expect(doc.querySelectorAll("link, meta[http-equiv=refresh], template, [target]")).toHaveLength(0);
  });

  describe("the focus around the print dialog", () => {
    afterEach(() => {
      vi.restoreAllMocks();
      document.body.innerHTML = "";
    });

    // The print frame has the focus through the dialog. print() returns once the dialog has closed; where it
    // returns before, "afterprint" tells when it has.
    it.each([
      ["when print() returns", false],
      ["at afterprint", true],
    ])("goes back to the element that had it, %s", async (_when, late) => {
      vi.spyOn(window, "focus").mockImplementation(() => undefined);
      const button = document.body.appendChild(document.createElement("button"));
      button.focus();
      const printFrame = () => document.querySelector<HTMLIFrameElement>('iframe[aria-hidden="true"]')!;
      const contentWindow = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "contentWindow")!.get!;
      vi.spyOn(HTMLIFrameElement.prototype, "contentWindow", "get").mockImplementation(function (
        this: HTMLIFrameElement,
      ) {
        const win = contentWindow.call(this) as Window;
        win.focus = () => undefined;
        win.print = () => {
          printFrame().tabIndex = 0;
          printFrame().focus();
        };
        return win;
      });
      await printMessage(detail, "en");
      const frame = printFrame();
      if (late) {
        frame.focus(); // the dialog is still open
        expect(document.activeElement).toBe(frame);
        contentWindow.call(frame)!.dispatchEvent(new Event("afterprint"));
      }
      expect(document.activeElement).toBe(button);
    });
  });

  it("addressLabel writes the name without quoting", () => {
    expect(addressLabel({ name: "Berg, Anna", address: "a@b.de" })).toBe("Berg, Anna <a@b.de>");
    expect(addressLabel({ address: "a@b.de" })).toBe("a@b.de");
    expect(addressLabel(undefined)).toBe("");
  });
});
