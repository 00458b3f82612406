// The screens at the smallest window the program allows (960 x 600) and at a common one (1360 x 860), in both
// themes and both languages: nothing of the reader's header and toolbar or of the set-up form lies outside its
// container or over another element, a text cut short carries its full form as a tooltip, and the set-up
// screen scrolls from its very top and fits the smallest window while Advanced is closed; attachment chips keep
// their size on one line; an account named by its address says it once; a refused new password shows the whole
// box. When QUENLOR_SHOTS names a directory, the screens at the smallest size are saved there as <screen>-<theme>-
// <language>.png.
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
  /** The account's name; absent: "Mia Wagner". An account set up without a name is named by its address. */
  name?: string;
}

/** Saves a screenshot when QUENLOR_SHOTS names a directory (for the smallest window only). */
async function shot(page: Page, w: number, file: string) {
  const shots = process.env.QUENLOR_SHOTS;
  if (shots && w === 960) await page.screenshot({ path: join(shots, file) });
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
    // The open message carries a long name that must be cut, a short one and a size of two units.
    const attachments = [
      { index: 0, filename: "Quartalsbericht_Nordlicht_2026_final_überarbeitet_v3.pdf", contentType: "application/pdf", size: 40038 },
      { index: 1, filename: "a.txt", contentType: "text/plain", size: 40038 },
      { index: 2, filename: "Präsentation Budget zweites Halbjahr.pptx", contentType: "application/octet-stream", size: 12345678 },
    ];
    const detail = (uid: number) => ({
      ...message(uid), bcc: [], replyTo: [], html: `<p>Nachricht ${uid}</p>`, hasRemoteContent: uid === 3,
      attachments: uid === 3 ? attachments : [],
    });
    const folder = (path: string, specialUse: string | undefined, unseen = 0) => ({ path, name: path, delimiter: "/", unseen, selectable: true, specialUse });
    const answers: Record<string, unknown> = {
      settings_get: { theme: o.theme, conversations: true, autostart: false, closeToTray: true },
      "plugin:app|bundle_type": null,
      accounts_list: {
        ok: true,
        data: o.accounts
          ? [{
              id: "a1", name: o.name ?? "Mia Wagner", email: "mia@quenlor.com", color: "#2563eb", signature: "", aliases: [], notify: true,
              server: { imapHost: "mail.quenlor.com", imapPort: 993, imapSecurity: "tls", smtpHost: "mail.quenlor.com", smtpPort: 465, smtpSecurity: "tls" },
            }]
          : [],
      },
      mail_folders: {
        ok: true,
        data: [folder("INBOX", "inbox", 12), folder("Drafts", "drafts"), folder("Sent", "sent"), folder("Archive", "archive"), folder("Junk", "junk"), folder("Trash", "trash")],
      },
      mail_list: { ok: true, data: { folder: "INBOX", total: 3, messages: [message(3), message(2), message(1)], hasMore: false, fromCache: false } },
      accounts_add: { ok: false, error: "unreachable", detail: "SMTP: Connection refused (os error 111)" },
      accounts_set_password: { ok: false, error: "auth", detail: "IMAP: [AUTHENTICATIONFAILED] Authentication failed." },
      is_default_mail_client: true,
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
    // Each attachment chip is one line inside the card: the name gives way, the size never wraps, and a cut name
    // keeps its whole form as a tooltip.
    const chips = `${reader} article:last-of-type [data-ui="attachments"]`;
    expect(await layoutFaults(page, chips, ":is(bdi, span, button, svg)")).toEqual([]);
    const lines = await page.locator(`${chips} > span`).evaluateAll((els) =>
      els.map((el) => {
        const size = el.querySelector(".tnum")!;
        const name = el.querySelector("bdi .truncate")!;
        return {
          size: size.textContent,
          sizeHeight: size.getBoundingClientRect().height,
          line: parseFloat(getComputedStyle(size).lineHeight),
          chip: el.getBoundingClientRect().height,
          cut: name.scrollWidth > name.clientWidth,
        };
      }),
    );
    expect(lines.map((l) => l.size)).toEqual(lang === "de-DE" ? ["39,1 KB", "39,1 KB", "11,8 MB"] : ["39.1 KB", "39.1 KB", "11.8 MB"]);
    for (const l of lines) {
      expect(l.sizeHeight, l.size!).toBeLessThan(1.5 * l.line);
      expect(l.chip).toBeLessThanOrEqual(36);
    }
    expect(lines.map((l) => l.cut)).toEqual([true, false, true]);
    if (process.env.QUENLOR_SHOTS) {
      await page.locator(chips).scrollIntoViewIfNeeded();
      await shot(page, w, `reader-chips-${theme}-${lang}.png`);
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
  it.each(CASES)("$w x $h, $theme, $lang: closed it fits the window; open, its box sits one gap above the buttons with selects like its inputs, and with an error it scrolls from its heading to its button", async ({ w, h, theme, lang }) => {
    const page = await open(w, h, { theme, lang, accounts: false });
    await page.waitForSelector("form #email");
    const closed = await page.locator('[data-ui="setup"]').evaluate((el) => ({ scroll: el.scrollHeight, room: el.clientHeight }));
    expect(closed.scroll).toBeLessThanOrEqual(closed.room);
    await shot(page, w, `setup-${theme}-${lang}.png`);

    await page.fill("#email", "mia@quenlor.com");
    await page.fill("#password", "geheim");
    await page.click("button[aria-expanded]");
    const box = await page.evaluate(() => {
      const form = document.querySelector("form")!;
      const advanced = form.querySelector("button[aria-expanded]")!.nextElementSibling!;
      const buttons = form.querySelector('button[type="submit"]')!.parentElement!;
      const input = getComputedStyle(advanced.querySelector("input")!);
      const look = (s: CSSStyleDeclaration) => [s.height, s.borderRadius, s.backgroundColor, s.paddingLeft, s.fontSize, s.color];
      return {
        gap: parseFloat(getComputedStyle(form).rowGap),
        band: buttons.getBoundingClientRect().top - advanced.getBoundingClientRect().bottom,
        input: look(input),
        selects: [...advanced.querySelectorAll("select")].map((sel) => {
          const r = sel.getBoundingClientRect();
          const arrow = sel.parentElement!.querySelector("svg")!.getBoundingClientRect();
          return {
            look: look(getComputedStyle(sel)),
            appearance: getComputedStyle(sel).appearance,
            arrowInside: arrow.left > r.left + r.width / 2 && arrow.right < r.right && arrow.top > r.top && arrow.bottom < r.bottom,
          };
        }),
      };
    });
    expect(box.band).toBeCloseTo(box.gap, 0);
    expect(box.selects).toEqual([0, 1].map(() => ({ look: box.input, appearance: "none", arrowInside: true })));
    await shot(page, w, `setup-advanced-${theme}-${lang}.png`);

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

describe("an account set up without a name", () => {
  it.each(CASES)("$w x $h, $theme, $lang: card and menu say the address once; a refused password shows the whole box", async ({ w, h, theme, lang }) => {
    const page = await open(w, h, { theme, lang, accounts: true, name: "mia@quenlor.com" });
    await page.waitForSelector('[role="option"]');
    const card = page.locator("aside button[aria-haspopup]");
    const count = (text: string | null) => (text ?? "").split("mia@quenlor.com").length - 1;
    expect(count(await card.textContent())).toBe(1);
    await expect(card.locator("[title]").first().getAttribute("title")).resolves.toBe("mia@quenlor.com");
    await card.click();
    expect(count(await page.locator('[role="menu"] [role="menuitem"][data-current]').textContent())).toBe(1);
    await page.keyboard.press("Escape");

    await page.keyboard.press("Control+,");
    await page.click('[data-ui="settings"] nav button >> nth=1');
    const password = page.locator('[data-ui="settings"] input[type="password"]');
    await password.fill("n3u");
    await password.press("Enter");
    const status = page.locator('[data-ui="settings"] [role="status"]:has(.text-bad)');
    await status.waitFor();
    const section = page.locator('[data-ui="settings"] section:has(input[type="password"])');
    await section.evaluate((el) => el.scrollIntoView({ block: "end" }));
    const en = lang === "en-US";
    expect(await status.locator("p").allTextContents()).toEqual([
      en ? "Sign-in failed. Check your email address and password." : "Anmeldung fehlgeschlagen. Prüfe E-Mail-Adresse und Passwort.",
      `${en ? "Incoming server (IMAP)" : "Posteingangsserver (IMAP)"} mail.quenlor.com:993 – [AUTHENTICATIONFAILED] Authentication failed.`,
    ]);
    // Title, hint, field, button and both lines of the refusal lie inside the dialog's visible scroll area.
    const seen = await section.evaluate((el) => {
      let area = el.parentElement!;
      while (getComputedStyle(area).overflowY !== "auto") area = area.parentElement!;
      const view = area.getBoundingClientRect();
      return [...el.querySelectorAll("h3, p, input, button")].map((e) => {
        const r = e.getBoundingClientRect();
        return { what: e.textContent || e.getAttribute("aria-label"), inside: r.height > 0 && r.top >= view.top - 0.5 && r.bottom <= view.bottom + 0.5 };
      });
    });
    expect(seen.filter((e) => !e.inside)).toEqual([]);
    expect(seen.length).toBeGreaterThanOrEqual(6);
    expect(await layoutFaults(page, '[data-ui="settings"] section:has(input[type="password"])', ":is(h3, p, input, button)")).toEqual([]);
    await shot(page, w, `password-refused-${theme}-${lang}.png`);
    expect((page as Page & { problems?: string[] }).problems).toEqual([]);
    await page.close();
  });
});
