import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { askEarly, forgetEarly, takeEarlyStart } from "../src/lib/early";
import { checkForUpdate, DOWNLOAD_EVENT, type DownloadEvent, type UpdateHandle } from "../src/lib/api";
import type { Settings } from "../src/lib/model";
import { forgetStartCheck, installUpdate, RELEASES_URL, UPDATE_CHECK_INTERVAL_MS } from "../src/update/update";
import { SettingsDialog } from "../src/settings/SettingsDialog";
import { account, buttonByText, byLabel, click, flush, mount, type Mounted } from "./screen-helpers";
import { settle, shell } from "./shell-double";

const SETTINGS: Settings = { theme: "system", conversations: true, autostart: false, closeToTray: true };
const STEPS = ["plugin:updater|download", "flush_ops", "plugin:updater|install", "plugin:process|restart"];

let ui: Mounted | undefined;
let warn: { mock: { calls: unknown[][] }; mockRestore(): void };
beforeEach(() => {
  forgetStartCheck();
  localStorage.clear();
  shell.answer("settings_get", () => SETTINGS);
  shell.answer("mail_folders", () => ({ ok: true, data: [] }));
  shell.answer("mail_list", () => ({ ok: false, error: "unreachable" }));
  shell.answer("set_unread", () => null);
  warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  ui?.unmount();
  ui = undefined;
  forgetEarly();
  vi.useRealTimers();
  warn.mockRestore();
});

async function offer(version = "1.0.0-beta.8"): Promise<UpdateHandle> {
  const p = checkForUpdate();
  shell.next("plugin:updater|check").resolve({ rid: 3, version });
  return (await p)!;
}

const download = (...events: DownloadEvent[]) => {
  for (const e of events) shell.emit(DOWNLOAD_EVENT, e);
};
const started = (contentLength?: number): DownloadEvent => ({
  event: "Started",
  data: contentLength === undefined ? {} : { contentLength },
});
const piece = (chunkLength: number): DownloadEvent => ({ event: "Progress", data: { chunkLength } });

const invoked = () => shell.calls.map((c) => c.command).filter((c) => STEPS.includes(c));

describe("installing an update", () => {
  it("downloads, then carries out the queue, then installs, then restarts, each after the one before", async () => {
    const handle = await offer();
    const done = installUpdate(handle, () => undefined);
    await settle();
    for (const [i, step] of STEPS.entries()) {
      expect(invoked()).toEqual(STEPS.slice(0, i + 1));
      const call = shell.next(step);
      expect(call.args).toEqual(step.startsWith("plugin:updater") ? { rid: 3 } : {});
      call.resolve(null);
      await settle();
    }
    await done;
  });

  it.each([
    ["a known length, capped at 100", [started(300), piece(100), piece(100), piece(150)], [33, 67, 100]],
    ["no length", [started(), piece(100)], []],
    ["a length of 0", [started(0), piece(100)], []],
  ])("reports progress in whole percent with %s", async (_, events, expected) => {
    const handle = await offer();
    const seen: number[] = [];
    void installUpdate(handle, (p) => seen.push(p)).catch(() => undefined);
    await settle();
    download(...events, { event: "Finished" });
    expect(seen).toEqual(expected);
    shell.next("plugin:updater|download").reject("stop");
  });

  it.each(STEPS.map((step, i) => [step, i]))("a failing %s rejects and runs nothing after it", async (_, failing) => {
    const handle = await offer();
    const done = installUpdate(handle, () => undefined);
    const outcome = expect(done).rejects.toBe("refused");
    await settle();
    for (let i = 0; i < failing; i++) {
      shell.next(STEPS[i]).resolve(null);
      await settle();
    }
    shell.next(STEPS[failing]).reject("refused");
    await outcome;
    await settle();
    expect(invoked()).toEqual(STEPS.slice(0, failing + 1));
  });
});

/** The program with a package kind; the check at start is pending when the kind can install itself. */
async function start(kind: string) {
  shell.answer("plugin:app|bundle_type", () => kind);
  ui = mount(<App />);
  shell.next("accounts_list").resolve({ ok: true, data: [account("a1")] });
  await flush();
  return ui.el;
}
const overlay = (el: HTMLElement) => el.querySelector<HTMLDialogElement>('[data-ui="update-overlay"]');
const mainScreen = (el: HTMLElement) => el.querySelector('[data-ui="main"]');
const bar = (el: HTMLElement) => el.querySelector('[role="progressbar"]');

