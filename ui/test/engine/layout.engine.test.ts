// The screens at the smallest window the program allows (960 x 600) and at a common one (1360 x 860), in both
// themes and both languages: nothing of the reader's header and toolbar or of the set-up form lies outside its
// container or over another element, a text cut short carries its full form as a tooltip, and the set-up
// screen scrolls from its very top. When QUENLOR_SHOTS names a directory, the reader at the smallest size is
// saved there as reader-<theme>.png.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { launch, serveApp, type Browser, type Server } from "./browser";

let browser: Browser;
let site: Server;

beforeAll(async () => {
  site = await serveApp("quenlor-ui-layout-");
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
});

const SIZES = [
  [960, 600],
  [1360, 860],
] as const;
const CASES = SIZES.flatMap(([w, h]) =>
  (["light", "dark"] as const).flatMap((theme) => (["de-DE", "en-US"] as const).map((lang) => ({ w, h, theme, lang }))),
);

interface Options {
  theme: "light" | "dark";
  lang: string;
  accounts: boolean;
}

/** A page whose bridge answers like the shell: one account with a three-message conversation, or none. */
async function open(w: number, h: number, o: Options): Promise<Page> {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: w, height: h });
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.addInitScript((o: Options) => {
    Object.defineProperty(navigator, "language", { get: () => o.lang });
    const people = [
      { name: "Hannah Schneider-Wellington von Hohenberg", address: "hannah.schneider-wellington@beispiel-unternehmen.de" },
      { name: "Paul Braun", address: "paul.braun@beispiel-unternehmen.de" },
      { name: "Mia Wagner", address: "mia@quenlor.com" },
    ];
    const message = (uid: number) => ({
      accountId: "a1", folder: "INBOX", uid, messageId: `<m${uid}@x>`, inReplyTo: uid > 1 ? `<m${uid - 1}@x>` : undefined,
      references: uid > 1 ? [`<m${uid - 1}@x>`] : [],
      subject: `${uid > 1 ? "Re: " : ""}Quartalsplanung für das Projekt Nordlicht und die Abstimmung der Budgets im zweiten Halbjahr`,
      from: people[uid - 1], to: [people[(uid % 3)], people[((uid + 1) % 3)]], cc: [],
      date: `2026-11-2${uid}T0${uid}:15:00Z`, seen: true, flagged: uid === 3, answered: false, draft: false,
      hasAttachments: false, size: 2000,
    });
    const detail = (uid: number) => ({
      ...message(uid), bcc: [], replyTo: [], html: `<p>Nachricht ${uid}</p>`, hasRemoteContent: uid === 3, attachments: [],
    });
    const folder = (path: string, specialUse: string | undefined, unseen = 0) => ({ path, name: path, delimiter: "/", unseen, selectable: true, specialUse });
    const answers: Record<string, unknown> = {
      settings_get: { theme: o.theme, conversations: true, autostart: false, closeToTray: true },
      "plugin:app|bundle_type": null,
      accounts_list: {
        ok: true,
        data: o.accounts
          ? [{ id: "a1", name: "Mia Wagner", email: "mia@quenlor.com", server: {}, color: "#2563eb", signature: "", aliases: [], notify: true }]
          : [],
      },
      mail_folders: {
        ok: true,
        data: [folder("INBOX", "inbox", 12), folder("Drafts", "drafts"), folder("Sent", "sent"), folder("Archive", "archive"), folder("Junk", "junk"), folder("Trash", "trash")],
      },
      mail_list: { ok: true, data: { folder: "INBOX", total: 3, messages: [message(3), message(2), message(1)], hasMore: false, fromCache: false } },
      accounts_add: { ok: false, error: "unreachable", detail: "SMTP: Connection refused (os error 111)" },
      drafts_pending: [],
      take_mailto: [],
    };
    (globalThis as { __QUENLOR__?: unknown }).__QUENLOR__ = {
      invoke: (command: string, args: { message?: { uid: number } }) => {
        if (command === "mail_get") return Promise.resolve({ ok: true, data: detail(args.message!.uid) });
        return command in answers ? Promise.resolve(answers[command]) : new Promise(() => undefined);
      },
      listen: () => Promise.resolve(() => undefined),
    };
  }, o);
  await page.goto(`${site.base}/`);
  await page.evaluate(() => document.fonts.ready);
  (page as Page & { problems?: string[] }).problems = problems;
  return page;
}

