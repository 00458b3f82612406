// The message list in a real engine with 2,000 cached summaries: only the rows in view are drawn, the list is
// one Tab stop, and the keyboard's row moves with the arrow keys, Home and End (scrolling with it) while J and K
// keep opening the next and previous conversation.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appInBrowser } from "./browser";

const app = appInBrowser("quenlor-ui-list-");

async function openApp(width: number, height: number, count: number, fontSize?: string): Promise<Page> {
  const page = await app.browser.context.newPage();
  await page.setViewportSize({ width, height });
  // a larger size of text, as a user's browser setting gives it: every row grows
  if (fontSize) await page.addInitScript((size) => document.addEventListener("DOMContentLoaded", () => {
    document.documentElement.style.fontSize = size;
  }), fontSize);
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.addInitScript((n) => {
    const messages = Array.from({ length: n }, (_, i) => {
      const uid = n - i;
      return {
        accountId: "a1", folder: "INBOX", uid, references: [], subject: `Subject ${uid}`,
        from: { name: `Sender ${uid}`, address: `s${uid}@x.de` }, to: [], cc: [],
        date: new Date(Date.UTC(2026, 0, 1) + uid * 60_000).toISOString(), seen: uid % 3 !== 0, flagged: false,
        answered: false, draft: false, hasAttachments: false, size: 100,
      };
    });
    const answers: Record<string, unknown> = {
      settings_get: { theme: "light", conversations: true, autostart: false, closeToTray: true },
      "plugin:app|bundle_type": null,
      accounts_list: {
        ok: true,
        data: [{ id: "a1", name: "Mia", email: "mia@quenlor.com", server: {}, color: "#2563eb", signature: "", aliases: [], notify: true }],
      },
      mail_folders: { ok: true, data: [{ path: "INBOX", name: "INBOX", delimiter: "/", unseen: 0, selectable: true, specialUse: "inbox" }] },
      mail_list: { ok: true, data: { folder: "INBOX", total: 10_000, messages, hasMore: true, fromCache: true } },
      drafts_pending: [],
      take_mailto: [],
    };
    (globalThis as { __QUENLOR__?: unknown }).__QUENLOR__ = {
      invoke: (command: string, args: { message?: { uid: number } }) => {
        if (command === "mail_get") {
          const m = messages.find((x) => x.uid === args.message!.uid)!;
          return Promise.resolve({ ok: true, data: { ...m, bcc: [], replyTo: [], text: "Hi", hasRemoteContent: false, attachments: [] } });
        }
        return command in answers ? Promise.resolve(answers[command]) : new Promise(() => undefined);
      },
      listen: () => Promise.resolve(() => undefined),
    };
  }, count);
  await page.goto(`${app.site.base}/`);
  await page.waitForSelector('[data-ui="row"]');
  (page as Page & { problems?: string[] }).problems = problems;
  return page;
}

const state = (page: Page) =>
  page.evaluate(() => {
    const list = document.querySelector<HTMLElement>('[data-ui="rows"]')!;
    const active = list.querySelector<HTMLElement>('[aria-current="true"]');
    const scroller = list.parentElement!.getBoundingClientRect();
    const box = active?.getBoundingClientRect();
    return {
      focusIsList: document.activeElement === list,
      drawn: list.querySelectorAll('[data-ui="row"]').length,
      setSize: list.querySelector('[data-ui="row"]')?.getAttribute("aria-setsize"),
      active: active?.getAttribute("aria-posinset"),
      activeText: active?.textContent ?? "",
      activeInView: !!box && box.top >= scroller.top - 1 && box.bottom <= scroller.bottom + 1,
      reader: document.querySelector("h1")?.textContent ?? "",
    };
  });

describe("the message list in the engine", () => {
  it.each([
    [960, 600],
    [1360, 860],
  ])("at %i x %i draws only the rows in view of 2,000, and the keyboard moves through all of them", async (width, height) => {
    const page = await openApp(width, height, 2000);
    let s = await state(page);
    expect(s.setSize).toBe("2000");
    expect(s.drawn).toBeGreaterThan(5);
    expect(s.drawn).toBeLessThan(60);

    // one Tab from the search field reaches the list, the next one leaves it
    await page.focus('input[type="search"], [role="search"] input');
    await page.keyboard.press("Tab");
    s = await state(page);
    expect(s.focusIsList).toBe(true);
    expect(s.active).toBe("1");

    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
    s = await state(page);
    expect([s.active, s.activeInView]).toEqual(["4", true]);
    expect(s.activeText).toContain("Subject 1997");

    await page.keyboard.press("End");
    s = await state(page);
    expect([s.active, s.activeInView, s.drawn < 60]).toEqual(["2000", true, true]);
    expect(s.activeText).toContain("Subject 1");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Subject 2");
    // opened with Enter, the message is to be read: the focus is at its body; Escape goes back to the list
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-ui") === "message-body");
    await page.keyboard.press("Escape");
    expect((await state(page)).focusIsList).toBe(true);

    await page.keyboard.press("Home");
    s = await state(page);
    expect([s.active, s.activeInView]).toEqual(["1", true]);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Subject 2000");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-ui") === "message-body");
    await page.keyboard.press("Escape");
    // J opens the next conversation; the keyboard's row follows it
    await page.keyboard.press("j");
    await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Subject 1999");
    s = await state(page);
    expect([s.active, s.focusIsList]).toEqual(["2", true]);

    await page.keyboard.press("Tab");
    s = await state(page);
    expect(s.focusIsList).toBe(false);
    expect(await page.evaluate(() => !!document.activeElement?.closest('[data-ui="rows"]'))).toBe(false);
    expect((page as Page & { problems?: string[] }).problems).toEqual([]);
    await page.close();
  });

  it("at a larger size of text measures its rows: the list's height, Page Down and the keyboard's reveal follow them", async () => {
    const page = await openApp(1360, 860, 2000, "24px");
    const measure = () =>
      page.evaluate(() => {
        const list = document.querySelector<HTMLElement>('[data-ui="rows"]')!;
        const row = list.querySelector<HTMLElement>('[data-ui="row"]')!;
        return { row: row.getBoundingClientRect().height, list: list.getBoundingClientRect().height };
      });
    const { row, list } = await measure();
    expect(row).toBeGreaterThan(70); // well beyond the height of a row at the usual size
    // the padding that stands in for the rows not drawn is counted in real rows
    expect(Math.abs(list - 2000 * row)).toBeLessThan(2);

    await page.focus('[role="search"] input');
    await page.keyboard.press("Tab");
    const viewport = await page.evaluate(() => document.querySelector<HTMLElement>('[data-ui="rows"]')!.parentElement!.clientHeight);
    await page.keyboard.press("PageDown");
    let s = await state(page);
    // a page is as many whole rows as the view holds, less one
    expect(Number(s.active)).toBe(1 + Math.max(1, Math.floor(viewport / row) - 1));
    expect(s.activeInView).toBe(true);
    await page.keyboard.press("End");
    s = await state(page);
    expect([s.active, s.activeInView]).toEqual(["2000", true]);
    expect(s.activeText).toContain("Subject 1");
    expect((page as Page & { problems?: string[] }).problems).toEqual([]);
    await page.close();
  });
});