describe("the check at start", () => {
  it("installs an offered update at once behind the overlay, which follows the download", async () => {
    const el = await start("AppImage");
    expect(overlay(el)!.open).toBe(true);
    expect(overlay(el)!.textContent).toContain("Checking for updates …");
    expect(bar(el)).toBeNull();
    expect(mainScreen(el)).toBeNull();
    shell.next("plugin:updater|check").resolve({ rid: 1, version: "1.0.0" });
    await flush();
    expect(overlay(el)!.textContent).toContain("Installing update …");
    expect(bar(el)!.getAttribute("aria-valuenow")).toBe("0");
    act(() => download(started(4), piece(1)));
    expect(bar(el)!.getAttribute("aria-valuenow")).toBe("25");
    for (const step of STEPS) {
      shell.next(step).resolve(null);
      await flush();
    }
    expect(invoked()).toEqual(STEPS);
  });

  it.each([
    ["nothing newer", "none", []],
    ["a failed check", "check fails", ["Suche nach Updates fehlgeschlagen."]],
    [
      "a failed download",
      "download fails",
      ["Update fehlgeschlagen, die installierte Version läuft weiter.", "Suche nach Updates fehlgeschlagen."],
    ],
  ])("with %s the program starts normally", async (_, outcome, warnings) => {
    const el = await start("appimage");
    const check = shell.next("plugin:updater|check");
    if (outcome === "none") check.resolve(null);
    else if (outcome === "check fails") check.reject("offline");
    else {
      check.resolve({ rid: 1, version: "1.0.0" });
      await flush();
      expect(bar(el)).not.toBeNull();
      shell.next("plugin:updater|download").reject("bad signature");
    }
    await flush();
    expect(overlay(el)).toBeNull();
    expect(mainScreen(el)).not.toBeNull();
    expect(warn.mock.calls.map((c) => c[0])).toEqual(warnings);
    expect(shell.pending("flush_ops")).toHaveLength(0);
  });

  it.each([
    ["can install itself: the overlay checks from the first drawing", "appimage", true],
    ["cannot install itself: the main screen is the first drawing", "deb", false],
  ])("started with the answers asked while the script started, a package that %s", async (_, kind, checks) => {
    shell.answer("plugin:app|bundle_type", () => kind);
    shell.answer("accounts_list", () => ({ ok: true, data: [account("a1")] }));
    askEarly();
    const answers = await takeEarlyStart();
    ui = mount(<App start={answers} />);
    const el = ui.el;
    expect(overlay(el) !== null).toBe(checks);
    expect(mainScreen(el) !== null).toBe(!checks);
    await flush();
    expect(shell.pending("plugin:updater|check")).toHaveLength(checks ? 1 : 0);
    if (checks) {
      shell.next("plugin:updater|check").resolve(null);
      await flush();
    }
    expect(overlay(el)).toBeNull();
    expect(mainScreen(el)).not.toBeNull();
    for (const command of ["settings_get", "accounts_list", "plugin:app|bundle_type"])
      expect(shell.calls.filter((c) => c.command === command)).toHaveLength(1);
  });

  it("runs once per page, also when the root is drawn again", async () => {
    await start("appimage");
    shell.next("plugin:updater|check").resolve(null);
    await flush();
    ui!.unmount();
    const el = await start("appimage");
    expect(shell.calls.filter((c) => c.command === "plugin:updater|check")).toHaveLength(1);
    expect(mainScreen(el)).not.toBeNull();
  });
});