/**
 * What is wrong with the visible elements matched by `items` inside `container`: one that reaches outside it,
 * two that overlap (an element and its own descendant aside), a text cut short without a tooltip.
 */
function layoutFaults(page: Page, container: string, items: string): Promise<string[]> {
  return page.evaluate(
    ([container, items]) => {
      const box = document.querySelector(container);
      if (!box) return [`no ${container}`];
      const outer = box.getBoundingClientRect();
      const name = (e: Element) => `${e.tagName.toLowerCase()}${e.className && typeof e.className === "string" ? "." + e.className.split(" ")[0] : ""} "${(e.textContent ?? e.getAttribute("aria-label") ?? "").trim().slice(0, 30)}"`;
      const shown = [...box.querySelectorAll(items)].filter((e) => {
        const r = e.getBoundingClientRect();
        const s = getComputedStyle(e);
        return r.width > 0 && r.height > 0 && s.visibility !== "hidden" && s.display !== "none";
      });
      const faults: string[] = [];
      for (const e of shown) {
        const r = e.getBoundingClientRect();
        if (r.left < outer.left - 0.5 || r.right > outer.right + 0.5 || r.top < outer.top - 0.5 || r.bottom > outer.bottom + 0.5)
          faults.push(`outside: ${name(e)} [${Math.round(r.left)}..${Math.round(r.right)}] of [${Math.round(outer.left)}..${Math.round(outer.right)}]`);
        if (e instanceof HTMLElement && e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX === "hidden") {
          const tip = e.title || e.closest("[title]")?.getAttribute("title");
          if (!tip) faults.push(`cut without tooltip: ${name(e)}`);
        }
      }
      for (let i = 0; i < shown.length; i++)
        for (let j = i + 1; j < shown.length; j++) {
          const a = shown[i];
          const b = shown[j];
          if (a.contains(b) || b.contains(a)) continue;
          const p = a.getBoundingClientRect();
          const q = b.getBoundingClientRect();
          const x = Math.min(p.right, q.right) - Math.max(p.left, q.left);
          const y = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
          if (x > 1 && y > 1) faults.push(`overlap: ${name(a)} / ${name(b)}`);
        }
      return faults;
    },
    [container, items] as const,
  );
}

