// The reader's message frame in a real engine: a short message gets the frame's least height, and a remote
// image loads only after "Load remote content", when the frame grows to the new height as reported.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, serve, serveApp, type Browser, type Server } from "./browser";

let browser: Browser;
let site: Server;
let images: Server;

beforeAll(async () => {
  site = await serveApp("quenlor-ui-reader-");
  images = await serve((_req, res) => {
    res.writeHead(200, { "Content-Type": "image/svg+xml" });
    res.end('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="700"><rect width="10" height="700"/></svg>');
  });
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  await images?.close();
});

const PLAIN =
  "Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. ".repeat(6) +
  "https://example.org/" + "x".repeat(400);

/** The application with a shell double that answers from three messages; resolves to the page and its errors. */
async function openReader(imageUrl: string) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.addInitScript(({ imageUrl, plain }) => {
      const message = (uid: number, subject: string) => ({
        accountId: "a1", folder: "INBOX", uid, references: [], subject, from: { name: "Anna", address: "anna@x.de" },
        to: [], cc: [], date: `2026-01-0${uid}T08:00:00Z`, seen: true, flagged: false, answered: false, draft: false,
        hasAttachments: false, size: 100,
      });
      const bodies: Record<number, unknown> = {
        1: { ...message(1, "Short"), bcc: [], replyTo: [], html: "<p>Hi</p>", hasRemoteContent: false, attachments: [] },
        2: { ...message(2, "Picture"), bcc: [], replyTo: [], html: `<p>See</p><img src="${imageUrl}">`, hasRemoteContent: true, attachments: [] },
        3: { ...message(3, "Plain"), bcc: [], replyTo: [], text: plain, hasRemoteContent: false, attachments: [] },
      };
      const answers: Record<string, unknown> = {
        settings_get: { theme: "light", conversations: false, autostart: false, closeToTray: true },
        "plugin:app|bundle_type": null,
        accounts_list: {
          ok: true,
          data: [{ id: "a1", name: "Mia", email: "mia@quenlor.com", server: {}, color: "#2563eb", signature: "", aliases: [], notify: true }],
        },
        mail_folders: { ok: true, data: [{ path: "INBOX", name: "INBOX", delimiter: "/", unseen: 0, selectable: true, specialUse: "inbox" }] },
        mail_list: { ok: true, data: { folder: "INBOX", total: 3, messages: [message(3, "Plain"), message(2, "Picture"), message(1, "Short")], hasMore: false, fromCache: false } },
        drafts_pending: [],
        take_mailto: [],
      };
      (globalThis as { __QUENLOR__?: unknown }).__QUENLOR__ = {
        invoke: (command: string, args: { message?: { uid: number } }) => {
          if (command === "mail_get") return Promise.resolve({ ok: true, data: bodies[args.message!.uid] });
          return command in answers ? Promise.resolve(answers[command]) : new Promise(() => undefined);
        },
        listen: () => Promise.resolve(() => undefined),
      };
  }, { imageUrl, plain: PLAIN });
  await page.goto(`${site.base}/`);
  return { page, problems };
}

describe("the reader in the engine", () => {
  it("fits the frame to the shell's reports: at least 120 pixels, and taller once an allowed remote image has loaded", async () => {
    const { page, problems } = await openReader(`${images.base}/tall.svg`);
    // The shell's measuring script, as the engine under test has no shell: it reports from inside the frame.
    const report = async (title: string) => {
      const handle = await page.waitForSelector(`iframe[title="${title}"]`);
      const frame = (await handle.contentFrame())!;
      await frame.waitForLoadState("load");
      await frame.evaluate(() => {
        const root = document.documentElement;
        const height = Math.max(Math.ceil(root.getBoundingClientRect().height), root.scrollHeight > root.clientHeight ? root.scrollHeight : 0);
        parent.postMessage({ quenlorFrame: { height, viewport: innerHeight } }, "*");
      });
      return page
        .waitForFunction((t) => {
          const h = document.querySelector(`iframe[title="${t}"]`)?.getBoundingClientRect().height ?? 0;
          return h !== 200 ? h : false;
        }, title)
        .then((h) => h.jsonValue());
    };

    await page.click('[data-ui="row"]:has-text("Short")');
    expect(await report("Short")).toBe(120);

    await page.click('[data-ui="row"]:has-text("Picture")');
    expect(await report("Picture")).toBe(120);
    expect(images.hits).toEqual([]);
    await page.click('button:has-text("Load remote content")');
    await expect.poll(() => images.hits).toEqual(["/tall.svg"]);
    const handle = await page.waitForSelector('iframe[title="Picture"]');
    const frame = (await handle.contentFrame())!;
    await frame.waitForFunction(() => document.images[0]?.complete && document.images[0].naturalHeight > 0);
    await frame.evaluate(() => {
      const root = document.documentElement;
      parent.postMessage({ quenlorFrame: { height: root.scrollHeight, viewport: innerHeight } }, "*");
    });
    await page.waitForFunction(() => (document.querySelector<HTMLIFrameElement>('iframe[title="Picture"]')?.getBoundingClientRect().height ?? 0) > 700);
    expect(problems).toEqual([]);
  });

  it("breaks plain text only between words, and inside a word only when it is longer than the line", async () => {
    const { page, problems } = await openReader(`${images.base}/tall.svg`);
    await page.click('[data-ui="row"]:has-text("Plain")');
    await page.waitForSelector(".selectable.whitespace-pre-wrap");
    // Each word's boxes: a word broken across lines has one box per line.
    const lines = await page.evaluate(() => {
      const view = document.querySelector(".selectable.whitespace-pre-wrap")!;
      const out: Record<string, number> = {};
      const walker = document.createTreeWalker(view, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent ?? "";
        for (const m of text.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index!);
          range.setEnd(node, m.index! + m[0].length);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          out[m[0].slice(0, 30)] = Math.max(out[m[0].slice(0, 30)] ?? 0, tops.size);
        }
      }
      return { out, overflow: view.scrollWidth > view.clientWidth };
    });
    const long = "https://example.org/xxxxxxxxxx";
    expect(Object.entries(lines.out).filter(([w, n]) => w !== long && n > 1)).toEqual([]);
    expect(lines.out[long]).toBeGreaterThan(1);
    expect(lines.overflow).toBe(false);
    expect(problems).toEqual([]);
  });
});
