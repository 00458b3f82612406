// Focus rings in a real engine, reached with the keyboard: the reader's "Move to …" (an invisible select over an
// icon, whose icon draws the ring) and the composer's fields (drawn without a frame, whose row draws it), each
// ring at least 2 pixels wide and 3:1 against the ground it is drawn on, in both themes. The composer's
// "Cc / Bcc" hands the focus to the Cc field it shows.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { computedColor, contrast } from "../contrast-math";
import { appInBrowser } from "./browser";

const app = appInBrowser("quenlor-ui-focus-");

async function openPage(theme: "light" | "dark"): Promise<{ page: Page; problems: string[] }> {
  const page = await app.browser.context.newPage();
  await page.setViewportSize({ width: 1300, height: 850 });
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.addInitScript((theme) => {
    const message = {
      accountId: "a1", folder: "INBOX", uid: 1, references: [], subject: "Angebot", from: { name: "Anna", address: "anna@x.de" },
      to: [], cc: [], date: "2026-01-01T08:00:00Z", seen: true, flagged: false, answered: false, draft: false,
      hasAttachments: false, size: 100,
    };
    const folder = (path: string, specialUse?: string) => ({ path, name: path, delimiter: "/", unseen: 0, selectable: true, specialUse });
    const answers: Record<string, unknown> = {
      settings_get: { theme, conversations: false, autostart: false, closeToTray: true },
      "plugin:app|bundle_type": null,
      accounts_list: {
        ok: true,
        data: [{ id: "a1", name: "Mia", email: "mia@quenlor.com", server: {}, color: "#2563eb", signature: "", aliases: [], notify: true }],
      },
      mail_folders: { ok: true, data: [folder("INBOX", "inbox"), folder("Archiv", "archive"), folder("Projekte")] },
      mail_list: { ok: true, data: { folder: "INBOX", total: 1, messages: [message], hasMore: false, fromCache: false } },
      mail_get: { ok: true, data: { ...message, bcc: [], replyTo: [], html: "<p>Hi</p>", hasRemoteContent: false, attachments: [] } },
      drafts_pending: [],
      take_mailto: [],
      contacts_suggest: [],
    };
    (globalThis as { __QUENLOR__?: unknown }).__QUENLOR__ = {
      invoke: (command: string) => (command in answers ? Promise.resolve(answers[command]) : new Promise(() => undefined)),
      listen: () => Promise.resolve(() => undefined),
    };
  }, theme);
  await page.goto(`${app.site.base}/`);
  await page.waitForSelector('[data-ui="main"]');
  return { page, problems };
}

/** Presses Tab until the element the test names has the focus (at most 40 times). */
async function tabTo(page: Page, isTarget: string): Promise<void> {
  for (let i = 0; i < 40; i++) {
    if (await page.evaluate(isTarget)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${isTarget}`);
}

/** The ring drawn for the focused element by `ringOf` (a selector of it or an ancestor) and the ground around it. */
async function ring(page: Page, ringOf: string) {
  const drawn = await page.evaluate((ringOf) => {
    const focused = document.activeElement as HTMLElement;
    const el = focused.closest<HTMLElement>(ringOf) ?? focused;
    const style = getComputedStyle(el);
    let ground = el.parentElement;
    while (ground && /^(transparent|rgba\(0, 0, 0, 0\))$/.test(getComputedStyle(ground).backgroundColor)) ground = ground.parentElement;
    return {
      style: style.outlineStyle,
      width: parseFloat(style.outlineWidth),
      color: style.outlineColor,
      ground: getComputedStyle(ground ?? document.body).backgroundColor,
      visible: el.checkVisibility({ opacityProperty: true }),
    };
  }, ringOf);
  const ratio = contrast(computedColor(drawn.color).rgb, computedColor(drawn.ground).rgb);
  return { ...drawn, enough: drawn.style !== "none" && drawn.width >= 2 && drawn.visible && ratio >= 3, ratio };
}

describe("focus rings in the engine", () => {
  it.each(["light", "dark"] as const)("%s: the reader's move menu and the composer's fields show a ring of 3:1", async (theme) => {
    const { page, problems } = await openPage(theme);
    await page.locator('[data-ui="row"]').first().click();
    await page.getByRole("toolbar").getByRole("button", { name: "Reply", exact: true }).waitFor();

    await tabTo(page, 'document.activeElement?.tagName === "SELECT" && !!document.activeElement.closest("[role=toolbar]")');
    const move = await ring(page, "label");
    expect(move, JSON.stringify(move)).toMatchObject({ enough: true });

    await page.keyboard.press("Escape");
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("c");
    const dialog = page.locator("dialog[open]");
    await dialog.waitFor();
    await dialog.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("c-to");
    const rows: Record<string, Awaited<ReturnType<typeof ring>>> = {};
    rows.to = await ring(page, '[data-ui="field-row"]');

    await page.evaluate(() => document.getElementById("c-subject")?.focus());
    await page.keyboard.press("Control+a");
    await page.keyboard.type("Angebot");
    rows.subject = await ring(page, '[data-ui="field-row"]');
    await page.keyboard.down("Shift");
    await tabTo(page, 'document.activeElement?.textContent === "Cc / Bcc"');
    await page.keyboard.up("Shift");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("c-cc");
    expect(await page.evaluate(() => (document.getElementById("c-subject") as HTMLInputElement).value)).toBe("Angebot");
    rows.cc = await ring(page, '[data-ui="field-row"]');
    await tabTo(page, 'document.activeElement?.id === "c-bcc"');
    rows.bcc = await ring(page, '[data-ui="field-row"]');
    for (const [name, r] of Object.entries(rows)) expect(r, `${name}: ${JSON.stringify(r)}`).toMatchObject({ enough: true });
    expect(problems).toEqual([]);
  });
});