describe("the reader", () => {
  it.each(CASES)("$w x $h, $theme, $lang: header and toolbar inside their boxes, nothing overlapping", async ({ w, h, theme, lang }) => {
    const page = await open(w, h, { theme, lang, accounts: true });
    await page.click('[role="option"]:has-text("Quartalsplanung")');
    await page.waitForSelector("section article iframe");
    const reader = 'section[aria-label^="Re: Quartalsplanung"]';

    // The reader takes the rest of the window and stays inside it.
    const readerBox = await page.locator(reader).boundingBox();
    expect(readerBox!.x + readerBox!.width).toBeLessThanOrEqual(w);
    expect(readerBox!.width).toBeGreaterThanOrEqual(w === 960 ? 400 : 600);

    expect(await layoutFaults(page, `${reader} [role="toolbar"]`, ":is(button, svg)")).toEqual([]);
    const cards = await page.locator(`${reader} article`).count();
    expect(cards).toBeGreaterThan(1);
    for (let i = 1; i <= cards; i++) {
      const card = `${reader} article:nth-of-type(${i})`;
      expect(await layoutFaults(page, `${card} > div:first-child`, ":is(span, time, p, svg, img)")).toEqual([]);
    }
    // The open message's sender stays readable, and the date of every card lies inside it.
    const sender = page.locator(`${reader} article:last-of-type span:has(> bdi.truncate)`).first();
    expect((await sender.boundingBox())!.width).toBeGreaterThan(120);
    await expect(sender.getAttribute("title")).resolves.toContain("Mia Wagner");

    // The unread badge of the inbox, as drawn: its text on its own ground.
    const badge = await page.evaluate(() => {
      const el = [...document.querySelectorAll("nav span.tnum")].find((e) => e.textContent === "12")!;
      const parse = (c: string) => (c.match(/\d+/g) ?? []).slice(0, 3).map(Number);
      const lum = (c: number[]) => {
        const [r, g, b] = c.map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const s = getComputedStyle(el);
      const [hi, lo] = [lum(parse(s.color)), lum(parse(s.backgroundColor))].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    });
    expect(badge).toBeGreaterThanOrEqual(4.5);

    const shots = process.env.QUENLOR_SHOTS;
    if (shots && w === 960 && lang === "en-US") await page.screenshot({ path: join(shots, `reader-${theme}.png`) });

    // The list's header, also with its selection toolbar, and the sidebar fit their narrowed columns.
    const list = 'section:has(> form[role="search"])';
    expect(await layoutFaults(page, `${list} > header`, ":is(h2, p, button, svg, input)")).toEqual([]);
    await page.click('[role="option"]:has-text("Quartalsplanung")', { modifiers: ["Control"] });
    expect(await layoutFaults(page, `${list} > [role="toolbar"]`, ":is(button, svg, span)")).toEqual([]);
    expect(await layoutFaults(page, "aside", ":is(nav button, nav span, aside > div button)")).toEqual([]);
    expect((page as Page & { problems?: string[] }).problems).toEqual([]);
    await page.close();
  });
});

describe("the set-up screen", () => {
  it.each(CASES)("$w x $h, $theme, $lang: with Advanced open and an error it scrolls from its heading to its button", async ({ w, h, theme, lang }) => {
    const page = await open(w, h, { theme, lang, accounts: false });
    await page.waitForSelector("form #email");
    await page.fill("#email", "mia@quenlor.com");
    await page.fill("#password", "geheim");
    await page.click("button[aria-expanded]");
    await page.click('button[type="submit"]');
    await page.waitForSelector("form [aria-live] p");

    const scroller = '[data-ui="setup"]';
    const fit = await page.evaluate((s) => {
      const el = document.querySelector(s)!;
      el.scrollTop = 0;
      const top = {
        heading: document.querySelector("form h1")!.getBoundingClientRect().top,
        logo: el.querySelector("svg")!.getBoundingClientRect().top,
      };
      el.scrollTop = el.scrollHeight;
      const button = document.querySelector('form button[type="submit"]')!.getBoundingClientRect().bottom;
      return { ...top, button, height: window.innerHeight };
    }, scroller);
    expect(fit.logo).toBeGreaterThanOrEqual(0);
    expect(fit.heading).toBeGreaterThanOrEqual(0);
    expect(fit.button).toBeLessThanOrEqual(fit.height);

    expect(await layoutFaults(page, "form", ":is(h1, label, legend, input, select, button, [aria-live] p)")).toEqual([]);
    // Five digits fit the port field.
    await page.fill('input[id$="-port"] >> nth=0', "65535");
    const port = await page.evaluate(() => {
      const input = document.querySelector<HTMLInputElement>('input[id$="-port"]')!;
      const s = getComputedStyle(input);
      const ctx = document.createElement("canvas").getContext("2d")!;
      ctx.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      return { text: ctx.measureText(input.value).width, room: input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight), width: input.offsetWidth };
    });
    expect(port.width).toBe(80);
    expect(port.text).toBeLessThanOrEqual(port.room);
    expect((page as Page & { problems?: string[] }).problems).toEqual([]);
    await page.close();
  });
});
