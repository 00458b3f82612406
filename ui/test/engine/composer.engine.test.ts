// The composer in a real engine: the modal dialog's size and focus, real editing commands (paste as plain
// text, links over a selection and at the caret), Escape that closes the link form before the dialog, and
// Ctrl+Enter that sends what the editor holds.
import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { appInBrowser } from "./browser";

const app = appInBrowser("quenlor-ui-composer-");

interface Call {
  command: string;
  args: Record<string, unknown>;
}

async function openPage(theme: "light" | "dark"): Promise<{ page: Page; problems: string[] }> {
  const page = await app.browser.context.newPage();
  await page.setViewportSize({ width: 1200, height: 900 });
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.addInitScript((theme) => {
    const answers: Record<string, unknown> = {
      settings_get: { theme, conversations: true, autostart: false, closeToTray: true },
      "plugin:app|bundle_type": null, // a package kind that cannot install itself: no update check at start
      accounts_list: {
        ok: true,
        data: [{ id: "a1", name: "Mia", email: "mia@quenlor.com", server: {}, color: "#2563eb", signature: "Mia", aliases: [], notify: true }],
      },
      mail_folders: { ok: true, data: [{ path: "INBOX", name: "INBOX", delimiter: "/", unseen: 0, selectable: true, specialUse: "inbox" }] },
      mail_list: { ok: true, data: { folder: "INBOX", total: 0, messages: [], hasMore: false, fromCache: false } },
      drafts_pending: [],
      take_mailto: [],
      contacts_suggest: [],
      mail_send: { ok: true, data: { opId: "op-1", delayMs: 5000 } },
      drafts_discard: { ok: true, data: true },
      drafts_save_server: { ok: true, data: null },
    };
    const calls: { command: string; args: unknown }[] = [];
    (globalThis as { __calls?: unknown }).__calls = calls;
    (globalThis as { __QUENLOR__?: unknown }).__QUENLOR__ = {
      invoke: (command: string, args: unknown) => {
        calls.push({ command, args });
        return command in answers ? Promise.resolve(answers[command]) : new Promise(() => undefined);
      },
      listen: () => Promise.resolve(() => undefined),
    };
  }, theme);
  await page.goto(`${app.site.base}/`);
  await page.waitForSelector('[data-ui="main"]');
  return { page, problems };
}

const calls = (page: Page, command: string) =>
  page.evaluate((c) => ((globalThis as { __calls?: Call[] }).__calls ?? []).filter((x) => x.command === c), command);

describe("composer in the engine", () => {
  it.each(["light", "dark"] as const)("%s: a modal of the stated size; plain-text paste, links, Escape and Ctrl+Enter", async (theme) => {
    const { page, problems } = await openPage(theme);
    await page.keyboard.press("c");
    const dialog = page.locator('dialog[aria-label="New message"]');
    await dialog.waitFor();
    const box = await dialog.evaluate(async (el) => {
      await Promise.all(el.getAnimations().map((a) => a.finished));
      const r = el.getBoundingClientRect();
      return { width: r.width, height: r.height, left: r.left, right: r.right, modal: el.matches(":modal"), focus: document.activeElement?.id };
    });
    expect(box.modal).toBe(true);
    expect(Math.round(box.width)).toBe(820);
    expect(Math.round(box.height)).toBe(780);
    expect(Math.abs(box.left + box.right - 1200)).toBeLessThanOrEqual(1);
    expect(box.focus).toBe("c-to");

    await page.keyboard.type("anna@x.de,");
    await expect.poll(() => dialog.locator('[title="anna@x.de"]').count()).toBe(1);

    // a paste of rich content arrives as its plain text, at the caret before the signature
    const editor = dialog.locator('[role="textbox"]');
    await editor.click();
    await editor.evaluate((el) => {
      const range = document.createRange();
      range.setStart(el.firstChild!, 0);
      range.collapse(true);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
      const data = new DataTransfer();
      data.setData("text/plain", "see here");
      data.setData("text/html", '<b onclick="x()">see</b> <img src="http://127.0.0.1:1/x.png">');
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    expect(await editor.evaluate((el) => [el.textContent, el.querySelectorAll("b, img").length])).toEqual(["see here-- Mia", 0]);

    // a link over the selected word
    await editor.evaluate((el) => {
      const text = el.firstChild!.firstChild!;
      const range = document.createRange();
      range.setStart(text, 4);
      range.setEnd(text, 8);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
    });
    await dialog.getByRole("button", { name: "Link", exact: true }).click();
    const address = dialog.getByLabel("Link address");
    await expect.poll(() => address.evaluate((el) => el === document.activeElement)).toBe(true);
    await address.fill("https://x.de/a");
    await address.press("Enter");
    expect(await editor.evaluate((el) => [...el.querySelectorAll("a")].map((a) => [a.getAttribute("href"), a.textContent]))).toEqual([
      ["https://x.de/a", "here"],
    ]);

    // Escape closes the link form first, and a disallowed scheme inserts nothing
    await dialog.getByRole("button", { name: "Link", exact: true }).click();
    await address.fill("javascript:alert(1)");
    await address.press("Escape");
    await expect.poll(() => address.count()).toBe(0);
    expect(await dialog.evaluate((el) => (el as HTMLDialogElement).open)).toBe(true);
    expect(await editor.evaluate((el) => el.querySelectorAll("a").length)).toBe(1);

    const shots = process.env.QUENLOR_SHOTS;
    if (shots) {
      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: join(shots, `composer-${theme}.png`) });
    }

    await editor.click();
    await page.keyboard.press("Control+Enter");
    await dialog.waitFor({ state: "detached" });
    const [send] = await calls(page, "mail_send");
    const draft = (send.args as { draft: { to: string[]; html: string; text: string } }).draft;
    expect(draft.to).toEqual(["anna@x.de"]);
    expect(draft.html).toContain('<a href="https://x.de/a">here</a>');
    expect(draft.text).toContain("see here (https://x.de/a)");
    await page.locator('[data-ui="toasts"] [role="status"]').waitFor();
    expect(await page.locator('[data-ui="toasts"]').textContent()).toContain("Sending in 5 seconds");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("Escape closes an unchanged composer and removes only its local copy", async () => {
    const { page, problems } = await openPage("light");
    await page.keyboard.press("c");
    const dialog = page.locator('dialog[aria-label="New message"]');
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect((await calls(page, "drafts_discard")).length).toBe(1);
    expect((await calls(page, "drafts_save_server")).length).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
});