describe("the periodic check", () => {
  const notices = (el: HTMLElement) =>
    [...el.querySelectorAll('[data-ui="toasts"] [role="status"]')].map((n) => n.textContent);
  const period = () => act(() => vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS));

  it("offers a version once in a notice, again only a newer one, and reports a failed install", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const el = await start("appimage");
    shell.next("plugin:updater|check").resolve(null);
    await flush();
    act(() => vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS - 1));
    await flush();
    expect(shell.pending("plugin:updater|check")).toHaveLength(0);

    const answer = async (reply: unknown) => {
      period();
      await flush();
      const c = shell.next("plugin:updater|check");
      if (reply === "offline") c.reject(reply);
      else c.resolve(reply);
      await flush();
    };
    await answer({ rid: 5, version: "2.0.0" });
    expect(notices(el)).toEqual(["Version 2.0.0 is availableInstall now"]);
    await answer({ rid: 6, version: "2.0.0" });
    expect(shell.next("plugin:resources|close").args).toEqual({ rid: 6 }); // the repeated offer is let go
    await answer("offline");
    await answer(null);
    expect(notices(el)).toEqual(["Version 2.0.0 is availableInstall now"]);
    await answer({ rid: 7, version: "2.0.1" });
    expect(notices(el)).toHaveLength(2);

    const installs = [...el.querySelectorAll('[data-ui="toasts"] button')].filter((b) => b.textContent === "Install now");
    click(installs[1]);
    await flush();
    expect(overlay(el)).not.toBeNull();
    expect(notices(el)).toEqual(["Version 2.0.0 is availableInstall now"]);
    expect(shell.next("plugin:updater|download").args).toEqual({ rid: 7 });
    shell.next("plugin:updater|download").reject("no space");
    await flush();
    expect(overlay(el)).toBeNull();
    expect(notices(el)).toEqual(["Version 2.0.0 is availableInstall now", "Update failed. Try again later."]);
  });

  it("a package that cannot install itself never asks the feed by itself, yet the settings offer the releases page", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const el = await start("deb");
    expect(overlay(el)).toBeNull();
    period();
    period();
    await flush();
    expect(shell.calls.filter((c) => c.command === "plugin:updater|check")).toHaveLength(0);

    click(byLabel(el, "Settings"));
    click(buttonByText(el, "Check for updates"));
    shell.next("plugin:updater|check").resolve({ rid: 2, version: "2.0.0" });
    await flush();
    expect(el.textContent).toContain("Version 2.0.0 is available");
    click(buttonByText(el, "Download"));
    expect(shell.next("open_external").args).toEqual({ url: RELEASES_URL });
    expect(shell.pending("plugin:updater|download")).toHaveLength(0);
  });
});

describe("the settings' update section", () => {
  function section(onUpdate = vi.fn(() => Promise.resolve())) {
    ui = mount(
      <SettingsDialog
        settings={SETTINGS}
        accounts={[account("a1")]}
        initialAccount="a1"
        onSettings={vi.fn()}
        onAccount={vi.fn()}
        onRemoveAccount={vi.fn()}
        onUpdate={onUpdate}
        onClose={vi.fn()}
      />,
    );
    return ui.el;
  }
  const status = (el: HTMLElement) => [...el.querySelectorAll('[role="status"]')].at(-1)!;

  it.each([
    ["nothing newer", null, "Du hast die neueste Version.", false],
    ["a failed check", "offline", "Update fehlgeschlagen. Versuche es später noch einmal.", true],
  ])("a manual check with %s says so", async (_, reply, text, failed) => {
    shell.answer("plugin:app|version", () => "1.0.0-beta.7");
    const el = section();
    await flush();
    expect(el.textContent).toContain(
      "Installiert ist Version 1.0.0-beta.7. Neue Versionen installiert die App beim Start von selbst.",
    );
    click(buttonByText(el, "Nach Updates suchen"));
    expect(status(el).textContent).toBe("Nach Updates suchen …");
    expect(buttonByText(el, "Nach Updates suchen")!.disabled).toBe(true);
    const c = shell.next("plugin:updater|check");
    if (reply === null) c.resolve(null);
    else c.reject(reply);
    await flush();
    expect(status(el).textContent).toBe(text);
    expect(status(el).className.includes("text-bad")).toBe(failed);
    expect(buttonByText(el, "Nach Updates suchen")!.disabled).toBe(false);
  });

  it("installs through the root and shows a failure in its status line with the dialog still open", async () => {
    const el = await start("nsis");
    shell.next("plugin:updater|check").resolve(null);
    await flush();
    click(byLabel(el, "Settings"));
    await flush();
    click(buttonByText(el, "Check for updates"));
    shell.next("plugin:updater|check").resolve({ rid: 9, version: "2.0.0" });
    await flush();
    click(buttonByText(el, "Install now"));
    await flush();
    expect(overlay(el)).not.toBeNull();
    shell.next("plugin:updater|download").resolve(null);
    await flush();
    shell.next("flush_ops").reject("busy");
    await flush();
    expect(overlay(el)).toBeNull();
    const dialog = el.querySelector<HTMLDialogElement>('[data-ui="settings"]')!;
    expect(dialog.open).toBe(true);
    expect(status(dialog).textContent).toBe("Update failed. Try again later.");
    expect(buttonByText(dialog, "Check for updates")).toBeDefined();
    expect(shell.pending("plugin:updater|install")).toHaveLength(0);
  });
});
