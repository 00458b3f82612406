// The page opened in an ordinary browser: no bridge object, so every call takes its fallback.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { installShell, settle } from "./shell-double";

let mod: typeof import("../src/lib/api");

beforeAll(async () => {
  delete globalThis.__QUENLOR__;
  vi.resetModules();
  mod = await import("../src/lib/api");
});

afterAll(() => {
  installShell();
});

describe("without the shell", () => {
  it("knows it runs without the shell and reports the demo version", async () => {
    expect(mod.HAS_SHELL).toBe(false);
    expect(await mod.appVersion()).toBe("Demo");
    expect(await mod.canSelfUpdate()).toBe(false);
    expect(await mod.checkForUpdate()).toBeUndefined();
  });

  it("gives every method its fallback", async () => {
    const { api } = mod;
    expect(await api.settings.get()).toEqual({ theme: "system", conversations: true, autostart: false, closeToTray: true });
    expect(await api.accounts.list()).toMatchObject({ ok: false, error: "unknown" });
    expect(await api.mail.send({ id: "d", accountId: "a" } as never)).toMatchObject({ ok: false, error: "unknown" });
    expect(await api.settings.isDefaultMailClient()).toBe(false);
    expect(await api.app.confirm("?", "a", "b")).toBe(false);
    expect(await api.mail.pickAttachments()).toEqual([]);
    expect(await api.drafts.pending()).toEqual([]);
    expect(await api.contacts.suggest("a")).toEqual([]);
    await expect(api.settings.set({ theme: "dark" })).rejects.toBeDefined();
    await expect(api.app.openExternal("https://x.de")).rejects.toBeDefined();
    await expect(api.drafts.saveLocal({ id: "d", accountId: "a" } as never)).resolves.toBe(
      "Quenlor Mail läuft ohne Desktop-Anwendung",
    );
  });

  it("subscribes to nothing, yet the handle works", async () => {
    const handler = vi.fn();
    const stop = mod.api.onMailto(handler);
    await settle();
    stop();
    expect(handler).not.toHaveBeenCalled();
  });
});
