// The sanitiser in a real browser engine: the same cases as in jsdom, and no network request while it works.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build, type Rolldown } from "vite";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { launch, requestSign, serve, type Browser, type Server } from "./browser";
import { loadingMarkup, SANITIZE_CASES } from "../sanitize-cases";

let browser: Browser;
let server: Server;
let page: Page;
const requests: string[] = [];

async function bundle(): Promise<string> {
  const out = (await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: { entry: fileURLToPath(new URL("../../src/lib/sanitize.ts", import.meta.url)), formats: ["iife"], name: "Q" },
    },
  })) as Rolldown.RolldownOutput[] | Rolldown.RolldownOutput;
  const first = Array.isArray(out) ? out[0] : out;
  return first.output[0].code;
}

beforeAll(async () => {
  const code = await bundle();
  server = await serve();
  browser = await launch();
  page = await browser.context.newPage();
  page.on("request", (r) => requests.push(r.url()));
  await page.setContent("<!doctype html><html><head><title>t</title></head><body></body></html>");
  await page.addScriptTag({ content: code });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

describe("sanitizeHtml in Chromium", () => {
  it("gives the same results as the case table", async () => {
    const results = await page.evaluate(
      (inputs) => inputs.map((html) => (window as unknown as { Q: typeof import("../../src/lib/sanitize") }).Q.sanitizeHtml(html)),
      SANITIZE_CASES.map((c) => c.input),
    );
    const mismatches = SANITIZE_CASES.map((c, i) => ({ name: c.name, want: c.output, got: results[i] })).filter(
      (r) => r.want !== r.got,
    );
    expect(mismatches).toEqual([]);
  });

  it("makes no network request while sanitising, though the same markup in a live element does", async () => {
    const markup = loadingMarkup(server.base);
    const before = requests.length;
    const cleaned = await page.evaluate((html) => {
      const Q = (window as unknown as { Q: typeof import("../../src/lib/sanitize") }).Q;
      return Q.sanitizeHtml(html);
    }, markup);
    const sign = await requestSign(page, server);
    expect(cleaned).not.toContain(server.base);
    expect(server.hits).toEqual([]);
    expect(requests.slice(before)).toEqual([sign]);

    // the detector works: the page itself does fetch this markup when it goes into a live element
    const control = await browser.context.newPage();
    await control.setContent("<!doctype html><html><body></body></html>");
    await control.evaluate((html) => {
      const div = document.createElement("div");
      document.body.appendChild(div);
      div.innerHTML = html;
    }, markup);
    await expect.poll(() => server.hits.length, { timeout: 5000 }).toBeGreaterThan(0);
    await control.close();
  });

  it("prints remote images of a message as nothing: the print frame loads no remote content", async () => {
    await page.evaluate((base) => {
      const Q = (window as unknown as { Q: typeof import("../../src/lib/sanitize") }).Q;
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-same-origin allow-modals");
      frame.srcdoc = Q.printDocument(
        {
          accountId: "a",
          folder: "INBOX",
          uid: 1,
          subject: "s",
          to: [],
          cc: [],
          bcc: [],
          replyTo: [],
          date: "2026-01-01T00:00:00Z",
          references: [],
          html: `<p>x</p><img src="${base}/print.png"><link rel="stylesheet" href="${base}/print.css">`,
          hasRemoteContent: true,
          attachments: [],
          flagged: false,
          draft: false,
        },
        "de-DE",
      );
      return new Promise<void>((resolve) => {
        frame.onload = () => resolve();
        document.body.appendChild(frame);
      });
    }, server.base);
    await requestSign(page, server);
    expect(server.hits.filter((h) => h.startsWith("/print"))).toEqual([]);
  });
});
