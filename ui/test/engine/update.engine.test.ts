// The settings dialog and the update overlay in Chromium: the overlay covers the modal settings dialog while an
// installation runs, Escape cannot remove it, and after a failure the dialog is usable again as it was.
import { describe, expect, it } from "vitest";
import { appInBrowser } from "./browser";

const app = appInBrowser("quenlor-ui-update-");

describe("an installation started from the settings", () => {
  it("covers the open dialog with the overlay and gives it back after a failure", async () => {
    const page = await app.browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 720 });
    // A shell that can install itself, finds nothing at start and 2.0.0 later; the download waits for the test.
    await page.addInitScript(() => {
      const account = {
        id: "a1",
        name: "Anna",
        email: "anna@quenlor.com",
        server: { imapHost: "h", imapPort: 993, imapSecurity: "tls", smtpHost: "h", smtpPort: 465, smtpSecurity: "tls" },
        color: "#2563eb",
        signature: "",
        aliases: [],
        notify: true,
      };
      const fixed: Record<string, unknown> = {
        settings_get: { theme: "light", conversations: true, autostart: false, closeToTray: true },
        accounts_list: { ok: true, data: [account] },
        mail_folders: { ok: true, data: [] },
        mail_list: { ok: false, error: "unreachable" },
        drafts_pending: [],
        set_unread: null,
        is_default_mail_client: false,
        "plugin:app|bundle_type": "appimage",
        "plugin:app|version": "1.0.0-beta.7",
      };
      let checks = 0;
      const w = window as unknown as Record<string, unknown>;
      w.__QUENLOR__ = {
        invoke: (command: string) => {
          if (command === "plugin:updater|check") return Promise.resolve(++checks === 1 ? null : { rid: 4, version: "2.0.0" });
          if (command === "plugin:updater|download") return new Promise((_, reject) => (w.failDownload = () => reject("bad signature")));
          if (command in fixed) return Promise.resolve(fixed[command]);
          return Promise.reject("not in this test");
        },
        listen: () => Promise.resolve(() => undefined),
      };
    });
    await page.goto(`${app.site.base}/`);
    await page.waitForSelector('[data-ui="main"]');
    await page.click('aside [aria-label="Settings"]');
    const settings = page.locator('dialog[data-ui="settings"]');
    await settings.evaluate((d) => Promise.all(d.getAnimations().map((a) => a.finished)));
    expect(await settings.boundingBox()).toMatchObject({ width: 820, height: 648 });

    // a click on the backdrop keeps the dialog
    await page.mouse.click(5, 5);
    expect(await settings.evaluate((d: HTMLDialogElement) => d.open)).toBe(true);

    await page.click("text=Check for updates");
    await page.click("text=Install now");
    await page.waitForSelector('[data-ui="update-overlay"]');
    const onTop = () =>
      page.evaluate(() => {
        const hit = document.elementFromPoint(640, 360);
        return hit?.closest("[data-ui]")?.getAttribute("data-ui");
      });
    expect(await onTop()).toBe("update-overlay");
    await page.keyboard.press("Escape");
    expect(await onTop()).toBe("update-overlay");
    expect(await page.locator('[role="progressbar"]').getAttribute("aria-valuenow")).toBe("0");

    await page.evaluate(() => (window as unknown as { failDownload: () => void }).failDownload());
    await page.waitForSelector('[data-ui="update-overlay"]', { state: "detached" });
    expect(await onTop()).toBe("settings");
    expect(await settings.evaluate((d: HTMLDialogElement) => d.open)).toBe(true);
    expect(await settings.getByRole("status").last().textContent()).toBe("Update failed. Try again later.");
    await page.close();
  });
});
