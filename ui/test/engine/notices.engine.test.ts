// The mail screen's notices and the shortcuts overview in a real engine: where they sit, what they look like,
// and that a key press reaches them through the real event path.
import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { appInBrowser } from "./browser";

const app = appInBrowser("quenlor-ui-notices-");

describe("notices and the overview in the engine", () => {
  it.each(["light", "dark"] as const)("%s: a delete key shows the undo pill 24 px above the bottom, ? a centred dialog", async (theme) => {
    const page = await app.browser.context.newPage();
    await page.setViewportSize({ width: 1200, height: 800 });
    const problems: string[] = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    await page.addInitScript((theme) => {
      const summary = (uid: number) => ({
        accountId: "a1", folder: "INBOX", uid, references: [], subject: `Betreff ${uid}`, to: [], cc: [],
        date: `2026-01-01T08:0${uid}:00Z`, seen: true, flagged: false, answered: false, draft: false, hasAttachments: false, size: 1,
        from: { name: "Ada", address: "ada@x.de" },
      });
      const answers: Record<string, unknown> = {
        settings_get: { theme, conversations: true, autostart: false, closeToTray: true },
        "plugin:app|bundle_type": null, // a package kind that cannot install itself: no update check at start
        accounts_list: { ok: true, data: [{ id: "a1", name: "A", email: "a1@quenlor.com", server: {}, color: "#2563eb", signature: "", aliases: [], notify: true }] },
        mail_folders: { ok: true, data: [{ path: "INBOX", name: "INBOX", delimiter: "/", unseen: 0, selectable: true, specialUse: "inbox" }] },
        mail_list: { ok: true, data: { folder: "INBOX", total: 2, messages: [summary(2), summary(1)], hasMore: false, fromCache: false } },
        mail_bulk: { ok: true, data: { opId: "op-1", delayMs: 5000 } },
      };
      (globalThis as { __QUENLOR__?: unknown }).__QUENLOR__ = {
        invoke: (command: string) => (command in answers ? Promise.resolve(answers[command]) : new Promise(() => undefined)),
        listen: () => Promise.resolve(() => undefined),
      };
    }, theme);
    await page.goto(`${app.site.base}/`);
    await page.waitForSelector('[data-ui="row"]');
    await page.keyboard.press("j");
    await page.keyboard.press("Delete");
    const pill = page.locator('[data-ui="toasts"] [role="status"]');
    await pill.waitFor();
    const toast = await pill.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      const paper = getComputedStyle(document.body).backgroundColor;
      return { left: r.left, right: r.right, bottom: r.bottom, width: r.width, bg: cs.backgroundColor, color: cs.color, paper, text: el.textContent };
    });
    // the engine speaks English; assistive technology also hears how to undo from the keyboard
    expect(toast.text).toBe("Deleted – undo with Ctrl+ZUndo");
    expect(Math.round(toast.bottom)).toBe(800 - 24);
    expect(Math.abs(toast.left + toast.right - 1200)).toBeLessThanOrEqual(1);
    expect(toast.width).toBeGreaterThanOrEqual(280);
    expect(toast.color).toBe(toast.paper);
    expect(toast.bg).not.toBe(toast.paper);

    const shots = process.env.QUENLOR_SHOTS;
    if (shots) {
      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: join(shots, `notice-${theme}.png`) });
    }

    await page.keyboard.press("Shift+Slash"); // "?" on this layout
    const dialog = page.locator("dialog[open]");
    await dialog.waitFor();
    const box = await dialog.evaluate(async (el) => {
      await Promise.all(el.getAnimations().map((a) => a.finished)); // it pops in
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, modal: el.matches(":modal"), rows: el.querySelectorAll("tr").length };
    });
    expect(box.modal).toBe(true);
    // every shortcut, in two columns
    expect(box.rows).toBe(17);
    expect(Math.round(box.right - box.left)).toBe(720);
    expect(Math.abs(box.left + box.right - 1200)).toBeLessThanOrEqual(1);
    expect(Math.abs(box.top + box.bottom - 800)).toBeLessThanOrEqual(1);

    if (shots) await page.screenshot({ path: join(shots, `shortcuts-${theme}.png`) });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(problems).toEqual([]);
    await page.close();
  });
});
