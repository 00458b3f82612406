// The message frame's document and sandbox in a real engine: nothing runs, nothing submits, and remote
// images load only once allowed. The document is made outside the browser, with jsdom's parser.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { JSDOM } from "jsdom";
import type { Page } from "playwright-core";
import { launch, requestSign, serve, type Browser, type Server } from "./browser";
import { FRAME_SANDBOX, frameDocument } from "../../src/mail/MessageFrame";

let browser: Browser;
let server: Server;
let page: Page;

beforeAll(async () => {
  globalThis.DOMParser = new JSDOM().window.DOMParser;
  server = await serve((_req, res) => {
    res.writeHead(200, { "content-type": "image/gif" });
    res.end(Buffer.from("R0lGODlhAQABAAAAACwAAAAAAQABAAA=", "base64"));
  });
  browser = await launch();
  page = await browser.context.newPage();
  await page.setContent("<!doctype html><html><head><title>t</title></head><body></body></html>");
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function showFrame(html: string, allowRemote: boolean) {
  await page.evaluate(
    ({ doc, sandbox }) =>
      new Promise<void>((resolve) => {
        document.body.innerHTML = "";
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", sandbox);
        frame.srcdoc = doc;
        frame.addEventListener("load", () => resolve());
        document.body.appendChild(frame);
      }),
    { doc: frameDocument(html, allowRemote), sandbox: FRAME_SANDBOX },
  );
  // The page cannot read the frame's document: it is looked at from inside, as a test driver does.
  const reachable = await page.evaluate(() => document.querySelector("iframe")!.contentDocument !== null);
  const frame = (await (await page.$("iframe"))!.contentFrame())!;
  const inside = await frame.evaluate(() => {
    document.querySelector("button")?.click();
    return {
      height: document.documentElement.scrollHeight,
      forms: document.forms.length,
      targets: [...document.querySelectorAll("a")].map((a) => a.getAttribute("target")),
      origin: window.origin,
    };
  });
  // what the button, the refresh or a handler would have started has started by now
  await requestSign(page, server);
  return { ...inside, reachable, ran: await page.evaluate(() => (window as unknown as { __ran?: unknown }).__ran) };
}

describe("message frame in Chromium", () => {
  it("runs no script or handler, submits no form, and blocks remote images until allowed", async () => {
    const html =
      `<script>parent.__ran = "script"</script><img src="${server.base}/remote.gif" onload="parent.__ran='handler'">` +
      `<form action="${server.base}/submit" method="get"><button>go</button></form>` +
      `<link rel="prefetch" href="${server.base}/prefetched"><link rel="preload" as="image" href="${server.base}/preloaded.gif">` +
      `<meta http-equiv="refresh" content="0;url=${server.base}/refreshed">`;
    const blocked = await showFrame(html, false);
    expect(blocked.ran).toBeUndefined();
    expect(blocked.reachable).toBe(false);
    expect(blocked.origin).toBe("null");
    expect(blocked.forms).toBe(1);
    expect(server.hits).toEqual([]);

    const allowed = await showFrame(html, true);
    expect(allowed.ran).toBeUndefined();
    expect(server.hits).toEqual(["/remote.gif"]);
  });

  it("leaves no link with a target of its own, however its tag is written", async () => {
    const html =
      '<a title="1 > 0" target="_self" href="https://x.de">a</a>' +
      '<A TITLE=" target=_top" href=https://x.de TARGET=_top>b</A>' +
      '<a target="_blank" target="_self" href="https://x.de">c</a>' +
      "<a\ttarget\nhref=https://x.de>d</a><a/target=_parent href=https://x.de>e</a>";
    const shown = await showFrame(html, false);
    expect(shown.targets).toEqual([null, null, null, null, null]);
  });
});
