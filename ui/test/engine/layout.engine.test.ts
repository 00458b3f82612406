// The screens at the smallest window the program allows (960 x 600) and at a common one (1360 x 860), in both
// themes and both languages: nothing of the reader's header and toolbar or of the set-up form lies outside its
// container or over another element, a text cut short carries its full form as a tooltip, and the set-up
// screen scrolls from its very top and fits the smallest window while Advanced is closed; attachment chips keep
// their size on one line; an account named by its address says it once; a refused new password shows the whole
// box. When QUENLOR_SHOTS names a directory, the screens at the smallest size are saved there as <screen>-<theme>-
// <language>.png.
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { appInBrowser } from "./browser";

const app = appInBrowser("quenlor-ui-layout-");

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
  /** Three folders of the user's own (one inside another) after the special ones. */
  ownFolders?: boolean;
}

/** Saves a screenshot when QUENLOR_SHOTS names a directory (for the smallest window only). */
async function shot(page: Page, w: number, file: string) {
  const shots = process.env.QUENLOR_SHOTS;
  if (shots && w === 960) await page.screenshot({ path: join(shots, file) });
}

/** A page whose bridge answers like the shell: one account with a three-message conversation, or none. */
async function open(w: number, h: number, o: Options): Promise<Page> {
  const page = await app.browser.context.newPage();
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
        data: [
          folder("INBOX", "inbox", 12), folder("Drafts", "drafts"), folder("Sent", "sent"), folder("Archive", "archive"), folder("Junk", "junk"), folder("Trash", "trash"),
          ...(o.ownFolders ? [folder("Projekte", undefined, 3), folder("Projekte/Angebote", undefined), folder("Reisen", undefined)] : []),
        ],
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
  await page.goto(`${app.site.base}/`);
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
    await page.click('[data-ui="row"]:has-text("Quartalsplanung")');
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
    await page.click('[data-ui="row"]:has-text("Quartalsplanung")', { modifiers: ["Control"] });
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
    await page.waitForSelector('[data-ui="row"]');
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

// A desktop text scale of 1.5 or 2 zooms the page: a window of 960 x 600 or 1280 x 800 then shows 640 x 400 or
// 853 x 533 CSS pixels. There the sidebar folds away behind a button of the list, the reader takes the list's
// place when list and reader no longer fit side by side, and the composer and the settings tighten; every
// control stays in reach (scrolled into view it lies inside its scroll area and the window, nothing covers it)
// and nothing overlaps. When QUENLOR_SHOTS names a directory the screens are saved there as
// small-<screen>-<w>x<h>-<theme>-<language>.png.
const SMALL = [
  [640, 400],
  [853, 533],
] as const;
const SMALL_CASES = SMALL.flatMap(([w, h]) =>
  (["light", "dark"] as const).flatMap((theme) => (["de-DE", "en-US"] as const).map((lang) => ({ w, h, theme, lang }))),
);

async function smallShot(page: Page, file: string) {
  const shots = process.env.QUENLOR_SHOTS;
  if (shots) await page.screenshot({ path: join(shots, `small-${file}.png`) });
}

/**
 * What keeps the visible elements matched by `items` inside the scroll area `scroller` from being used: one
 * that, scrolled into view, does not lie inside the scroll area and the window, or is covered at its centre by
 * another element; two that overlap (an element and its own descendant aside; both scroll, or both stay in the
 * same bar that the rest scrolls under, so their places relative to each other hold at every scroll position).
 */
function reachFaults(page: Page, scroller: string, items: string): Promise<string[]> {
  return page.evaluate(
    async ([scroller, items]) => {
      // a dialog still opening is measured where it comes to rest
      const ending = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
      await Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
      const area = document.querySelector<HTMLElement>(scroller);
      if (!area) return [`no ${scroller}`];
      const name = (e: Element | null) =>
        e ? `${e.tagName.toLowerCase()} "${(e.textContent || e.getAttribute("aria-label") || "").trim().slice(0, 30)}"` : "nothing";
      const shown = [...area.querySelectorAll(items)].filter((e) => {
        const r = e.getBoundingClientRect();
        const s = getComputedStyle(e);
        return r.width > 1 && r.height > 1 && s.visibility !== "hidden" && s.display !== "none" && s.position !== "sticky";
      });
      // a bar that stays in place (sticky) while the rest scrolls under it
      const bar = (e: Element) => {
        for (let x: Element | null = e; x && x !== area; x = x.parentElement) if (getComputedStyle(x).position === "sticky") return x;
        return null;
      };
      const faults: string[] = [];
      for (let i = 0; i < shown.length; i++)
        for (let j = i + 1; j < shown.length; j++) {
          const [a, b] = [shown[i], shown[j]];
          if (a.contains(b) || b.contains(a) || bar(a) !== bar(b)) continue;
          const p = a.getBoundingClientRect();
          const q = b.getBoundingClientRect();
          if (Math.min(p.right, q.right) - Math.max(p.left, q.left) > 1 && Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 1)
            faults.push(`overlap: ${name(a)} / ${name(b)}`);
        }
      for (const e of shown) {
        e.scrollIntoView({ block: "nearest", inline: "nearest" });
        const v = area.getBoundingClientRect();
        const s = getComputedStyle(area);
        // the scroll area's own padding for bars that stay in place over its content
        const top = Math.max(v.top + (parseFloat(s.scrollPaddingTop) || 0), 0);
        const bottom = Math.min(v.bottom - (parseFloat(s.scrollPaddingBottom) || 0), window.innerHeight);
        const left = Math.max(v.left, 0);
        const right = Math.min(v.right, window.innerWidth);
        const r = e.getBoundingClientRect();
        const fitsHeight = r.height <= bottom - top + 0.5;
        if (r.left < left - 0.5 || r.right > right + 0.5 || (fitsHeight ? r.top < top - 0.5 || r.bottom > bottom + 0.5 : r.bottom < top + 40 || r.top > bottom - 40)) {
          faults.push(`out of reach: ${name(e)} [${Math.round(r.left)},${Math.round(r.top)}..${Math.round(r.right)},${Math.round(r.bottom)}] in [${Math.round(left)},${Math.round(top)}..${Math.round(right)},${Math.round(bottom)}]`);
          continue;
        }
        const x = (Math.max(r.left, left) + Math.min(r.right, right)) / 2;
        const y = (Math.max(r.top, top) + Math.min(r.bottom, bottom)) / 2;
        const hit = document.elementFromPoint(x, y);
        if (!hit || !(hit === e || e.contains(hit) || (e.tagName === "IFRAME" && hit === e))) faults.push(`covered: ${name(e)} by ${name(hit)}`);
      }
      area.scrollTop = 0;
      return faults;
    },
    [scroller, items] as const,
  );
}

/** Whether anything of the page itself has scrolled, as a page that does not fit its window does. */
function pageScroll(page: Page): Promise<number> {
  return page.evaluate(() =>
    [document.documentElement, document.body, document.getElementById("root"), document.querySelector("[data-ui=main]")]
      .map((e) => (e ? Math.abs(e.scrollTop) + Math.abs(e.scrollLeft) + Math.max(0, e.scrollHeight - e.clientHeight) : 0))
      .reduce((a, b) => a + b, 0),
  );
}

describe("a window made small by a large text scale", () => {
  it.each(SMALL_CASES)("$w x $h, $theme, $lang: the set-up screen scrolls to each of its fields", async ({ w, h, theme, lang }) => {
    const page = await open(w, h, { theme, lang, accounts: false });
    await page.waitForSelector("form #email");
    await page.click("button[aria-expanded]");
    expect(await reachFaults(page, '[data-ui="setup"]', "form :is(h1, label, input, select, button)")).toEqual([]);
    expect(await pageScroll(page)).toBe(0);
    await smallShot(page, `setup-${w}x${h}-${theme}-${lang}`);
    expect((page as Page & { problems?: string[] }).problems).toEqual([]);
    await page.close();
  });

  it.each(SMALL_CASES)("$w x $h, $theme, $lang: main screen, reader, composer and settings usable", async ({ w, h, theme, lang }) => {
    const en = lang === "en-US";
    const page = await open(w, h, { theme, lang, accounts: true, ownFolders: true });
    await page.waitForSelector('[data-ui="row"]');
    const size = `${w}x${h}-${theme}-${lang}`;
    const list = 'section:has(> form[role="search"])';
    const problems = (page as Page & { problems?: string[] }).problems;

    // The sidebar is folded away; its button opens it over the list, where every folder can be reached and
    // read in full, and a folder chosen closes it with the focus on the button.
    expect(await page.locator("[data-ui=main] > aside").count()).toBe(0);
    expect(await layoutFaults(page, `${list} > header`, ":is(h2, p, button, svg, input)")).toEqual([]);
    await page.click("[data-ui=folders-button]");
    const drawer = "[data-ui=folder-drawer]";
    await page.waitForSelector(`${drawer} nav button`);
    const labels = await page.locator(`${drawer} nav button`).allTextContents();
    for (const label of en ? ["Inbox", "Drafts", "Sent", "Archive", "Spam", "Bin", "Projekte", "Angebote", "Reisen"] : ["Posteingang", "Entwürfe", "Gesendet", "Archiv", "Spam", "Papierkorb", "Projekte", "Angebote", "Reisen"])
      expect(labels.some((l) => l.startsWith(label)), label).toBe(true);
    expect(await reachFaults(page, `${drawer} nav`, "button")).toEqual([]);
    expect(await reachFaults(page, drawer, ":is(aside > button, aside > div > button)")).toEqual([]);
    const cut = await page.locator(`${drawer} nav button span.truncate`).evaluateAll((els) => els.filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent));
    expect(cut).toEqual([]);
    await smallShot(page, `folders-${size}`);
    await page.click(`${drawer} nav button:has-text("${en ? "Archive" : "Archiv"}")`);
    await page.waitForSelector(drawer, { state: "detached" });
    await page.waitForSelector('[data-ui="row"]');
    await expect(page.evaluate(() => document.activeElement?.getAttribute("data-ui"))).resolves.toBe("folders-button");
    await page.click("[data-ui=folders-button]");
    await page.keyboard.press("Escape");
    await page.waitForSelector(drawer, { state: "detached" });

    // A conversation opened: at 853 pixels list and reader stand side by side, at 640 the reader takes the
    // list's place with a way back to it.
    await page.click('[data-ui="row"]:has-text("Quartalsplanung")');
    await page.waitForSelector("section article iframe");
    const reader = 'section[aria-label^="Re: Quartalsplanung"]';
    await smallShot(page, `main-${size}`);
    const single = w < 810;
    await expect(page.locator(list).isVisible()).resolves.toBe(!single);
    await expect(page.locator(`${reader} [data-ui=reader-back] button`).count()).resolves.toBe(single ? 1 : 0);
    const readerBox = (await page.locator(reader).boundingBox())!;
    expect(readerBox.x + readerBox.width).toBeLessThanOrEqual(w);
    expect(readerBox.width).toBeGreaterThanOrEqual(480);
    expect(await layoutFaults(page, `${reader} [role="toolbar"]`, ":is(button, svg)")).toEqual([]);
    const cards = await page.locator(`${reader} article`).count();
    for (let i = 1; i <= cards; i++)
      expect(await layoutFaults(page, `${reader} article:nth-of-type(${i}) > div:first-child`, ":is(span, time, p, svg, img)")).toEqual([]);
    const sender = page.locator(`${reader} article:last-of-type span:has(> bdi.truncate)`).first();
    expect((await sender.boundingBox())!.width).toBeGreaterThan(120);
    const scroll = `${reader} > div:nth-child(2)`;
    expect(await reachFaults(page, scroll, ":is(h1, article > div:first-child, [data-ui=attachments] button, iframe)")).toEqual([]);
    // The message's text, scrolled into view, lies inside the reader's scroll area.
    await page.locator(`${reader} iframe`).last().scrollIntoViewIfNeeded();
    const text = (await page.locator(`${reader} iframe`).last().contentFrame().getByText("Nachricht 3").boundingBox())!;
    const area = (await page.locator(scroll).boundingBox())!;
    expect(text.y).toBeGreaterThanOrEqual(area.y);
    expect(text.y + text.height).toBeLessThanOrEqual(Math.min(area.y + area.height, h));
    expect(text.x).toBeGreaterThanOrEqual(area.x);
    expect(await pageScroll(page)).toBe(0);
    await smallShot(page, `reader-${size}`);

    if (single) {
      // The focus stays with what is shown; the way back brings the list and its rows.
      await expect(page.evaluate(() => document.activeElement?.closest("[data-ui=reader-back]") !== null)).resolves.toBe(true);
      await page.click(`${reader} [data-ui=reader-back] button`);
      await expect(page.locator(list).isVisible()).resolves.toBe(true);
      await expect(page.locator(reader).isVisible()).resolves.toBe(false);
      await expect(page.evaluate(() => document.activeElement?.getAttribute("role"))).resolves.toBe("list");
      await smallShot(page, `list-${size}`);
    }
    // The selection toolbar fits the list.
    await page.click('[data-ui="row"]:has-text("Quartalsplanung")', { modifiers: ["Control"] });
    expect(await layoutFaults(page, `${list} > [role="toolbar"]`, ":is(button, svg, span)")).toEqual([]);
    await page.click(`${list} > [role="toolbar"] button >> nth=0`);

    // The composer with Cc and Bcc shown: every row, the toolbar, the editor and the footer in reach.
    await page.keyboard.press("c");
    const composer = "dialog[open]:has(#c-subject)";
    await page.waitForSelector(composer);
    await page.click(`${composer} button:has-text("Cc / Bcc")`);
    await page.fill("#c-subject", en ? "Quarterly planning for the Nordlicht project" : "Quartalsplanung für das Projekt Nordlicht");
    const scroller = `${composer} > div`;
    expect(
      await reachFaults(page, scroller, ":scope > div:has(> label), [role=toolbar] button, .composer-body, header button, footer button"),
    ).toEqual([]);
    const editor = await page.locator(`${composer} .composer-body`).boundingBox();
    expect(editor!.height).toBeGreaterThanOrEqual(120);
    const box = (await page.locator(composer).boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.y + box.height).toBeLessThanOrEqual(h);
    await page.locator(`${composer} .composer-body`).click();
    await page.keyboard.type(en ? "Hello Paul, here is the plan." : "Hallo Paul, anbei der Plan.");
    await smallShot(page, `composer-${size}`);
    await page.keyboard.press("Escape");
    await page.waitForSelector(composer, { state: "detached" });

    // Settings: each tab's controls in reach and not cut off.
    await page.keyboard.press("Control+,");
    const settings = '[data-ui="settings"]';
    await page.waitForSelector(settings);
    const content = `${settings} > div > div.overflow-y-auto`;
    expect(await reachFaults(page, settings, ":scope > div > nav button, :scope > div > button")).toEqual([]);
    expect(await reachFaults(page, content, ":is(h3, [role=radio], .toggle, button, input, textarea)")).toEqual([]);
    await smallShot(page, `settings-${size}`);
    await page.click(`${settings} nav button >> nth=1`);
    expect(await reachFaults(page, content, ":is(h3, .toggle, button, input, textarea)")).toEqual([]);
    await page.click(`${settings} nav button >> nth=2`);
    expect(await reachFaults(page, content, "kbd")).toEqual([]);
    await page.keyboard.press("Escape");
    await page.waitForSelector(settings, { state: "detached" });

    // The overview of the keyboard shortcuts.
    await page.keyboard.press("?");
    const overview = "dialog[open]:has(#shortcuts-title)";
    await page.waitForSelector(overview);
    expect(await reachFaults(page, overview, ":is(h2, button, kbd, td:last-child)")).toEqual([]);
    expect(await pageScroll(page)).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
});
